#pragma once
// The key block: the record at the head of a chunk that delivers the user's
// secret and initialisation vector, wrapped with the server's public key.
//
//   0  "VEK0"   4  user identifier (8)   12  bundle number 0   16  length - 20
//   20 TKSecretGen   24 L1   28 RSAES-OAEP(UserSecret | MD5(UserSecret))
//   28+L1 L2   32+L1 RSAES-OAEP(UserInitVector | MD5(UserInitVector))

#include <cstdint>

namespace Tracking {

// Builds the block into destination (length: room on entry, block length on
// return) from the settings beside logPath. On failure returns false and sets
// length to 0.
bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination, uint32_t& length);

}  // namespace Tracking
