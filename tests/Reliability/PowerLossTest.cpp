// Power loss, simulated: the writes and flushes of an add and of an
// acknowledgement are recorded through the table of system calls, and every
// state the disk may hold after the power goes is replayed onto the log:
// any prefix of the writes (the last one torn halfway), and, between two
// flushes, any subset of the sectors written there (512 bytes or 4 KiB), with
// and without a torn last sector, over everything before the last flush.
// A fresh store, set up as the controller sets it up, then drains each state.
//
// What holds: bundles that were on the disk before are never lost or
// damaged, and nothing is delivered under a number that was not added. With
// the durable add, an add that returned is always delivered, and a bundle is
// delivered only whole. Without it, the format cannot tell a slot whose
// prefix reached the disk from one whose payload did too: the test counts
// the states that deliver such a damaged bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "LogStoreTestSupport.h"
#include "SeamFaults.h"

namespace {

using namespace LogStoreTest;
using SeamFaults::DrainAll;
using SeamFaults::Injected;
using SeamFaults::Operation;
using SeamFaults::Plan;
using Tracking::CLogIO;

constexpr uint32_t kPayloadLength = 900;

// Part of one write that lands on the disk or not as one sector.
struct Piece {
    uint64_t offset;
    std::vector<unsigned char> bytes;
};

// The writes of each run between flushes, cut at sector boundaries.
std::vector<std::vector<Piece>> Epochs(const std::vector<Operation>& operations, uint64_t sector) {
    std::vector<std::vector<Piece>> epochs(1);
    for (const Operation& op : operations) {
        if (op.flush) {
            epochs.emplace_back();
            continue;
        }
        uint64_t at = 0;
        while (at < op.bytes.size()) {
            const uint64_t offset = op.offset + at;
            const uint64_t end = std::min<uint64_t>(op.offset + op.bytes.size(), (offset / sector + 1) * sector);
            epochs.back().push_back(
                {offset, std::vector<unsigned char>(op.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                    op.bytes.begin() + static_cast<std::ptrdiff_t>(end - op.offset))});
            at = end - op.offset;
        }
    }
    return epochs;
}

void Apply(Bytes& image, uint64_t offset, const unsigned char* bytes, std::size_t length) {
    if (image.size() < offset + length) image.resize(offset + length, 0);
    std::copy(bytes, bytes + length, image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Every crash state of the recorded operations over the base image.
std::vector<Bytes> CrashStates(const Bytes& base, const std::vector<Operation>& operations, uint64_t sector) {
    std::vector<Bytes> states;
    // Prefixes of the writes in the order they were made, the next one torn.
    std::vector<const Operation*> writes;
    for (const Operation& op : operations)
        if (!op.flush) writes.push_back(&op);
    for (std::size_t k = 0; k <= writes.size(); ++k) {
        Bytes image = base;
        for (std::size_t i = 0; i < k; ++i) Apply(image, writes[i]->offset, writes[i]->bytes.data(), writes[i]->bytes.size());
        states.push_back(image);
        if (k < writes.size() && writes[k]->bytes.size() > 1) {
            Apply(image, writes[k]->offset, writes[k]->bytes.data(), writes[k]->bytes.size() / 2);
            states.push_back(image);
        }
    }
    // Within each run between flushes, any subset of its sectors, alone or
    // with one more sector torn halfway, over all the runs before it.
    const std::vector<std::vector<Piece>> epochs = Epochs(operations, sector);
    Bytes settled = base;
    for (const std::vector<Piece>& epoch : epochs) {
        const std::size_t n = std::min<std::size_t>(epoch.size(), 12);
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
            Bytes image = settled;
            for (std::size_t i = 0; i < n; ++i)
                if (mask & (1u << i)) Apply(image, epoch[i].offset, epoch[i].bytes.data(), epoch[i].bytes.size());
            states.push_back(image);
            for (std::size_t t = 0; t < n; ++t) {
                if ((mask & (1u << t)) || epoch[t].bytes.size() < 2) continue;
                Bytes torn = image;
                Apply(torn, epoch[t].offset, epoch[t].bytes.data(), epoch[t].bytes.size() / 2);
                states.push_back(torn);
            }
        }
        for (const Piece& piece : epoch) Apply(settled, piece.offset, piece.bytes.data(), piece.bytes.size());
    }
    return states;
}

// A log of 1 KiB slots, so that slots span sectors, with bundles 1 to
// count on the disk and the key block sent.
void MakeBase(LogFixture& log, uint32_t slots, uint32_t count) {
    log.Create(1024, slots);
    for (uint32_t i = 1; i <= count; ++i) ASSERT_EQ(i, log.Add(Payload(i, kPayloadLength)));
    CLogIO store;
    log.ClearKeyPending(store);
}

struct Tally {
    std::size_t states = 0;
    std::size_t deliveredNew = 0;   // the new bundle came out whole
    std::size_t damagedNew = 0;     // it came out under its number, damaged
    std::size_t absentNew = 0;      // it did not come out
    std::size_t lostNew = 0;        // a durable add that returned did not come out
    std::size_t damagedOld = 0;     // a bundle being overwritten came out damaged
};

// What one state must deliver: the bundles numbered below newNumber that
// were on the disk, except those in mayGo (freed by an acknowledgement, or
// the oldest bundle of a full log, which the add overwrites), and the new
// bundle when the durable add returned.
struct Expected {
    uint32_t newNumber;
    std::vector<uint32_t> mayGo;
};

void CheckState(const std::vector<Frame>& frames, const Expected& expected, bool addReturned, Tally& tally) {
    ++tally.states;
    bool sawNew = false;
    std::vector<uint32_t> kept;
    for (const Frame& frame : frames) {
        ASSERT_GE(frame.number, 1u);
        ASSERT_LE(frame.number, expected.newNumber) << "delivered under a number never added";
        const bool whole = frame.payload == Payload(frame.number, kPayloadLength);
        const bool mayGo = std::count(expected.mayGo.begin(), expected.mayGo.end(), frame.number) != 0;
        if (frame.number == expected.newNumber) {
            sawNew = true;
            ++(whole ? tally.deliveredNew : tally.damagedNew);
        } else if (mayGo) {
            if (!whole) ++tally.damagedOld;
        } else {
            EXPECT_TRUE(whole) << "bundle " << frame.number << " was on the disk and came out damaged";
            kept.push_back(frame.number);
        }
    }
    std::vector<uint32_t> mustStay;
    for (uint32_t n = 1; n < expected.newNumber; ++n)
        if (std::count(expected.mayGo.begin(), expected.mayGo.end(), n) == 0) mustStay.push_back(n);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, mustStay) << "a bundle on the disk was lost";
    if (!sawNew) ++tally.absentNew;
    if (addReturned && !sawNew) ++tally.lostNew;
}

void Report(const std::string& what, uint64_t sector, const Tally& t) {
    std::cout << what << ", " << sector << "-byte sectors: " << t.states << " states; new bundle whole in "
              << t.deliveredNew << ", damaged in " << t.damagedNew << ", absent in " << t.absentNew
              << ", lost after a durable return in " << t.lostNew << "; overwritten bundle damaged in "
              << t.damagedOld << "\n";
}

struct Mode {
    const char* name;
    bool durable;
    uint64_t sector;
    bool full;  // the add overwrites the oldest bundle of a full log
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode kModes[] = {
    {"Durable512", true, 512, false},      {"Durable4KiB", true, 4096, false},
    {"Plain512", false, 512, false},       {"Plain4KiB", false, 4096, false},
    {"DurableFull512", true, 512, true},   {"DurableFull4KiB", true, 4096, true},
    {"PlainFull512", false, 512, true},    {"PlainFull4KiB", false, 4096, true},
};

class PowerLossDuringAdd : public testing::TestWithParam<Mode> {};

TEST_P(PowerLossDuringAdd, NothingIsDeliveredThatWasNotAddedAndADurableAddIsNeverLost) {
    const Mode& mode = GetParam();
    LogFixture log;
    // A full log of 4 slots, or 2 bundles in 8 slots.
    const uint32_t before = mode.full ? 4 : 2;
    MakeBase(log, mode.full ? 4 : 8, before);
    const Expected expected{before + 1, mode.full ? std::vector<uint32_t>{1} : std::vector<uint32_t>{}};
    const Bytes base = log.FileBytes();
    Plan plan;
    plan.target = log.Path();
    plan.record = true;
    {
        Injected injected(plan);
        Tracking::CLogWriter writer(log.CPath());
        writer.SetDurable(mode.durable);
        const Bytes payload = Payload(expected.newNumber, kPayloadLength);
        ASSERT_EQ(expected.newNumber, writer.AddBundle(payload.data(), kPayloadLength));
    }
    // The slot, then the header words and the entry; durable: a flush after
    // the slot and one before the add returns, and in a full log first the
    // overwritten bundle's entry freed and flushed.
    std::string pattern;
    for (const Operation& op : plan.operations) pattern += op.flush ? 'F' : 'W';
    EXPECT_EQ(pattern, mode.durable ? (mode.full ? "WFWFWWWF" : "WFWWWF") : "WWWW");

    Tally tally;
    const std::vector<Bytes> states = CrashStates(base, plan.operations, mode.sector);
    const Bytes finished = log.FileBytes();
    for (const Bytes& state : states) {
        log.SetFileBytes(state);
        // With the durable add, the state the add returned from is the one
        // with every write on the disk.
        const bool returned = mode.durable && state == finished;
        CheckState(DrainAll(log), expected, returned, tally);
        if (HasFatalFailure()) return;
    }
    Report(std::string(mode.durable ? "durable add" : "plain add") + (mode.full ? " over the oldest" : ""),
           mode.sector, tally);
    EXPECT_EQ(tally.lostNew, 0u);
    if (mode.durable) {
        EXPECT_EQ(tally.damagedNew, 0u) << "a durable add delivered half-written";
        EXPECT_EQ(tally.damagedOld, 0u) << "a durable add damaged the bundle it overwrote";
    }
    EXPECT_GT(tally.deliveredNew, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLossDuringAdd, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// The store's acknowledgement of bundles 1 and 2 with bundle 3 pending: a
// power loss may keep or drop each freeing, never bundle 3.
TEST(PowerLossDuringAcknowledgement, APendingBundleIsNeverLostAndNoneIsDamaged) {
    for (const uint64_t sector : {512u, 4096u}) {
        LogFixture log;
        MakeBase(log, 8, 3);
        const Bytes base = log.FileBytes();
        Plan plan;
        plan.target = log.Path();
        plan.record = true;
        {
            CLogIO store;
            log.Attach(store);
            // Room for two frames: the cookie names bundles 1 and 2.
            Chunk chunk = TakeChunk(store, 2 * (kPayloadLength + 64));
            ASSERT_EQ(JoinNumbers(chunk.frames), "1,2");
            Injected injected(plan);
            store.AcknowledgeUpload(chunk.cookieText.c_str());
        }
        ASSERT_FALSE(plan.operations.empty());
        Tally tally;
        for (const Bytes& state : CrashStates(base, plan.operations, sector)) {
            log.SetFileBytes(state);
            CheckState(DrainAll(log), Expected{3, {1, 2}}, true, tally);
            if (HasFatalFailure()) return;
        }
        Report("acknowledgement", sector, tally);
        EXPECT_EQ(tally.lostNew, 0u);
        EXPECT_EQ(tally.damagedNew, 0u);
        EXPECT_EQ(tally.damagedOld, 0u);
    }
}

}  // namespace
