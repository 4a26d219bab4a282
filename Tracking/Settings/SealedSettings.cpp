/*
 * Turns settings values into document text, encrypts such text into the bytes of the settings
 * file, and opens those bytes again. Text from ComposeSettingsDocument can go straight to
 * SealSettingsText, and both cipher directions use the file kind that ReadSettings decrypts with.
 * Sealing does not test how the text ends, so a caller with text from elsewhere asks
 * EndsAsReaderExpects first. Results are built in local buffers and reach the caller's buffer only
 * after the work has succeeded.
 */
#include "Settings/SealedSettings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Settings/TrackingFileIO.h"
#include "Util/KeyMaterial.h"

namespace Tracking {

namespace {

bool IsReaderSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }

// Loads the material only to learn whether it can be had, so that its absence gets an outcome of
// its own instead of CryptoFailed.
bool HaveKeyMaterial() {
    SecureBuffer material;
    return LoadFileKeyMaterial(material);
}

bool AppendText(SecureBuffer& text, const char* part) { return text.Append(part, std::strlen(part)); }

bool AppendHex(SecureBuffer& text, const unsigned char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        // High digit first, as DecodeHex reads pairs: 0x3F becomes "3f".
        const char pair[2] = {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
        if (!text.Append(pair, 2)) return false;
    }
    return true;
}

// The value goes in unescaped, so it must hold no markup characters; the callers here pass
// formatted numbers.
bool AppendElement(SecureBuffer& text, const char* name, const char* value) {
    return AppendText(text, "  <") && AppendText(text, name) && AppendText(text, ">") && AppendText(text, value) &&
           AppendText(text, "</") && AppendText(text, name) && AppendText(text, ">\n");
}

bool AppendHexElement(SecureBuffer& text, const char* name, const unsigned char* bytes, std::size_t count) {
    return AppendText(text, "  <") && AppendText(text, name) && AppendText(text, ">") &&
           AppendHex(text, bytes, count) && AppendText(text, "</") && AppendText(text, name) &&
           AppendText(text, ">\n");
}

}  // namespace

SealOutcome SealSettingsText(const unsigned char* plain, std::size_t length, SecureBuffer& sealed) {
    if (length > kSettingsPlainLimit) return SealOutcome::TooLarge;
    if (!HaveKeyMaterial()) return SealOutcome::NoKeyMaterial;
    SecureBuffer result;
    // PKCS#7 adds one to sixteen bytes; the cipher writes a zero after the
    // ciphertext when there is room for it.
    if (!result.Allocate(length + 32)) return SealOutcome::OutOfMemory;
    // Room on entry, ciphertext length on return: 100 bytes of text offer 132 and come back as
    // 112.
    uint32_t sealedLength = static_cast<uint32_t>(result.Size());
    if (!CryptBuffer(true, plain, static_cast<uint32_t>(length), result.Data(), sealedLength, kSettingsFileKind))
        return SealOutcome::CryptoFailed;
    // Append adds to what a buffer holds, so old content has to go first.
    sealed.Release();
    if (!sealed.Append(result.Data(), sealedLength)) return SealOutcome::OutOfMemory;
    return SealOutcome::Done;
}

SealOutcome OpenSealedSettings(const unsigned char* sealed, std::size_t length, SecureBuffer& plain) {
    if (length > kSealedSettingsLimit) return SealOutcome::TooLarge;
    // Padding makes even an empty text one full block, so sealed bytes are never empty.
    if (length == 0 || length % 16 != 0) return SealOutcome::NotSealed;
    if (!HaveKeyMaterial()) return SealOutcome::NoKeyMaterial;
    SecureBuffer decrypted;
    if (!decrypted.Allocate(length)) return SealOutcome::OutOfMemory;
    uint32_t plainLength = static_cast<uint32_t>(decrypted.Size());
    if (!CryptBuffer(false, sealed, static_cast<uint32_t>(length), decrypted.Data(), plainLength, kSettingsFileKind))
        return SealOutcome::CryptoFailed;
    static constexpr char kSettingsTag[] = "<Settings";
    unsigned char* end = decrypted.Data() + plainLength;
    // The terminating zero of the tag is left out of the search; an empty text ends here too.
    if (std::search(decrypted.Data(), end, kSettingsTag, kSettingsTag + sizeof(kSettingsTag) - 1) == end)
        return SealOutcome::NotSettings;
    plain.Release();
    if (!plain.Append(decrypted.Data(), plainLength)) return SealOutcome::OutOfMemory;
    return SealOutcome::Done;
}

bool EndsAsReaderExpects(const unsigned char* plain, std::size_t length) {
    // ReadSettings overwrites the last byte with zero: a text ending in "</Settings>" without a
    // line break would lose its ">".
    return length == 0 || IsReaderSpace(plain[length - 1]);
}

bool ComposeSettingsDocument(const SettingsValues& values, SecureBuffer& text) {
    // A larger length would read past the end of the tkSecret array.
    if (values.tkSecretLength > kTKSecretCapacity) return false;
    char userId[24];
    // The zero padding matters because DecodeHex fills from the most significant byte: 0x1A
    // written as "1A" would be read back into the top byte.
    std::snprintf(userId, sizeof userId, "%016" PRIX64, values.userId);
    char bundleSize[16];
    std::snprintf(bundleSize, sizeof bundleSize, "%u", static_cast<unsigned>(values.bundleSize));
    char logSizeMax[16];
    std::snprintf(logSizeMax, sizeof logSizeMax, "%" PRIu32, values.logSizeMax);
    char tkSecretGen[16];
    std::snprintf(tkSecretGen, sizeof tkSecretGen, "%" PRId32, values.tkSecretGen);
    SecureBuffer document;
    const bool composed =
        AppendText(document, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n") &&
        AppendElement(document, "UserID", userId) && AppendElement(document, "BundleSize", bundleSize) &&
        AppendElement(document, "LogSizeMax", logSizeMax) &&
        AppendHexElement(document, "UserSecret", values.userSecret.data(), kUserSecretSize) &&
        AppendHexElement(document, "UserInitVector", values.userInitVector.data(), kUserInitVectorSize) &&
        AppendHexElement(document, "TKSecret", values.tkSecret.data(), values.tkSecretLength) &&
        AppendElement(document, "TKSecretGen", tkSecretGen) && AppendText(document, "</Settings>\n");
    if (!composed) return false;
    text = std::move(document);
    return true;
}

}  // namespace Tracking
