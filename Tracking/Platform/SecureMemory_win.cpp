/*
 * Zeros memory through SecureZeroMemory's volatile writes; null or empty input returns untouched.
 */
#include "Platform/SecureMemory.h"

#include <windows.h>

namespace Platform {

void SecureZero(void* data, std::size_t size) {
    if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace Platform
