#pragma once
// The heap's high-water mark, for the drain's peak memory.
//
// Every block of the malloc family (operator new and the C runtime's stdio
// buffers come through it too) is counted at its usable size while it lives.
// The figure is exact and independent of page faults, code pages and what the
// allocator keeps cached, so it shows what the drain itself holds at its
// worst. Builds whose allocator belongs to a sanitizer count nothing.

#include <cstdint>

namespace Bench {

// False when this build does not count (sanitizer builds).
bool HeapCountingAvailable();
// Bytes of heap blocks alive right now.
int64_t LiveHeapBytes();
// Starts a new high-water mark at the bytes alive right now.
void ResetHeapPeak();
// The most bytes alive at once since the last ResetHeapPeak.
int64_t HeapPeakBytes();

}  // namespace Bench
