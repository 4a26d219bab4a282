#pragma once
// Makes one allocation fail on purpose, and counts the blocks alive. A program that links
// AllocationFailure.cpp has its operator new (and that of every shared library
// it loads) replaced by one that counts: after FailAllocationAfter(n), the
// allocation that follows n successful ones fails (std::bad_alloc, or null for
// the nothrow forms), once; the others go through to malloc. Arm it only
// around the call under test, since the test's own allocations count too.

#include <cstddef>

namespace TestSupport {

void FailAllocationAfter(std::size_t successes);
// Disarms; true when the armed allocation was refused.
bool StopFailingAllocations();

// Armed for the life of the object.
class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(std::size_t successes) { FailAllocationAfter(successes); }
    ~ScopedAllocationFailure() { StopFailingAllocations(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

// Blocks from operator new not yet deleted.
long LiveAllocations();

}  // namespace TestSupport
