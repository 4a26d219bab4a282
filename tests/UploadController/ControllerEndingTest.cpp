// A host that follows the documented loop always finishes its cycle: states
// of the log or the settings that only the application can change (an entry
// torn by a writer that died, a log cut off in a slot, a key block that
// cannot be built) never leave the count promising what no chunk delivers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "SettingsFixture.h"
#include "Util/ByteOrder.h"

namespace ControllerTest {
namespace {

constexpr uint16_t kSlotSize = 256;
constexpr uint32_t kSlotCount = 8;
// Room for one frame of the payloads below, never two: every bundle goes
// out in a chunk of its own, so a torn entry can be the only one left.
constexpr LONG kOneFrameRoom = 300;
constexpr std::size_t kPayloadSize = 150;

struct Written {
    std::map<uint32_t, Bytes> bundles;  // by number
};

Written FillLog(const Installation& installation, uint32_t count) {
    Written written;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes payload = Payload(i + 1, kPayloadSize);
        const uint32_t number = installation.AddBundle(payload);
        EXPECT_NE(number, 0u);
        written.bundles[number] = payload;
    }
    return written;
}

// The slot at position now records another number than its index entry: a
// writer that overwrote the slot of an old bundle in a full log and died
// before it wrote the entry leaves exactly this.
void TearSlot(const std::string& logPath, uint32_t position, uint32_t recordedNumber) {
    Bytes bytes = TestSupport::ReadFileBytes(logPath);
    Tracking::LogHeader header;
    Tracking::DecodeLogHeader(bytes.data(), header);
    const uint64_t slot = Tracking::SlotOffset(header, position);
    ASSERT_LE(slot + Tracking::kSlotPrefixSizeVek1, bytes.size());
    Tracking::SlotPrefix prefix;
    Tracking::DecodeSlotPrefix(Tracking::GuidMode::Vek1, bytes.data() + slot, prefix);
    prefix.number = recordedNumber;
    Tracking::EncodeSlotPrefix(Tracking::GuidMode::Vek1, prefix, bytes.data() + slot);
    TestSupport::WriteFileBytes(logPath, bytes);
}

// Cuts the log off in the middle of the slot at position.
void CutInSlot(const std::string& logPath, uint32_t position) {
    Bytes bytes = TestSupport::ReadFileBytes(logPath);
    Tracking::LogHeader header;
    Tracking::DecodeLogHeader(bytes.data(), header);
    const uint64_t cut = Tracking::SlotOffset(header, position) + Tracking::kSlotPrefixSizeVek1 + 10;
    ASSERT_LT(cut, bytes.size());
    bytes.resize(cut);
    TestSupport::WriteFileBytes(logPath, bytes);
}

TestSupport::CycleRecord RunCycle(Host& host) {
    TestSupport::CycleScript script;
    script.room = [](std::size_t) { return kOneFrameRoom; };
    return TestSupport::RunUploadCycle(*host.Object(), LinkedHostCalls(), script);
}

// Every chunk came, the last result said nothing is left, and the count
// agrees afterwards, also for a second cycle of a new host.
void ExpectCycleEnded(const TestSupport::CycleRecord& record, Host& host) {
    for (std::size_t i = 0; i < record.rounds.size(); ++i)
        EXPECT_EQ(record.rounds[i].chunkResult, S_OK) << "round " << i;
    EXPECT_EQ(record.last, E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(host.BytesLeft(), 0);
}

struct DamageCase {
    const char* name;
    uint32_t position;  // of the damaged slot
    bool cut;           // the log cut off in the slot, else the slot torn
};

// Bundles 1..8 fill the 8 slots in order, so position p holds bundle p + 1.
const DamageCase kDamageCases[] = {
    {"OldestTorn", 0, false},
    {"MiddleTorn", 3, false},
    {"NewestTorn", kSlotCount - 1, false},
    {"CutInTheLastSlot", kSlotCount - 1, true},
};

class DamagedLog : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedLog, TheCycleDeliversTheRestAndEnds) {
    const DamageCase& c = GetParam();
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1, kSlotSize, kSlotCount);
    Written written = FillLog(installation, kSlotCount);
    const uint32_t damaged = c.position + 1;
    ASSERT_EQ(written.bundles.count(damaged), 1u);
    if (c.cut)
        CutInSlot(installation.LogPath(), c.position);
    else
        TearSlot(installation.LogPath(), c.position, 1000 + damaged);
    written.bundles.erase(damaged);

    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    const TestSupport::CycleRecord record = RunCycle(host);
    ExpectCycleEnded(record, host);
    EXPECT_EQ(record.received, written.bundles);
    // The count may promise an entry before a chunk finds it torn; it never
    // promises less than the cycle delivered.
    EXPECT_GE(record.bytesLeft, static_cast<LONG>(record.received.size()) * kSlotSize);
    EXPECT_TRUE(installation.PendingInFile().empty());

    // A new host after it finds nothing to do, and says so at once.
    Host next;
    ASSERT_EQ(next.Initialize(installation.Base()), S_OK);
    EXPECT_EQ(next.BytesLeft(), 0);
    EXPECT_EQ(host.Terminate(), S_OK);
    EXPECT_EQ(next.Terminate(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(ControllerEnding, DamagedLog, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// The key block is pending but cannot be built: the bundles still go out,
// the cycle ends with nothing left, and the flag stays for the day the
// application puts things right.
struct KeyBlockCase {
    const char* name;
    bool keyMaterial;       // the file key material is there
    bool readableSettings;  // "set.xml" decrypts with it
};

const KeyBlockCase kKeyBlockCases[] = {
    {"NoKeyMaterial", false, true},
    {"UnreadableSettings", true, false},
};

class UnbuildableKeyBlock : public ::testing::TestWithParam<KeyBlockCase> {};

TEST_P(UnbuildableKeyBlock, TheBundlesGoOutAndTheCycleEnds) {
    const KeyBlockCase& c = GetParam();
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1, kSlotSize, kSlotCount, /*keyPending=*/true);
    if (c.readableSettings) {
        // Sealed with key material that is gone by the time the host runs.
        TestSupport::ScopedKeyMaterial sealing;
        ASSERT_TRUE(TestSupport::WriteSettingsBeside(
            installation.LogPath(),
            TestSupport::CompleteSettings(TestSupport::TestRsaKey::Shared(1024).PublicKeyInfo())));
    }
    TestSupport::ScopedEnv noMaterial("ZODEZAZO_KEY_MATERIAL",
                                      (std::filesystem::path(installation.Root()) / "no-such-file").string());
    // Key material that did not seal "set.xml" (whose bytes are not a sealed
    // document in that case anyway).
    std::unique_ptr<TestSupport::ScopedKeyMaterial> material;
    if (c.keyMaterial) material = std::make_unique<TestSupport::ScopedKeyMaterial>();
    const Written written = FillLog(installation, 3);
    ASSERT_NE(installation.Snapshot().header.statusFlags & Tracking::StatusKeyPending, 0u);

    TestSupport::DebugCapture debug;
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    const TestSupport::CycleRecord record = RunCycle(host);
    ExpectCycleEnded(record, host);
    EXPECT_EQ(record.received, written.bundles);
    EXPECT_EQ(record.bytesLeft, static_cast<LONG>(written.bundles.size()) * kSlotSize);
    EXPECT_TRUE(installation.PendingInFile().empty());
    EXPECT_NE(installation.Snapshot().header.statusFlags & Tracking::StatusKeyPending, 0u);
    EXPECT_NE(debug.Text().find("key block"), std::string::npos) << debug.Text();
    EXPECT_EQ(host.Terminate(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(ControllerEnding, UnbuildableKeyBlock, ::testing::ValuesIn(kKeyBlockCases),
                         [](const ::testing::TestParamInfo<KeyBlockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ControllerTest
