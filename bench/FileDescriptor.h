#pragma once
// The owner of one file descriptor, closed with the object (or by close(),
// false when closing failed): the platform layer's own owner.

#include "Platform/UniqueFd.h"

namespace Bench {

using FileDescriptor = Platform::UniqueFd;

}  // namespace Bench
