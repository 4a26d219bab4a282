#pragma once
// What one drain moved, for every store alike; a drain that went wrong says
// why in error.

#include <cstdint>
#include <string>

namespace Bench {

struct DrainTally {
    uint64_t bundles = 0;  // bundles only, the key block not counted
    uint64_t bytes = 0;    // frame bytes handed out
    uint64_t chunks = 0;
    uint64_t keyBlocks = 0;  // chunks that opened with the key block
    // The last call of the cycle, whose pending count cuts the emptied log
    // down to its header, index and first slot: the component's last
    // UploadChunkResult, the floor's last acknowledgement and count; for the
    // peers, the step that gives their space back (SQLite's VACUUM, LMDB's
    // compacting copy). 0 where the store has no such step.
    double finalCallSeconds = 0;
    std::string error;  // empty when the drain went through

    bool Ok() const { return error.empty(); }
};

}  // namespace Bench
