#pragma once
// The short fingerprint by which the tools show a payload or a secret without
// showing it: the first 8 bytes of its SHA-256, in hexadecimal.

#include <span>
#include <string>

namespace Tools {

std::string Fingerprint(std::span<const unsigned char> bytes);

}  // namespace Tools
