#pragma once
// Owner of a C stream, by the name the code above the platform layer knows
// it: the platform layer's own stream owner.

#include "Platform/UniqueStream.h"

namespace Tracking {

using StdioFile = Platform::UniqueStream;

}  // namespace Tracking
