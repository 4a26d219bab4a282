// The index snapshot that the store and the writer keep: whatever another
// party does to the log between two refreshes, the next refresh sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "LogStore/IndexSnapshot.h"
#include "LogStore/LogFile.h"
#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;

bool Refresh(Tracking::CIndexSnapshot& snapshot, const LogFixture& log) {
    Tracking::CLogFile file;
    return file.Open(log.CPath(), Tracking::CLogFile::Access::Read) && snapshot.Refresh(file);
}

struct OtherParty {
    const char* name;
    std::function<void(LogFixture&)> change;
};

// Each change starts from the index {1, 2, 0, 0}. A failed ASSERT inside a lambda leaves that
// lambda and not the test, which goes on to its own checks.
const OtherParty kChanges[] = {
    {"a writer fills a free slot", [](LogFixture& log) { ASSERT_NE(0u, log.Add(Payload(9, 8))); }},
    {"a writer overwrites the oldest bundle of a full log",
     [](LogFixture& log) {
         // Two of the five bundles fill the free slots; the other three have to take slots in use.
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
         // A flag leaves the index alone, so this change shows in the header.
         Tracking::CLogIO store;
         store.SetLogPath(log.CPath());
         store.SetStatusFlag(Tracking::StatusSuspend, true);
     }},
    {"the log is made anew with another geometry",
     [](LogFixture& log) {
         log.Create(128, 2);
         ASSERT_EQ(1u, log.Add(Payload(1, 8)));
     }},
    {"the log is replaced by a file with the same header and length",
     [](LogFixture& log) {
         // Neither header nor length gives this change away; the snapshot has to notice that
         // another file is behind the path.
         const std::string otherPath = log.WriteLookalike();
         std::filesystem::rename(otherPath, log.Path());
     }},
};

TEST(LogStoreIndexSnapshot, AChangeByAnotherPartyIsAlwaysSeen) {
    for (const OtherParty& party : kChanges) {
        SCOPED_TRACE(party.name);
        LogFixture log;
        log.Create(64, 4);
        ASSERT_EQ(1u, log.Add(Payload(1, 8)));
        ASSERT_EQ(2u, log.Add(Payload(2, 8)));
        Tracking::CIndexSnapshot snapshot;
        ASSERT_TRUE(Refresh(snapshot, log));
        ASSERT_TRUE(snapshot.Valid());
        ASSERT_EQ((std::vector<uint32_t>{1, 2, 0, 0}), snapshot.Index());

        party.change(log);
        // Read apart from the snapshot under test, this is the expected state. It also proves that
        // the change left the old snapshot out of date.
        const Tracking::LogSnapshot file = log.Snapshot();
        // The change is one the snapshot must notice.
        ASSERT_TRUE(file.index != snapshot.Index() || file.header.statusFlags != snapshot.Header().statusFlags);

        ASSERT_TRUE(Refresh(snapshot, log));
        EXPECT_EQ(file.index, snapshot.Index());
        EXPECT_EQ(file.header.changeCounter, snapshot.Header().changeCounter);
        EXPECT_EQ(file.header.slotSize, snapshot.Header().slotSize);
        EXPECT_EQ(file.header.statusFlags, snapshot.Header().statusFlags);
    }
}

}  // namespace
