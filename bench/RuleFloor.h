#pragma once
// The floor: the least a store can do while it keeps the rules of every
// call. The drain makes the component's own sequence of locked operations
// (what is left and the slot size; then per chunk: hand out, acknowledge,
// count again), and each of them takes the cross-process lock once, opens
// the log once, reads its header once and closes it before the lock goes.
// Beyond that only what the operation itself needs: the whole index on the
// first read, the chunk's bundles with the least reading (as the limit reads
// them), the freed index entries and the change counter in two writes, the
// settings document's existence before each count, and on the last count
// the file cut down to its first slot, as the component leaves it.
//
// The lock is the cheapest one that is shared across processes and users
// and released when its holder dies: flock on a lock file opened once per
// drain. Nothing is framed and no stream is made.

#include <cstdint>
#include <string>
#include <vector>

#include "BenchWorkload.h"
#include "DrainTally.h"

namespace Bench {

// Drains the fixture's log in the chunks of plan (bundle counts, oldest
// first); the log must be as the fixture wrote it. lockPath names the lock
// file (made when missing). The tally's finalCallSeconds holds the last
// acknowledgement with its count and shortening, the step that matches the
// component's last UploadChunkResult.
DrainTally DrainAtFloor(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize,
                        const std::string& lockPath);

}  // namespace Bench
