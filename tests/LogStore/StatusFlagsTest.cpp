// The status flags word: changed in memory and written to the file at once.
#include <gtest/gtest.h>

#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

// Takes a new snapshot of the log on each call, apart from any store's own copy of the header, so
// that the tests can compare the two.
uint32_t FileFlags(const LogFixture& log) { return log.Snapshot().header.statusFlags; }

TEST(LogStoreSetStatusFlag, SetsAndClearsExactlyTheGivenBitsInMemoryAndFile) {
    LogFixture log;
    log.Create(128, 4);  // word 1
    CLogIO store;
    log.Attach(store);
    ASSERT_EQ(1, store.GetPendingCount());
    struct Step {
        uint32_t value;
        bool on;
        uint32_t word;
    };
    const Step steps[] = {
        {Tracking::StatusDeactivate | Tracking::StatusSendEnvironment, true, 0xB},
        {Tracking::StatusSendEnvironment, false, 0x3},
        {Tracking::StatusKeyPending, false, 0x2},
        {Tracking::StatusSuspend, true, 0x6},
        {Tracking::StatusSuspend, true, 0x6},
        {0x80000000u, true, 0x80000006u},
        {0x80000004u, false, 0x2},
    };
    for (const Step& step : steps) {
        store.SetStatusFlag(step.value, step.on);
        EXPECT_EQ(step.word, store.Header().statusFlags) << step.value << (step.on ? " on" : " off");
        EXPECT_EQ(step.word, FileFlags(log)) << step.value << (step.on ? " on" : " off");
    }
}

TEST(LogStoreSetStatusFlag, ABitSurvivesTheNextReadingOfTheLog) {
    LogFixture log;
    log.Create(128, 4);
    CLogIO store;
    log.ClearKeyPending(store);
    store.SetStatusFlag(Tracking::StatusDeactivate, true);
    EXPECT_EQ(Tracking::StatusDeactivate, FileFlags(log));
    // The application adds a bundle: the header is read again.
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    EXPECT_EQ(1, store.GetPendingCount());
    EXPECT_EQ(Tracking::StatusDeactivate, store.Header().statusFlags);
    // Another store on the same log sees it too.
    CLogIO other;
    log.Attach(other);
    ASSERT_TRUE(other.ReadLog());
    EXPECT_EQ(Tracking::StatusDeactivate, other.Header().statusFlags);
}

TEST(LogStoreSetStatusFlag, MergesIntoTheWordTheFileHoldsNow) {
    LogFixture log;
    log.Create(128, 4);
    CLogIO store;
    log.ClearKeyPending(store);
    // The application sets a bit of its own after the store's last read.
    log.Poke32(Tracking::kOffsetStatusFlags, 0x100);
    // The store last read 0, while the file now holds 0x100. Writing back the store's own word
    // plus 0x4 would lose the application's bit; merging into the file's word gives 0x104.
    store.SetStatusFlag(Tracking::StatusSuspend, true);
    EXPECT_EQ(0x104u, FileFlags(log));
    EXPECT_EQ(0x104u, store.Header().statusFlags);
}

TEST(LogStoreRequestKeyResend, TheNextCountAndChunkAskForTheKeyBlock) {
    LogFixture log;
    log.Create(128, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    CLogIO store;
    log.ClearKeyPending(store);
    ASSERT_EQ(1, store.GetPendingCount());
    store.RequestKeyResend();
    EXPECT_EQ(Tracking::StatusKeyPending, FileFlags(log));
    // The key block counts as one pending item beside the one bundle.
    EXPECT_EQ(2, store.GetPendingCount());
    // Another process writes meanwhile: the request is still there.
    ASSERT_EQ(2u, log.Add(Payload(2, 8)));
    EXPECT_EQ(3, store.GetPendingCount());
}

TEST(LogStoreSetStatusFlag, WithoutAFileTheBitWaitsInMemoryForTheLog) {
    LogFixture log;  // no log yet
    CLogIO store;
    log.Attach(store);
    store.SetStatusFlag(Tracking::StatusSuspend, true);
    EXPECT_NE(0u, store.Header().statusFlags & Tracking::StatusSuspend);
    log.Create(128, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    EXPECT_EQ(2, store.GetPendingCount());  // the bundle and the new log's key block
    EXPECT_EQ(Tracking::StatusKeyPending | Tracking::StatusSuspend, store.Header().statusFlags);
    EXPECT_EQ(Tracking::StatusKeyPending | Tracking::StatusSuspend, FileFlags(log));
}

TEST(LogStoreSetStatusFlag, WithoutAPathOnlyMemoryChanges) {
    CLogIO store;
    // The starting word is taken as found, so the test checks just the one bit's change.
    const uint32_t before = store.Header().statusFlags;
    store.SetStatusFlag(Tracking::StatusSendEnvironment, true);
    EXPECT_EQ(before | Tracking::StatusSendEnvironment, store.Header().statusFlags);
    store.SetStatusFlag(Tracking::StatusSendEnvironment, false);
    EXPECT_EQ(before & ~Tracking::StatusSendEnvironment, store.Header().statusFlags);
    // Returning early for want of a path must not leave the lock held.
    EXPECT_EQ(0, store.LockDepth());
}

}  // namespace
