/*
 * Zeros memory through explicit_bzero; null data or zero size does nothing.
 */
#include "Platform/SecureMemory.h"

#include <string.h>

namespace Platform {

void SecureZero(void* data, std::size_t size) {
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace Platform
