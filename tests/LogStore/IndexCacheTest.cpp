// The index and its cache rule that the store and the writer keep: whatever
// another party does to the log between two refreshes, the next refresh sees
// it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "LogStore/IndexCache.h"
#include "LogStore/LogFile.h"
#include "LogStore/LogIndex.h"
#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;

// An index with the cache that keeps it, as the store and the writer hold
// them.
struct CachedIndex {
    Tracking::CLogIndex index;
    Tracking::CIndexCache cache;
};

bool Refresh(CachedIndex& cached, const LogFixture& log) {
    Tracking::CLogFile file;
    return file.Open(log.CPath(), Tracking::CLogFile::Access::Read) && cached.cache.Refresh(file, cached.index);
}

struct OtherParty {
    const char* name;
    std::function<void(LogFixture&)> change;
};

const OtherParty kChanges[] = {
    {"a writer fills a free slot", [](LogFixture& log) { ASSERT_NE(0u, log.Add(Payload(9, 8))); }},
    {"a writer overwrites the oldest bundle of a full log",
     [](LogFixture& log) {
         for (int i = 0; i < 5; ++i) ASSERT_NE(0u, log.Add(Payload(10 + i, 8)));
     }},
    {"another store acknowledges a chunk",
     [](LogFixture& log) {
         Tracking::CLogIO store;
         log.ClearKeyPending(store);
         Chunk chunk = TakeChunk(store, 4096);
         ASSERT_NE(nullptr, chunk.cookie);
         store.AcknowledgeUpload(chunk.cookie);
     }},
    {"another store writes a status flag",
     [](LogFixture& log) {
         Tracking::CLogIO store;
         log.Attach(store);
         store.SetStatusFlag(Tracking::StatusSuspend, true);
     }},
    {"the log is made anew with another geometry",
     [](LogFixture& log) {
         log.Create(128, 2);
         ASSERT_EQ(1u, log.Add(Payload(1, 8)));
     }},
    {"the log is replaced by a file with the same header and length",
     [](LogFixture& log) {
         const std::string otherPath = log.WriteLookalike();
         std::filesystem::rename(otherPath, log.Path());
     }},
};

TEST(LogStoreIndexCache, AChangeByAnotherPartyIsAlwaysSeen) {
    for (const OtherParty& party : kChanges) {
        SCOPED_TRACE(party.name);
        LogFixture log;
        log.Create(64, 4);
        ASSERT_EQ(1u, log.Add(Payload(1, 8)));
        ASSERT_EQ(2u, log.Add(Payload(2, 8)));
        CachedIndex cached;
        ASSERT_TRUE(Refresh(cached, log));
        ASSERT_TRUE(cached.cache.Valid());
        ASSERT_EQ((std::vector<uint32_t>{1, 2, 0, 0}), cached.index.Entries());

        party.change(log);
        const Tracking::LogSnapshot file = log.Snapshot();
        // The change is one the cache must notice.
        ASSERT_TRUE(file.index != cached.index.Entries() ||
                    file.header.statusFlags != cached.cache.Header().statusFlags);

        ASSERT_TRUE(Refresh(cached, log));
        EXPECT_EQ(file.index, cached.index.Entries());
        EXPECT_EQ(file.header.changeCounter, cached.cache.Header().changeCounter);
        EXPECT_EQ(file.header.slotSize, cached.cache.Header().slotSize);
        EXPECT_EQ(file.header.statusFlags, cached.cache.Header().statusFlags);
    }
}

}  // namespace
