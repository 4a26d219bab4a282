#pragma once
// The floor: the least a store can do while it keeps the rules of every
// call. The drain makes the component's own sequence of locked operations
// (what is left and the slot size; then per chunk: hand out, acknowledge,
// count again), and each of them takes the cross-process lock once, opens
// the log once, reads its header once and closes it before the lock goes.
//
// What it keeps, because every conforming store must do it:
// - the lock: the log's own cross-process lock (Tracking::CLogLock, the call
//   the application's writer and the tools make). A lock that the writer
//   does not take excludes no writer, so a store that used one would not
//   keep the rules;
// - the log's identity check, once per locked operation: the status of the
//   file just opened (through the platform layer's open, the same call the
//   store makes) and its header bytes compared with the ones read last (or
//   written by the floor itself since); another file, another length or a
//   header another process changed would mean reading the index again;
// - the per-user options file lookup for the raw-copy option, once per
//   chunk handed out, as the controller does for each chunk;
// - the host's read of every chunk: the chunk's frame bytes copied into the
//   host's own buffer, as a host reads the stream to post it;
// - what each operation itself needs: the whole index on the first read,
//   the chunk's bundles with the least reading (as the limit reads them),
//   the freed index entries and the change counter in two writes, the
//   settings document's existence before each count, and on the last count
//   the file cut down to its first slot, as the component leaves it.
//
// What it leaves out: the framing (no frame prefix is written, the chunk's
// bytes are the slots as read), the cookie, the memory block and the stream
// the host receives, the trace lines (off, as in the benchmark), and any
// check of the slots' contents.
//
// For comparison the floor also runs with the cheapest lock that is shared
// across processes and users and released when its holder dies, flock on a
// private lock file opened once per drain, which no writer takes.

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
// file of FloorLock::PrivateFlock (made when missing). posted is the host's
// buffer for the chunks it reads, of at least chunkSize bytes (made larger
// when it is not): the host's memory, made before a drain is timed, as for
// the component's host. The tally's finalCallSeconds holds the last
// acknowledgement with its count and shortening, the step that matches the
// component's last UploadChunkResult.
DrainTally DrainAtFloor(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize,
                        FloorLock lock, const std::string& lockPath, std::vector<unsigned char>& posted);

}  // namespace Bench
