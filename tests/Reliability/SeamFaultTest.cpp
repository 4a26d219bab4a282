// Disk and lock faults under the writer and the log store, injected through
// the platform layer's table of system calls: the same cases on Linux and
// on Windows, in the test's own process. Each ends with the log as a fresh
// store reads it, without faults: nothing lost, nothing under a number that
// was not completely added, every payload intact.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LogStoreTestSupport.h"
#include "SeamFaults.h"

namespace {

using namespace LogStoreTest;
using SeamFaults::DrainAll;
using SeamFaults::Injected;
using SeamFaults::Plan;
using Tracking::CLogIO;

// The bundles numbered 1..count with the fixture's payloads, in order.
void ExpectDelivered(const std::vector<Frame>& frames, uint32_t count) {
    ASSERT_EQ(frames.size(), count) << JoinNumbers(frames);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(frames[i].number, i + 1);
        EXPECT_EQ(frames[i].payload, Payload(i + 1, 8 + i)) << "bundle " << i + 1;
    }
}

void AddThree(LogFixture& log) {
    log.Create(64, 6);
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8 + i - 1)));
}

struct AddFault {
    const char* name;
    long failWritesAfter;
    bool shortWrites;
    bool durable;
    long failFlushAfter;
};
void PrintTo(const AddFault& c, std::ostream* os) { *os << c.name; }

// An add whose writes fail at any step (the slot, the header words, the
// entry; a disk that fills halfway through the slot; a flush of the durable
// add) returns 0 and leaves the log holding exactly what it held.
const AddFault kAddFaults[] = {
    {"SlotWriteFails", 0, false, false, -1},
    {"DiskFullHalfwayThroughTheSlot", 0, true, false, -1},
    {"ChangeCounterWriteFails", 1, false, false, -1},
    {"IndexEntryWriteFails", 3, false, false, -1},
    {"DurableSlotFlushFails", -1, false, true, 0},
    {"DurableEntryFlushFails", -1, false, true, 1},
};

class SeamAddFault : public testing::TestWithParam<AddFault> {};

TEST_P(SeamAddFault, AnAddThatFailsReturnsNothingAndLosesNothing) {
    const AddFault& c = GetParam();
    LogFixture log;
    AddThree(log);
    const std::vector<uint32_t> indexBefore = log.Snapshot().index;
    {
        Plan plan;
        plan.target = log.Path();
        plan.failWritesAfter = c.failWritesAfter;
        plan.shortWrites = c.shortWrites;
        plan.failFlushAfter = c.failFlushAfter;
        Injected injected(plan);
        Tracking::CLogWriter writer(log.CPath());
        writer.SetDurable(c.durable);
        const Bytes payload = Payload(99, 20);
        EXPECT_EQ(0u, writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())));
    }
    // A slot that does not hold a whole bundle has no entry; the durable
    // entry whose flush failed may have reached the file, whole.
    const std::vector<uint32_t> indexAfter = log.Snapshot().index;
    if (c.durable && c.failFlushAfter == 1) {
        EXPECT_EQ(indexAfter[3], 4u);
    } else {
        EXPECT_EQ(indexBefore, indexAfter);
    }
    const std::vector<Frame> frames = DrainAll(log);
    ASSERT_GE(frames.size(), 3u);
    ExpectDelivered(std::vector<Frame>(frames.begin(), frames.begin() + 3), 3);
    if (frames.size() > 3) EXPECT_EQ(frames[3].payload, Payload(99, 20));
}

INSTANTIATE_TEST_SUITE_P(Cases, SeamAddFault, testing::ValuesIn(kAddFaults),
                         [](const testing::TestParamInfo<AddFault>& info) { return std::string(info.param.name); });

struct ReadFault {
    const char* name;
    long failReadsAfter;
    bool shortReads;
    long failStatusAfter;
    bool failMutex;
};
void PrintTo(const ReadFault& c, std::ostream* os) { *os << c.name; }

// A chunk taken while the disk misbehaves may be empty or short, but what
// it holds is whole, and nothing it could not read is freed.
const ReadFault kReadFaults[] = {
    {"EveryReadFails", 0, false, -1, false},
    {"ReadsFailAfterTheHeader", 1, false, -1, false},
    {"ReadsComeBackShort", 0, true, -1, false},
    {"StatusFails", -1, false, 0, false},
    {"MutexCannotBeTaken", -1, false, -1, true},
};

class SeamReadFault : public testing::TestWithParam<ReadFault> {};

TEST_P(SeamReadFault, AChunkTakenUnderTheFaultHoldsOnlyWholeBundlesAndLosesNone) {
    const ReadFault& c = GetParam();
    LogFixture log;
    AddThree(log);
    std::vector<Frame> underFault;
    {
        CLogIO store;
        log.ClearKeyPending(store);
        Plan plan;
        plan.target = log.Path();
        plan.failReadsAfter = c.failReadsAfter;
        plan.shortReads = c.shortReads;
        plan.failStatusAfter = c.failStatusAfter;
        plan.failMutex = c.failMutex;
        Injected injected(plan);
        Chunk chunk = TakeChunk(store, 4096);
        underFault = chunk.frames;
        if (chunk.cookie != nullptr) store.AcknowledgeUpload(chunk.cookieText.c_str());
        // The writer meets the same fault and adds nothing it cannot finish.
        const Bytes payload = Payload(77, 8);
        const uint32_t added = Tracking::CLogWriter(log.CPath()).AddBundle(payload.data(), 8);
        if (c.failMutex) EXPECT_EQ(0u, added);
    }
    for (const Frame& frame : underFault) {
        ASSERT_GE(frame.number, 1u);
        ASSERT_LE(frame.number, 3u);
        EXPECT_EQ(frame.payload, Payload(frame.number, 8 + frame.number - 1));
    }
    // What was not handed out under the fault is still there.
    const std::vector<Frame> rest = DrainAll(log);
    std::vector<uint32_t> seen;
    for (const Frame& f : underFault) seen.push_back(f.number);
    for (const Frame& f : rest)
        if (f.number <= 3) {
            seen.push_back(f.number);
            EXPECT_EQ(f.payload, Payload(f.number, 8 + f.number - 1));
        }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SeamReadFault, testing::ValuesIn(kReadFaults),
                         [](const testing::TestParamInfo<ReadFault>& info) { return std::string(info.param.name); });

// An acknowledgement that cannot be written frees nothing in the file: the
// bundles go out again to the next store, whole.
TEST(SeamAcknowledgementFault, AnAcknowledgementThatCannotBeWrittenLeavesTheBundlesPending) {
    LogFixture log;
    AddThree(log);
    {
        CLogIO store;
        log.ClearKeyPending(store);
        Chunk chunk = TakeChunk(store, 4096);
        ASSERT_EQ(chunk.frames.size(), 3u);
        Plan plan;
        plan.target = log.Path();
        plan.failWritesAfter = 0;
        Injected injected(plan);
        store.AcknowledgeUpload(chunk.cookieText.c_str());
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 0, 0, 0}), log.Snapshot().index);
    ExpectDelivered(DrainAll(log), 3);
}

// A truncation that fails leaves the emptied log at its length: the bundles
// are freed all the same and none comes back.
TEST(SeamAcknowledgementFault, AShorteningThatFailsStillFreesTheBundles) {
    LogFixture log;
    AddThree(log);
    const uint64_t sizeBefore = log.Snapshot().fileSize;
    {
        Plan plan;
        plan.target = log.Path();
        plan.failTruncate = 0;
        Injected injected(plan);
        ExpectDelivered(DrainAll(log), 3);
    }
    const Tracking::LogSnapshot after = log.Snapshot();
    EXPECT_EQ(after.fileSize, sizeBefore);
    EXPECT_EQ(after.index, std::vector<uint32_t>(6, 0));
    EXPECT_TRUE(DrainAll(log).empty());
}

// The writer's status of the open log fails for a moment: the log is never
// made anew over its bundles.
TEST(SeamStatusFault, AStatusThatFailsForAMomentNeverEmptiesTheLog) {
    LogFixture log;
    AddThree(log);
    {
        Plan plan;
        plan.target = log.Path();
        plan.failStatusAfter = 0;
        plan.statusFailures = 1;
        Injected injected(plan);
        Tracking::CLogWriter writer(log.CPath());
        const Bytes payload = Payload(4, 11);
        EXPECT_EQ(4u, writer.AddBundle(payload.data(), 11));
    }
    ExpectDelivered(DrainAll(log), 4);
}

// The log replaced by another file between the store's open and its status:
// that read describes the file that was opened, and the next read the new
// one. A system that does not let an open file be replaced cannot show it.
TEST(SeamStatusFault, ALogReplacedBetweenOpenAndStatusIsReadAgainNextTime) {
    LogFixture log;
    log.Create(64, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    const std::string otherPath = log.WriteLookalike();
    CLogIO store;
    log.Attach(store);
    bool replaced = false;
    {
        Plan plan;
        plan.target = log.Path();
        plan.beforeStatus = [&] { replaced = static_cast<bool>(Platform::ReplaceName(otherPath.c_str(), log.CPath())); };
        Injected injected(plan);
        ASSERT_TRUE(store.ReadLog());
    }
    if (!replaced) GTEST_SKIP() << "the system does not let an open file be replaced";
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 0}), store.Index());
    ASSERT_TRUE(store.ReadLog());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 0, 0}), store.Index());
}

}  // namespace

namespace {

// What the controller's result does to the log: acknowledge a chunk of the
// first two bundles, then count. In two calls, each with its own hold of the
// lock, or in one; under the same fault the two must not differ in the
// count, the trace lines, the file or what a later store delivers.
struct ResultFault {
    const char* name;
    long failWritesAfter;
    long failStatusAfter;
    bool tornOldest;  // the bundle that becomes the oldest names another number in its slot
    // The log made anew after the chunk was taken, so that the
    // acknowledgement reads it and frees nothing, and then, once the
    // acknowledgement has closed it, yet another file renamed over it: the
    // count must not take the new file's slots for the index it holds.
    bool madeAnewThenReplaced = false;
};
void PrintTo(const ResultFault& c, std::ostream* os) { *os << c.name; }

const ResultFault kResultFaults[] = {
    {"NoFault", -1, -1, false},
    {"EntryWritesFail", 0, -1, false},
    {"ChangeCounterWriteFails", 1, -1, false},
    {"StatusFailsOnce", -1, 0, false},
    {"OldestLeftIsTorn", -1, -1, true},
    {"LogMadeAnewThenReplacedAgain", -1, -1, false, true},
};

struct ResultSeen {
    int32_t count = 0;
    std::string trace;
    Bytes file;
    std::vector<uint32_t> deliveredLater;
};

ResultSeen RunResult(const ResultFault& c, bool oneCall) {
    ResultSeen seen;
    LogFixture log;
    log.Create(64, 6);
    for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(i, log.Add(Payload(i, 8 + i - 1)));
    if (c.tornOldest) log.Poke32(Tracking::SlotOffset(log.Snapshot().header, 2) + Tracking::kSlotOffsetNumber, 99);
    {
        CLogIO store;
        log.ClearKeyPending(store);
        // Two frames of mode 1: 52 + 8 and 52 + 9 bytes.
        const Chunk chunk = TakeChunk(store, 121);
        EXPECT_EQ(chunk.cookieText, "1,2");
        Plan plan;
        plan.target = log.Path();
        plan.failWritesAfter = c.failWritesAfter;
        plan.failStatusAfter = c.failStatusAfter;
        plan.statusFailures = 1;
        const std::string other = log.Path() + ".other";
        if (c.madeAnewThenReplaced) {
            // Made anew: a look-alike whose slot 1 names bundle 1 while it
            // holds bundle 2. Then another one with bundle 3's entry freed.
            EXPECT_TRUE(Platform::ReplaceName(log.WriteLookalike().c_str(), log.CPath()));
            Bytes bytes = log.FileBytes();
            Tracking::EncodeFixed32(bytes.data() + Tracking::IndexEntryOffset(log.Snapshot().header, 2), 0);
            TestSupport::WriteFileBytes(other, bytes);
            plan.afterClose = [&] { EXPECT_TRUE(Platform::ReplaceName(other.c_str(), log.CPath())); };
        }
        TestSupport::DebugCapture capture;
        {
            Injected injected(plan);
            if (oneCall) {
                seen.count = store.AcknowledgeAndCount(chunk.cookieText.c_str());
            } else {
                store.AcknowledgeUpload(chunk.cookieText.c_str());
                seen.count = store.GetPendingCount();
            }
        }
        seen.trace = capture.Text();
    }
    seen.file = log.FileBytes();
    for (const Frame& frame : DrainAll(log)) seen.deliveredLater.push_back(frame.number);
    return seen;
}

class SeamResultFault : public testing::TestWithParam<ResultFault> {};

TEST_P(SeamResultFault, OneHoldEndsAsTwoCallsDo) {
    const ResultSeen two = RunResult(GetParam(), false);
    const ResultSeen one = RunResult(GetParam(), true);
    EXPECT_EQ(one.count, two.count);
    EXPECT_EQ(one.trace, two.trace);
    EXPECT_TRUE(one.file == two.file);
    EXPECT_EQ(one.deliveredLater, two.deliveredLater);
    // And what each case is about did happen.
    if (GetParam().failWritesAfter >= 0) EXPECT_NE(two.trace.find("Unable to write the acknowledgement"), std::string::npos);
    if (GetParam().tornOldest) EXPECT_NE(two.trace.find("Bundle 3 is not whole"), std::string::npos);
    if (GetParam().madeAnewThenReplaced) {
        EXPECT_NE(two.trace.find("Bundle 1 is not whole"), std::string::npos);
        EXPECT_EQ(two.deliveredLater, std::vector<uint32_t>{4});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SeamResultFault, testing::ValuesIn(kResultFaults),
                         [](const testing::TestParamInfo<ResultFault>& info) { return std::string(info.param.name); });

}  // namespace
