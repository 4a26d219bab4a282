#pragma once
// The settings document "set.xml" beside the event log: the user's identifier,
// the log's geometry, the user's secrets and the server's public key.

#include <cstddef>
#include <cstdint>

#include "LogStore/LogFormat.h"

namespace Tracking {

inline constexpr std::size_t kUserSecretSize = 16;
inline constexpr std::size_t kUserInitVectorSize = 16;
inline constexpr uint32_t kTKSecretCapacity = 2048;

// Reads and decrypts the document next to logPath. Every output is optional
// (null: neither looked up nor changed); tkSecret and tkSecretLength go
// together, the length holding the capacity on entry and the bytes decoded on
// return. header receives UserID and BundleSize. True when the document was
// read and every requested output that counts toward the verdict was found.
bool ReadSettings(const char* logPath, LogHeader* header, uint32_t* logSizeMax,
                  unsigned char* userSecret, unsigned char* userInitVector,
                  unsigned char* tkSecret, uint32_t* tkSecretLength, int32_t* tkSecretGen);

// Decodes hexadecimal byte pairs (white space between pairs allowed) into at
// most capacity bytes; returns the number of bytes written.
uint32_t DecodeHex(unsigned char* out, uint32_t capacity, const char* text);

// Path of "set.xml" beside the log: drive and folder of logPath, name "set",
// extension ".xml". False when it does not fit capacity bytes.
bool GetSettingsPath(const char* logPath, char* out, std::size_t capacity);

}  // namespace Tracking
