/*
 * Replaces the global operator new and delete with forms over malloc and free that count live
 * blocks and can refuse one chosen allocation. The new forms meet in Allocate, which asks
 * RefuseThisOne before it touches malloc; the throwing ones turn its null into std::bad_alloc. The
 * delete forms meet in Free. The atomics are shared by all threads, so an allocation on another
 * thread also uses up the countdown.
 */
#include "AllocationFailure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_refused{false};
std::atomic<std::size_t> g_left{0};
std::atomic<long> g_live{0};

// True when this allocation is the one to refuse.
bool RefuseThisOne() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    // fetch_sub returns the value before the subtraction: armed with 2, three calls see 2, 1 and
    // 0, and the third is refused.
    if (g_left.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
    // Disarmed at once, so that allocations made while the failure is being handled succeed.
    g_armed.store(false, std::memory_order_relaxed);
    g_refused.store(true, std::memory_order_relaxed);
    return true;
}

void* Allocate(std::size_t size) {
    if (RefuseThisOne()) return nullptr;
    // malloc(0) may return null, which would look like a failed allocation.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void Free(void* block) {
    if (block == nullptr) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void* AllocateOrThrow(std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace TestSupport {

void FailAllocationAfter(std::size_t successes) {
    g_refused.store(false, std::memory_order_relaxed);
    g_left.store(successes, std::memory_order_relaxed);
    g_armed.store(true, std::memory_order_relaxed);
}

bool StopFailingAllocations() {
    g_armed.store(false, std::memory_order_relaxed);
    // The flag outlasts the disarming and is cleared only by the next FailAllocationAfter.
    return g_refused.load(std::memory_order_relaxed);
}

long LiveAllocations() { return g_live.load(std::memory_order_relaxed); }

}  // namespace TestSupport

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
