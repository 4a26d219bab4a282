#pragma once
// Wiping memory that held a secret, in a way the compiler may not drop as a
// dead store even right before the memory is freed.

#include <cstddef>

namespace Platform {

// Overwrites size bytes at data with zeros. Linux: explicit_bzero; Windows:
// SecureZeroMemory.
void SecureZero(void* data, std::size_t size);

}  // namespace Platform
