// Placeholder until the key block lands.
#include "Settings/KeyBlock.h"

namespace Tracking {

bool BuildKeyBlock(const char*, uint64_t, unsigned char*, uint32_t& length) {
    length = 0;
    return false;
}

}  // namespace Tracking
