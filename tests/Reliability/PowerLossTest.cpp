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

// A log of 8 slots of 1 KiB, so that slots span sectors, with two bundles
// on the disk and the key block sent.
void MakeBase(LogFixture& log) {
    log.Create(1024, 8);
    for (uint32_t i = 1; i <= 2; ++i) ASSERT_EQ(i, log.Add(Payload(i, kPayloadLength)));
    CLogIO store;
    log.ClearKeyPending(store);
}

struct Tally {
    std::size_t states = 0;
    std::size_t deliveredNew = 0;   // the new bundle came out whole
    std::size_t damagedNew = 0;     // it came out under its number, damaged
    std::size_t absentNew = 0;      // it did not come out
    std::size_t lostNew = 0;        // an add that returned did not come out
};

// The checks every state passes; the new bundle is number 3.
void CheckState(const std::vector<Frame>& frames, bool addReturned, bool earlierMayBeFreed, Tally& tally) {
    ++tally.states;
    bool sawNew = false;
    std::vector<uint32_t> earlier;
    for (const Frame& frame : frames) {
        ASSERT_GE(frame.number, 1u);
        ASSERT_LE(frame.number, 3u) << "delivered under a number never added";
        if (frame.number == 3) {
            sawNew = true;
            if (frame.payload == Payload(3, kPayloadLength))
                ++tally.deliveredNew;
            else
                ++tally.damagedNew;
        } else {
            EXPECT_EQ(frame.payload, Payload(frame.number, kPayloadLength)) << "bundle " << frame.number;
            earlier.push_back(frame.number);
        }
    }
    if (!earlierMayBeFreed) EXPECT_EQ(earlier, (std::vector<uint32_t>{1, 2})) << "a bundle on the disk was lost";
    if (!sawNew) ++tally.absentNew;
    if (addReturned && !sawNew) ++tally.lostNew;
}

void Report(const char* what, uint64_t sector, const Tally& t) {
    std::cout << what << ", " << sector << "-byte sectors: " << t.states << " states, new bundle whole in "
              << t.deliveredNew << ", damaged in " << t.damagedNew << ", absent in " << t.absentNew
              << ", lost after a durable return in " << t.lostNew
              << "\n";
}

struct Mode {
    const char* name;
    bool durable;
    uint64_t sector;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode kModes[] = {
    {"Durable512", true, 512},  {"Durable4KiB", true, 4096},
    {"Plain512", false, 512},   {"Plain4KiB", false, 4096},
};

class PowerLossDuringAdd : public testing::TestWithParam<Mode> {};

TEST_P(PowerLossDuringAdd, NothingIsDeliveredThatWasNotAddedAndADurableAddIsNeverLost) {
    const Mode& mode = GetParam();
    LogFixture log;
    MakeBase(log);
    const Bytes base = log.FileBytes();
    Plan plan;
    plan.target = log.Path();
    plan.record = true;
    {
        Injected injected(plan);
        Tracking::CLogWriter writer(log.CPath());
        writer.SetDurable(mode.durable);
        const Bytes payload = Payload(3, kPayloadLength);
        ASSERT_EQ(3u, writer.AddBundle(payload.data(), kPayloadLength));
    }
    const std::size_t flushes = std::count_if(plan.operations.begin(), plan.operations.end(),
                                              [](const Operation& op) { return op.flush; });
    EXPECT_EQ(flushes, mode.durable ? 2u : 0u);
    // The slot, then the header words and the entry; durable: a flush after
    // the slot and one before the add returns.
    std::string pattern;
    for (const Operation& op : plan.operations) pattern += op.flush ? 'F' : 'W';
    EXPECT_EQ(pattern, mode.durable ? "WFWWWF" : "WWWW");

    Tally tally;
    const std::vector<Bytes> states = CrashStates(base, plan.operations, mode.sector);
    const Bytes finished = log.FileBytes();
    for (const Bytes& state : states) {
        log.SetFileBytes(state);
        // With the durable add, the state the add returned from is the one
        // with every write on the disk.
        const bool returned = mode.durable && state == finished;
        CheckState(DrainAll(log), returned, false, tally);
        if (HasFatalFailure()) return;
    }
    Report(mode.durable ? "durable add" : "plain add", mode.sector, tally);
    EXPECT_EQ(tally.lostNew, 0u);
    if (mode.durable) EXPECT_EQ(tally.damagedNew, 0u) << "a durable add delivered half-written";
    EXPECT_GT(tally.deliveredNew, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLossDuringAdd, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// The store's acknowledgement of bundles 1 and 2 with bundle 3 pending: a
// power loss may keep or drop each freeing, never bundle 3.
TEST(PowerLossDuringAcknowledgement, APendingBundleIsNeverLostAndNoneIsDamaged) {
    for (const uint64_t sector : {512u, 4096u}) {
        LogFixture log;
        MakeBase(log);
        ASSERT_EQ(3u, log.Add(Payload(3, kPayloadLength)));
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
            CheckState(DrainAll(log), true, true, tally);
            if (HasFatalFailure()) return;
        }
        Report("acknowledgement", sector, tally);
        EXPECT_EQ(tally.lostNew, 0u);
        EXPECT_EQ(tally.damagedNew, 0u);
    }
}

}  // namespace
