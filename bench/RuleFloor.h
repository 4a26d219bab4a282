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
// The lock is the log's own cross-process lock, taken as every store and
// writer of the log must take it (Tracking::CLogLock, the same call the
// application's writer and the tools make): a lock that the writer does not
// take excludes no writer, so a store that used one would not keep the
// rules. For comparison the floor also runs with the cheapest lock that is
// shared across processes and users and released when its holder dies,
// flock on a private lock file opened once per drain, which no writer takes.
// Nothing is framed and no stream is made.

#include <cstdint>
#include <string>
#include <vector>

#include "BenchWorkload.h"
#include "DrainTally.h"

namespace Bench {

enum class FloorLock {
    LogLock,      // the log's own lock, shared with its writers
    PrivateFlock  // flock on the file at lockPath, which no writer takes
};

// Drains the fixture's log in the chunks of plan (bundle counts, oldest
// first); the log must be as the fixture wrote it. lockPath names the lock
// file of FloorLock::PrivateFlock (made when missing). The tally's finalCallSeconds holds the last
// acknowledgement with its count and shortening, the step that matches the
// component's last UploadChunkResult.
DrainTally DrainAtFloor(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize,
                        FloorLock lock, const std::string& lockPath);

}  // namespace Bench
