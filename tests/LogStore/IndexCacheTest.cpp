// The index and its cache rule that the store and the writer keep: whatever
// another party does to the log between two refreshes, the next refresh sees
// it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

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

// A log of slotCount slots of 64 bytes, every slot holding a bundle (the
// numbers 1, 2, ... from slot 0 on).
void CreateFullLog(LogFixture& log, uint32_t slotCount) {
    log.Create(64, slotCount);
    Tracking::CLogWriter writer(log.CPath());
    const Bytes payload = Payload(3, 8);
    for (uint32_t i = 0; i < slotCount; ++i)
        ASSERT_EQ(i + 1, writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())));
}

// Frees entries in the file without raising the change counter, as a host
// killed halfway through its acknowledgement leaves them: only the next
// change of the header makes a cache look at the index again.
void ZeroEntriesInPlace(const LogFixture& log, const std::vector<uint32_t>& positions) {
    Bytes bytes = log.FileBytes();
    const Tracking::LogHeader header = log.Snapshot().header;
    for (uint32_t position : positions) {
        const uint64_t offset = Tracking::IndexEntryOffset(header, position);
        ASSERT_LE(offset + 4, bytes.size());
        Tracking::EncodeFixed32(bytes.data() + offset, 0);
    }
    log.SetFileBytes(bytes);
}

// Entries freed without the counter moving, then a writer's add: wherever
// the freed entries lie (the first or last of a compared span or run, the
// short last run, a whole span), the update after the add takes every one of
// them over, with the same count and positions as a whole read. The index of
// 3000 entries has three spans, the last one shorter, ending in a run of 8.
TEST(LogStoreIndexCache, AnUpdateSeesEveryEntryThatDiffersWhereverItLies) {
    struct Case {
        const char* name;
        std::vector<uint32_t> zeroed;
    };
    std::vector<uint32_t> wholeSpan(1024);
    std::iota(wholeSpan.begin(), wholeSpan.end(), 1024u);
    const Case cases[] = {
        {"none: the add overwrites the oldest bundle", {}},
        {"the first entry", {0}},
        {"the last of a run and the first of the next", {15, 16}},
        {"the last of the first span", {1023}},
        {"the first of the second span", {1024}},
        {"the first of the short last run", {2992}},
        {"the last entry", {2999}},
        {"the whole short last run", {2992, 2993, 2994, 2995, 2996, 2997, 2998, 2999}},
        {"a whole span", wholeSpan},
        {"scattered over every span", {7, 600, 1500, 2047, 2048, 2990}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogFixture log;
        CreateFullLog(log, 3000);
        CachedIndex cached;
        ASSERT_TRUE(Refresh(cached, log));
        ASSERT_EQ(3000, cached.index.PendingEntries());

        ZeroEntriesInPlace(log, c.zeroed);
        ASSERT_TRUE(Refresh(cached, log));
        // Nothing in the header moved: the cache does not look.
        ASSERT_EQ(3000, cached.index.PendingEntries());
        ASSERT_EQ(3001u, log.Add(Payload(4, 8)));

        ASSERT_TRUE(Refresh(cached, log));
        ASSERT_TRUE(cached.cache.IndexWasRead());
        // Brought up to date from what changed, not read whole: the list of
        // changes goes on, and names the entry the add set.
        EXPECT_LT(cached.index.ChangesFrom(), cached.index.Generation());
        ASSERT_FALSE(cached.index.Changes().empty());
        const uint32_t added = c.zeroed.empty() ? 0 : c.zeroed.front();
        EXPECT_EQ(added, cached.index.Changes().back());

        CachedIndex whole;
        ASSERT_TRUE(Refresh(whole, log));
        EXPECT_EQ(log.Snapshot().index, cached.index.Entries());
        EXPECT_EQ(whole.index.Entries(), cached.index.Entries());
        const int32_t freed = c.zeroed.empty() ? 0 : static_cast<int32_t>(c.zeroed.size()) - 1;
        EXPECT_EQ(3000 - freed, cached.index.PendingEntries());
        EXPECT_EQ(whole.index.PendingEntries(), cached.index.PendingEntries());
        EXPECT_EQ(whole.index.LastUsedPosition(), cached.index.LastUsedPosition());
        EXPECT_EQ(whole.index.FirstFreePosition(), cached.index.FirstFreePosition());
    }
}

// The store's side of it: a count and a chunk right after the add leave out
// the bundles whose entries were freed without the counter moving, and the
// new bundle goes out last.
TEST(LogStoreIndexCache, EntriesFreedWithoutTheCounterAreLeftOutAfterTheNextAdd) {
    LogFixture log;
    CreateFullLog(log, 2000);
    Tracking::CLogIO store;
    log.ClearKeyPending(store);
    ASSERT_EQ(2000, store.GetPendingCount());

    ZeroEntriesInPlace(log, {5, 1500});
    // The writer fills the first free slot.
    ASSERT_EQ(2001u, log.Add(Payload(5, 8)));
    EXPECT_EQ(1999, store.GetPendingCount());

    // A cookie names a few hundred bundles: the chunks are taken and
    // acknowledged until none is left.
    std::vector<uint32_t> delivered;
    for (Chunk chunk = TakeChunk(store, 200000); chunk.cookie != nullptr; chunk = TakeChunk(store, 200000)) {
        for (const Frame& frame : chunk.frames) delivered.push_back(frame.number);
        EXPECT_EQ(chunk.cookieText, JoinNumbers(chunk.frames));
        store.AcknowledgeUpload(chunk.cookieText.c_str());
    }
    std::vector<uint32_t> expected;
    for (uint32_t number = 1; number <= 2001; ++number)
        if (number != 6 && number != 1501) expected.push_back(number);  // the bundles of slots 5 and 1500
    EXPECT_EQ(expected, delivered);
}

}  // namespace
