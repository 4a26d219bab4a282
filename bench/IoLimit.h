#pragma once
// The limit: the least I/O a drain of the log needs. Per chunk, one
// sequential read of the slots that hold its bundles, into a buffer of the
// chunk's size, and one write of the chunk's freed index entries. No lock, no
// framing, no status: only what no implementation of the cycle can avoid.
//
// Where the bundles leave more than kSparseGap bytes of their slots unused
// (small bundles in 64 KiB slots), reading the whole run of slots would cost
// more than reading each bundle's own bytes, and the limit does the latter.

#include <cstdint>
#include <vector>

#include "BenchWorkload.h"
#include "DrainTally.h"

namespace Bench {

inline constexpr uint32_t kSparseGap = 4096;

// Drains the fixture's log in the chunks of plan (bundle counts, oldest
// first); the log must be as the fixture wrote it.
DrainTally DrainAtLimit(const LogFixture& fixture, const std::vector<uint32_t>& plan, uint32_t chunkSize);

// The least reading of one chunk: the bundles of count slots from firstSlot
// on, through fd into chunk (chunkSize bytes), in one sequential read of the
// run or, where the slots are sparse, one read per bundle. Adds the bytes
// read to bytes; false when a read fails.
bool ReadChunkSlots(int fd, const LogFixture& fixture, uint64_t firstSlot, uint32_t count, unsigned char* chunk,
                    uint32_t chunkSize, uint64_t& bytes);

}  // namespace Bench
