// A whole upload cycle as the host runs it, against a log that the
// application keeps writing: every bundle reaches the server in exactly one
// acknowledged chunk, and the log ends empty and cut back.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ControllerTestSupport.h"

namespace ControllerTest {
namespace {

// One scripted exchange. The answer callback turns it into a ServerAnswer, and the checks later
// use the status alone to decide whether the reply counts.
struct Round {
    LONG status;
    const char* reply;
};

// Statuses the server and the host report, in turn: delivered, refused for
// size, failed; replies carry the application's commands.
const Round kRounds[] = {
    {0, "OK"},         {VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE, "suspend"}, {1, "sendenv"},
    {0, "deactivate"}, {503, "OK"},                                   {0, "status=ok sendenv"},
    {0, "OK"},         {VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE, "OK"},      {0, "suspend"},
};

// Models independently what the component should store. Commands are found as substrings and
// combined, so "status=ok sendenv" gives only StatusSendEnvironment and "OK" gives no flag.
uint32_t FlagsOfReply(const std::string& reply) {
    uint32_t flags = 0;
    if (reply.find("deactivate") != std::string::npos) flags |= Tracking::StatusDeactivate;
    if (reply.find("suspend") != std::string::npos) flags |= Tracking::StatusSuspend;
    if (reply.find("sendenv") != std::string::npos) flags |= Tracking::StatusSendEnvironment;
    return flags;
}
// Five sizes run against nine answers. The two lengths share no factor, so a pairing of size and
// answer recurs only after 45 rounds.
const LONG kChunkSizes[] = {600, 1500, 4000, 530, 2200};
constexpr LONG kLargestFrameRoom = 4000;

class HostCycle : public ::testing::TestWithParam<Tracking::GuidMode> {};

TEST_P(HostCycle, DeliversEveryBundleOnce) {
    const Tracking::GuidMode mode = GetParam();
    constexpr uint16_t kSlotSize = 512;
    const std::size_t slotPrefix = Tracking::SlotPrefixSize(mode);
    Installation installation;
    if (mode == Tracking::GuidMode::Vek0) installation.WriteFeatureFile("[TrackingGUID]\nGUIDON=0\n");
    installation.CreateLog(mode, kSlotSize, 48);

    std::map<uint32_t, Bytes> written;
    auto addBundles = [&](uint32_t count, uint32_t seed) {
        for (uint32_t i = 0; i < count; ++i) {
            // From tiny to a full slot.
            std::size_t length = 1 + ((seed + i) * 97) % (kSlotSize - slotPrefix);
            Bytes payload = Payload(seed + i, length);
            uint32_t number = installation.AddBundle(payload, mode);
            ASSERT_NE(number, 0u);
            written[number] = payload;
        }
    };
    addBundles(25, 0);

    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);

    TestSupport::CycleScript script;
    script.guidMode = mode;
    script.room = [](std::size_t round) { return kChunkSizes[round % std::size(kChunkSizes)]; };
    script.largerRoom = kLargestFrameRoom;
    script.answer = [](std::size_t round) {
        const Round& r = kRounds[round % std::size(kRounds)];
        return TestSupport::ServerAnswer{r.status, r.reply};
    };
    // The application goes on writing while the host uploads.
    script.afterResult = [&](std::size_t round) {
        if (round == 3) addBundles(6, 100);
    };
    const TestSupport::CycleRecord record = TestSupport::RunUploadCycle(*host.Object(), LinkedHostCalls(), script);
    ASSERT_EQ(record.bytesLeftResult, S_OK);
    ASSERT_EQ(record.bytesLeft, 25 * kSlotSize);

    std::map<uint32_t, int> acknowledged;
    uint32_t expectedFlags = 0;
    for (std::size_t call = 0; call < record.rounds.size(); ++call) {
        const TestSupport::CycleRound& round = record.rounds[call];
        ASSERT_EQ(round.chunkResult, S_OK) << "call " << call;
        EXPECT_FALSE(round.extraOutputs) << "call " << call;
        ASSERT_LE(round.bytes.size(), static_cast<std::size_t>(round.room));

        ASSERT_TRUE(round.wholeFrames);
        ASSERT_FALSE(round.frames.empty());
        std::string tag;
        uint32_t previous = 0;
        for (const ParsedFrame& frame : round.frames) {
            tag += (tag.empty() ? "" : ",") + std::to_string(frame.number);
            EXPECT_GT(frame.number, previous) << "oldest first";
            previous = frame.number;
            EXPECT_EQ(frame.userId, kUserId);
            ASSERT_EQ(written.count(frame.number), 1u);
            EXPECT_EQ(frame.payload, written[frame.number]);
            EXPECT_EQ(acknowledged.count(frame.number), 0u) << "bundle " << frame.number << " offered again";
        }
        EXPECT_EQ(round.tag, tag);

        // Only a delivered chunk's reply is read.
        if (round.answer.status == 0) expectedFlags |= FlagsOfReply(round.answer.reply);
        if (round.answer.status == 0 || round.answer.status == VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE)
            for (const ParsedFrame& frame : round.frames) ++acknowledged[frame.number];
    }

    EXPECT_EQ(record.last, E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(record.received, written);
    EXPECT_EQ(acknowledged.size(), written.size());
    for (const auto& [number, times] : acknowledged) EXPECT_EQ(times, 1) << "bundle " << number;

    EXPECT_EQ(host.BytesLeft(), 0);
    EXPECT_EQ(host.GetChunk(65536).hr, E_FAIL);
    Tracking::LogSnapshot snapshot = installation.Snapshot(mode);
    for (uint32_t entry : snapshot.index) EXPECT_EQ(entry, 0u);
    // Cut back to the header, the index and the room of one slot.
    EXPECT_EQ(snapshot.fileSize, uint64_t(snapshot.header.dataOffset) + kSlotSize);
    EXPECT_NE(expectedFlags, 0u);
    EXPECT_EQ(snapshot.header.statusFlags, expectedFlags);
    EXPECT_EQ(host.Terminate(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(ControllerCycle, HostCycle,
                         ::testing::Values(Tracking::GuidMode::Vek0, Tracking::GuidMode::Vek1),
                         [](const ::testing::TestParamInfo<Tracking::GuidMode>& info) {
                             return "Mode" + std::to_string(Tracking::GuidModeByte(info.param));
                         });

}  // namespace
}  // namespace ControllerTest
