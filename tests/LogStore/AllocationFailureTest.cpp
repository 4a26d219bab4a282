// The acknowledgement with the heap refusing every allocation: it frees what
// the cookie names, or nothing, and never throws. Global operator new is
// replaced in this program only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "LogStoreTestSupport.h"

// The replacements below pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
bool g_refuse = false;
}  // namespace

void* operator new(std::size_t size) {
    if (g_refuse) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return g_refuse ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace LogStoreTest;

class RefusedAllocations {
public:
    RefusedAllocations() { g_refuse = true; }
    ~RefusedAllocations() { g_refuse = false; }
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

TEST(LogStoreAcknowledgeUpload, FreesTheNamedBundlesWithoutAllocating) {
    LogFixture log;
    log.Create(64, 600);
    // Many small bundles: the cookie names as many as its 1023 characters hold.
    for (uint32_t i = 1; i <= 600; ++i) ASSERT_EQ(i, log.Add(Payload(i, 1)));
    Tracking::CLogIO store;
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 1u << 20);
    ASSERT_NE(nullptr, chunk.cookie);
    const std::size_t named = chunk.frames.size();
    ASSERT_GT(named, 200u);
    char cookie[Tracking::kCookieCapacity];
    std::snprintf(cookie, sizeof cookie, "%s", chunk.cookie);
    {
        RefusedAllocations refused;
        EXPECT_NO_THROW(store.AcknowledgeUpload(cookie));
    }
    const Tracking::LogSnapshot snapshot = log.Snapshot();
    for (uint32_t position = 0; position < 600; ++position)
        EXPECT_EQ(position < named ? 0u : position + 1, snapshot.index[position]) << position;
}

}  // namespace
