#pragma once
// The settings document "set.xml" beside the event log: the user's identifier,
// the log's geometry, the user's secrets and the server's public key.

#include <cstddef>
#include <cstdint>

#include "Util/SecureBuffer.h"

namespace Tracking {

inline constexpr std::size_t kUserSecretSize = 16;
inline constexpr std::size_t kUserInitVectorSize = 16;
inline constexpr uint32_t kTKSecretCapacity = 2048;

// The values of the settings document. What a call does not ask for, or the
// document lacks, keeps the value it had (the presets below unless the
// caller set others), except that BundleSize and LogSizeMax fall back to
// 1024 and 1048576 whenever they are asked for. The secrets are wiped with
// the object.
struct SettingsValues {
    uint64_t userId = 0xFFFFFFFFFFFFFFFFull;  // a user not known yet
    uint16_t bundleSize = 1024;
    uint32_t logSizeMax = 1048576;
    SecureArray<kUserSecretSize> userSecret;
    SecureArray<kUserInitVectorSize> userInitVector;
    SecureArray<kTKSecretCapacity> tkSecret;
    // On entry how many bytes of TKSecret may be decoded (at most 2048), on
    // return how many were.
    uint32_t tkSecretLength = kTKSecretCapacity;
    int32_t tkSecretGen = 0;
};

// Which values one call asks for, or-ed together.
enum SettingsRequest : uint32_t {
    kSettingsUserIdAndBundleSize = 1,  // what a log header takes from the document
    kSettingsLogSizeMax = 2,
    kSettingsUserSecret = 4,
    kSettingsUserInitVector = 8,
    kSettingsTKSecret = 16,
    kSettingsTKSecretGen = 32,
};

// Reads and decrypts the document next to logPath and looks up what request
// names. True when the document was read and every requested value that
// counts toward the verdict (all but BundleSize and LogSizeMax) was found.
bool ReadSettings(const char* logPath, uint32_t request, SettingsValues& values);

// Decodes hexadecimal byte pairs (white space between pairs allowed) into at
// most capacity bytes; returns the number of bytes written.
uint32_t DecodeHex(unsigned char* out, uint32_t capacity, const char* text);

// Path of "set.xml" beside the log: drive and folder of logPath, name "set",
// extension ".xml". False when it does not fit capacity bytes.
bool GetSettingsPath(const char* logPath, char* out, std::size_t capacity);

}  // namespace Tracking
