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

}  // namespace Bench
