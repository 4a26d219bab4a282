// Counts the heap by standing in for the malloc family in front of the C
// runtime's own allocator (glibc lets a program replace these functions and
// keeps its own under the __libc_ names). Shared libraries, the C runtime's
// stdio and operator new all call through here, so their blocks count too.
#include "HeapCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <malloc.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Adds a new block at its usable size, the same measure CountOut takes, so that the two cancel
// over a block's life. Null, from a failed allocation, counts nothing.
void CountIn(void* block) {
    if (block == nullptr) return;
    const auto size = static_cast<int64_t>(malloc_usable_size(block));
    const int64_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange loads the current mark into peak, so the loop ends once this total is
    // stored or another thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Must run while the block is still allocated, because its size is read from the block itself;
// free therefore calls it before __libc_free.
void CountOut(void* block) {
    if (block == nullptr) return;
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool IsPowerOfTwo(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    void* block = __libc_malloc(size);
    CountIn(block);
    return block;
}

void free(void* block) {
    CountOut(block);
    __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) {
    void* block = __libc_calloc(count, size);
    CountIn(block);
    return block;
}

// Null and zero size go through malloc and free above, which do their own counting; only a real
// resize is counted here.
void* realloc(void* block, std::size_t size) {
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    // Taken now because a successful resize may release the old block.
    const std::size_t before = malloc_usable_size(block);
    void* moved = __libc_realloc(block, size);
    if (moved == nullptr) return nullptr;  // the old block stands, still counted
    // The old size goes out before the new one comes in, so the mark does not take in both: with
    // 5000 bytes live, growing a block from 1000 to 3000 usable bytes gives 4000, then 7000, not
    // 8000.
    g_live.fetch_sub(static_cast<int64_t>(before), std::memory_order_relaxed);
    CountIn(moved);
    return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
    std::size_t total = 0;
    // An overflowing product returns before the block is touched, so it stays valid and counted.
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, total);
}

// The other aligned allocators come through here, so their blocks are counted once.
void* memalign(std::size_t alignment, std::size_t size) {
    void* block = __libc_memalign(alignment, size);
    CountIn(block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(std::size_t size) { return memalign(PageSize(), size); }

void* pvalloc(std::size_t size) {
    const std::size_t page = PageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 and, with the low 12 bits
    // cleared, 8192.
    return memalign(page, (size + page - 1) & ~(page - 1));
}

}  // extern "C"

namespace Bench {

bool HeapCountingAvailable() { return true; }
int64_t LiveHeapBytes() { return g_live.load(std::memory_order_relaxed); }
void ResetHeapPeak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }
int64_t HeapPeakBytes() { return g_peak.load(std::memory_order_relaxed); }

}  // namespace Bench
