#pragma once
// The settings document's sealed form: the whole file is the ciphertext of
// the document's text under the key of file kind 1, from the deployment's
// file key material. Sealing and opening live here so that the application's
// kit and the settings command follow one rule; the component itself only
// reads the document (ReadSettings).

#include <cstddef>
#include <cstdint>

#include "Settings/Settings.h"
#include "Util/SecureBuffer.h"

namespace Tracking {

// The reader's buffer: it takes at most this much plain text, and its last
// byte always as the end of the text.
inline constexpr uint32_t kSettingsPlainLimit = 204800;
// Ciphertext of the longest plain text the reader takes.
inline constexpr uint64_t kSealedSettingsLimit = (kSettingsPlainLimit / 16 + 1) * 16;

enum class SealOutcome {
    Done,
    TooLarge,       // more plain text than the reader takes
    NoKeyMaterial,  // no usable key material file
    CryptoFailed,   // the cipher refused (or, when opening, a wrong key or damaged file)
    NotSealed,      // opening: not a non-empty multiple of the cipher's block
    NotSettings,    // opening: decrypts, but to no settings document
    OutOfMemory,
};

// Seals plain text into sealed (sized to the ciphertext).
SealOutcome SealSettingsText(const unsigned char* plain, std::size_t length, SecureBuffer& sealed);

// Opens the sealed bytes into plain (sized to the text). A wrong key passes
// the padding check about once in 256 tries, so a text without the
// document's element counts as not opened (NotSettings).
SealOutcome OpenSealedSettings(const unsigned char* sealed, std::size_t length, SecureBuffer& plain);

// Whether the reader, which takes the text's last byte as its end, loses
// nothing of this text: true when it ends in white space or a zero byte.
bool EndsAsReaderExpects(const unsigned char* plain, std::size_t length);

// The document text of all seven values, each element on a line of its own
// and a line break at the end: UserID as 16 hexadecimal digits, the secrets
// and TKSecret (its first tkSecretLength bytes) as hexadecimal pairs, the
// numbers in decimal. False when out of memory or tkSecretLength is above
// the capacity.
bool ComposeSettingsDocument(const SettingsValues& values, SecureBuffer& text);

}  // namespace Tracking
