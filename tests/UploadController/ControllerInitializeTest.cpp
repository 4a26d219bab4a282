// Initialize, BytesLeftToUpload and Terminate as the host calls them: which
// log the base folder in reserved leads to, in which GUID mode, and what is
// counted there.
#include <gtest/gtest.h>

#include <string>

#include "ControllerTestSupport.h"
#include "Platform/FileSystem.h"
#include "Platform/TextConversion.h"
#include "TestSupport.h"

namespace ControllerTest {
namespace {

using ControllerTest::PrintTo;

using TestSupport::TempDir;

const std::string kSep(1, Platform::kPathSeparator);

// Slot size 1024: the mode-1 log holds 2 bundles, the mode-0 log 3, so the
// count tells which one the controller found.
constexpr LONG kBytesInModeOneLog = 2 * 1024;
constexpr LONG kBytesInModeZeroLog = 3 * 1024;

void CreateBothLogs(const Installation& installation) {
    installation.CreateLog(Tracking::GuidMode::Vek1);
    installation.AddBundle(Payload(1, 40), Tracking::GuidMode::Vek1);
    installation.AddBundle(Payload(2, 40), Tracking::GuidMode::Vek1);
    installation.CreateLog(Tracking::GuidMode::Vek0);
    for (uint32_t i = 0; i < 3; ++i) installation.AddBundle(Payload(10 + i, 40), Tracking::GuidMode::Vek0);
}

TEST(ControllerInitialize, NullBstrInReservedKeepsTheObjectWithoutALog) {
    Installation installation;
    CreateBothLogs(installation);
    // A relative log path would find the log from here: none must be used.
    ScopedCurrentDirectory cwd(installation.Base());
    Host host;
    EXPECT_EQ(host.InitializeNullReserved(), S_OK);
    EXPECT_EQ(host.BytesLeft(), 0);
    Chunk chunk = host.GetChunk(65536);
    EXPECT_EQ(chunk.hr, E_FAIL);
}

TEST(ControllerInitialize, NullReservedPointerIsAcceptedAndChangesNothing) {
    Installation installation;
    CreateBothLogs(installation);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    EXPECT_EQ(host.Object()->Initialize(1, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeOneLog);
}

TEST(ControllerInitialize, EmptyBaseFolderMeansTheCurrentDirectory) {
    Installation installation;
    CreateBothLogs(installation);
    ScopedCurrentDirectory cwd(installation.Base());
    Host host;
    ASSERT_EQ(host.Initialize(""), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeOneLog);
}

// The last component of reserved counts as a file name and is dropped.
struct BaseFolderCase {
    const char* name;
    const char* fileName;  // after the installation's folder "app" and a separator; null: neither
    bool parent;           // the base folder is the one above "app"
};

class ReservedBaseFolder : public ::testing::TestWithParam<BaseFolderCase> {};

TEST_P(ReservedBaseFolder, FindsTheLogBelowTheBaseFolder) {
    const BaseFolderCase& c = GetParam();
    Installation installation;
    CreateBothLogs(installation);  // 2 bundles below app
    // 5 bundles below the folder above app
    const std::string parentLog = JoinPath({installation.Root(), "components", "ek", "events_v1.log"});
    Installation::CreateLogAt(parentLog, Tracking::GuidMode::Vek1, 1024, 64, false);
    for (uint32_t i = 0; i < 5; ++i) Installation::AddBundleAt(parentLog, Payload(i, 10), Tracking::GuidMode::Vek1);

    std::string reserved = installation.Base();
    if (c.fileName == nullptr)
        reserved.pop_back();  // "app" without its separator
    else
        reserved += c.fileName;
    Host host;
    ASSERT_EQ(host.Initialize(reserved), S_OK);
    EXPECT_EQ(host.BytesLeft(), c.parent ? 5 * 1024 : kBytesInModeOneLog);
}

INSTANTIATE_TEST_SUITE_P(
    ControllerInitialize, ReservedBaseFolder,
    ::testing::Values(BaseFolderCase{"TrailingSeparator", "", false},
                      BaseFolderCase{"ProgramFile", "prog.exe", false},
                      BaseFolderCase{"AnyFile", "anything.dat", false},
                      BaseFolderCase{"FileWithoutExtension", "prog", false},
                      BaseFolderCase{"NoTrailingSeparator", nullptr, true}),
    [](const ::testing::TestParamInfo<BaseFolderCase>& info) { return std::string(info.param.name); });

TEST(ControllerInitialize, PathArgumentHasNoEffect) {
    Installation installation;
    CreateBothLogs(installation);
    Installation other;
    other.CreateLog(Tracking::GuidMode::Vek1);
    for (uint32_t i = 0; i < 7; ++i) other.AddBundle(Payload(i, 10), Tracking::GuidMode::Vek1);

    Host host;
    ASSERT_EQ(host.Initialize(installation.Base(), other.Base()), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeOneLog);
}

// The feature file chooses the GUID mode and with it the log's name and the
// frame form.
using Tracking::GuidMode;

struct GuidModeCase {
    const char* name;
    const char* featureFile;  // null: no feature file
    GuidMode mode;
};

class FeatureFileGuidMode : public ::testing::TestWithParam<GuidModeCase> {};

TEST_P(FeatureFileGuidMode, ChoosesLogAndFrames) {
    const GuidModeCase& c = GetParam();
    Installation installation;
    CreateBothLogs(installation);
    if (c.featureFile != nullptr) installation.WriteFeatureFile(c.featureFile);

    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    EXPECT_EQ(host.BytesLeft(), c.mode == GuidMode::Vek1 ? kBytesInModeOneLog : kBytesInModeZeroLog);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);
    ASSERT_GE(chunk.bytes.size(), 4u);
    EXPECT_EQ(std::string(chunk.bytes.begin(), chunk.bytes.begin() + 4), c.mode == GuidMode::Vek1 ? "VEK1" : "VEK0");
    std::vector<ParsedFrame> frames;
    EXPECT_TRUE(ParseFrames(chunk.bytes, c.mode, frames));
    EXPECT_EQ(frames.size(), c.mode == GuidMode::Vek1 ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    ControllerInitialize, FeatureFileGuidMode,
    ::testing::Values(GuidModeCase{"Absent", nullptr, GuidMode::Vek1},
                      GuidModeCase{"Zero", "[TrackingGUID]\nGUIDON=0\n", GuidMode::Vek0},
                      GuidModeCase{"Empty", "[TrackingGUID]\nGUIDON=\n", GuidMode::Vek0},
                      GuidModeCase{"OneXyz", "[TrackingGUID]\nGUIDON=1xyz\n", GuidMode::Vek1},
                      GuidModeCase{"One", "[TrackingGUID]\nGUIDON=1\n", GuidMode::Vek1},
                      GuidModeCase{"SpacesStripped", "[TrackingGUID]\nGUIDON =  1  \n", GuidMode::Vek1},
                      GuidModeCase{"LeadingZero", "[TrackingGUID]\nGUIDON=01\n", GuidMode::Vek0},
                      GuidModeCase{"Yes", "[TrackingGUID]\nGUIDON=yes\n", GuidMode::Vek0},
                      GuidModeCase{"KeyAbsent", "[TrackingGUID]\nOther=0\n", GuidMode::Vek1},
                      GuidModeCase{"OtherSection", "[Tracking]\nGUIDON=0\n", GuidMode::Vek1}),
    [](const ::testing::TestParamInfo<GuidModeCase>& info) { return std::string(info.param.name); });

TEST(ControllerInitialize, EachCallComputesThePathsAfresh) {
    Installation first;
    CreateBothLogs(first);
    Installation second;
    second.CreateLog(Tracking::GuidMode::Vek1);
    for (uint32_t i = 0; i < 4; ++i) second.AddBundle(Payload(i, 10), Tracking::GuidMode::Vek1);

    Host host;
    ASSERT_EQ(host.Initialize(first.Base()), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeOneLog);
    ASSERT_EQ(host.Initialize(second.Base()), S_OK);
    EXPECT_EQ(host.BytesLeft(), 4 * 1024);
    // A null BSTR changes nothing.
    ASSERT_EQ(host.InitializeNullReserved(), S_OK);
    EXPECT_EQ(host.BytesLeft(), 4 * 1024);
    // The feature file is read again by each call.
    first.WriteFeatureFile("[TrackingGUID]\nGUIDON=0\n");
    ASSERT_EQ(host.Initialize(first.Base()), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeZeroLog);
}

// The feature file's path is the longer of the two below the base folder:
// the longest base folder that leaves it 259 bytes still works, one byte more
// is refused as a whole, even after a usable folder.
const std::string kFeatureRelative =
    JoinPath({"components", "PlacementConfiguration", "NFDFeature.dat"});

std::string BaseFolderOfLength(const TempDir& dir, std::size_t length) {
    std::string base = dir.path().string() + kSep;
    EXPECT_LT(base.size() + 2, length);
    base += std::string(length - base.size() - 1, 'd');
    base += kSep;
    EXPECT_EQ(base.size(), length);
    return base;
}

struct LongFolderCase {
    const char* name;
    std::size_t featurePathLength;  // that the base folder would give
    bool accepted;
};

class LongBaseFolder : public ::testing::TestWithParam<LongFolderCase> {};

TEST_P(LongBaseFolder, IsUsedOnlyWhenBothPathsFit) {
    const LongFolderCase& c = GetParam();
    TempDir dir;
    TestSupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
    const std::string base = BaseFolderOfLength(dir, c.featurePathLength - kFeatureRelative.size());
    // A log where the folder leaves room for one: it must not be used when
    // the folder is refused.
    const std::string logPath = JoinPath({base, "components", "ek", "events_v1.log"});
    if (logPath.size() < Platform::kMaxPath) {
        Installation::CreateLogAt(logPath, Tracking::GuidMode::Vek1, 1024, 64, false);
        Installation::AddBundleAt(logPath, Payload(1, 10), Tracking::GuidMode::Vek1);
    }

    Installation usable;
    CreateBothLogs(usable);
    Host host;
    ASSERT_EQ(host.Initialize(usable.Base()), S_OK);
    ASSERT_EQ(host.BytesLeft(), kBytesInModeOneLog);

    ASSERT_EQ(host.Initialize(base + "prog.exe"), S_OK);
    if (c.accepted) {
        EXPECT_EQ(host.BytesLeft(), 1024);
        EXPECT_EQ(host.GetChunk(65536).hr, S_OK);
    } else {
        EXPECT_EQ(host.BytesLeft(), 0);
        Chunk chunk = host.GetChunk(65536);
        EXPECT_EQ(chunk.hr, E_FAIL);
        EXPECT_FALSE(chunk.hasContent);
        // Nothing was handed out from either log.
        EXPECT_EQ(usable.PendingInFile(Tracking::GuidMode::Vek1).size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(ControllerInitialize, LongBaseFolder,
                         ::testing::Values(LongFolderCase{"FeaturePathOf259", 259, true},
                                           LongFolderCase{"FeaturePathOf260", 260, false},
                                           LongFolderCase{"FeaturePathOf300", 300, false}),
                         [](const ::testing::TestParamInfo<LongFolderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ControllerInitialize, HugeReservedIsRefused) {
    Installation installation;
    CreateBothLogs(installation);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    std::string huge = installation.Base();
    for (int i = 0; i < 400; ++i) huge += "abcdefghij" + kSep;
    ASSERT_EQ(host.Initialize(huge + "prog.exe"), S_OK);
    EXPECT_EQ(host.BytesLeft(), 0);
}

// A base folder that the ANSI code page cannot spell is refused with a trace
// line, and the folder of an earlier Initialize is no longer used; one that
// it can spell is used, whatever its characters. Which characters a code page
// has is the platform's to say (UTF-8 on Linux has all but lone surrogates,
// 1252 under Wine no Cyrillic): the cases ask it, except that no code page
// spells a lone surrogate.
struct ForeignFolderCase {
    const char* name;
    std::u16string folder;
    bool spellableNowhere;
};

class ForeignBaseFolder : public ::testing::TestWithParam<ForeignFolderCase> {};

const char kUnrepresentableTrace[] =
    "##### ZODezazo::CController::Initialize(): the base folder cannot be represented in the ANSI code page; "
    "nothing is read\n\r\n";

TEST_P(ForeignBaseFolder, IsUsedWhenTheCodePageSpellsItAndOtherwiseRefusedWithATrace) {
    const ForeignFolderCase& c = GetParam();
    Installation installation;
    CreateBothLogs(installation);
    std::u16string reserved;
    for (char ch : installation.Root()) reserved += static_cast<char16_t>(static_cast<unsigned char>(ch));
    reserved += static_cast<char16_t>(Platform::kPathSeparator);
    reserved += c.folder;
    reserved += static_cast<char16_t>(Platform::kPathSeparator);

    char spelt[Platform::kMaxPath];
    const Platform::ExactNarrowing verdict = Platform::BstrToAnsiExact(
        reinterpret_cast<const OLECHAR*>(c.folder.data()), static_cast<uint32_t>(c.folder.size()), spelt,
        sizeof spelt);
    if (c.spellableNowhere) {
        ASSERT_EQ(verdict, Platform::ExactNarrowing::NotRepresentable);
    }
    ASSERT_NE(verdict, Platform::ExactNarrowing::DoesNotFit);
    const bool spellable = verdict == Platform::ExactNarrowing::Converted;
    if (spellable) {
        const std::string log = JoinPath({installation.Root(), spelt, "components", "ek", "events_v1.log"});
        Installation::CreateLogAt(log, Tracking::GuidMode::Vek1, 1024, 64, false);
        for (uint32_t i = 0; i < 5; ++i) Installation::AddBundleAt(log, Payload(i, 10), Tracking::GuidMode::Vek1);
    }

    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    ASSERT_EQ(host.BytesLeft(), kBytesInModeOneLog);
    TestSupport::DebugCapture capture;
    ASSERT_EQ(host.InitializeUtf16(reserved), S_OK);
    const std::string initializeTrace = host.TraceLine("Initialize");
    if (spellable) {
        EXPECT_EQ(capture.Text(), initializeTrace);
        EXPECT_EQ(host.BytesLeft(), 5 * 1024);
    } else {
        EXPECT_EQ(capture.Text(), initializeTrace + kUnrepresentableTrace);
        EXPECT_EQ(host.BytesLeft(), 0);
        EXPECT_EQ(host.GetChunk(65536).hr, E_FAIL);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ControllerInitialize, ForeignBaseFolder,
    ::testing::Values(ForeignFolderCase{"Accented", u"Donn\u00E9es", false},
                      ForeignFolderCase{"Cyrillic", u"\u0414\u0430\u043D\u043D\u044B\u0435", false},
                      ForeignFolderCase{"OutsideTheBasicPlane", u"\U0001F600", false},
                      ForeignFolderCase{"LoneHighSurrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", true},
                      ForeignFolderCase{"LoneLowSurrogate", std::u16string(1, char16_t(0xDC00)), true},
                      ForeignFolderCase{"HighSurrogateAtTheEnd", std::u16string(u"z") + char16_t(0xDBFF), true}),
    [](const ::testing::TestParamInfo<ForeignFolderCase>& info) { return std::string(info.param.name); });

// Slot size times pending items, the key block counting as one item.
struct BytesLeftCase {
    const char* name;
    uint16_t slotSize;
    uint32_t bundles;
    bool keyPending;
    LONG expected;
    // "set.xml" is sealed with a public key, so that the key block can be
    // built and counts; else it is empty and the key block cannot be built.
    bool sealedSettings = true;
};

class BytesLeftCount : public ::testing::TestWithParam<BytesLeftCase> {};

TEST_P(BytesLeftCount, CountsWholeSlots) {
    const BytesLeftCase& c = GetParam();
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1, c.slotSize, 32, c.keyPending);
    if (c.sealedSettings) installation.WriteSealedSettings();
    for (uint32_t i = 0; i < c.bundles; ++i) installation.AddBundle(Payload(i, 16), Tracking::GuidMode::Vek1);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    EXPECT_EQ(host.BytesLeft(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(ControllerBytesLeft, BytesLeftCount,
                         ::testing::Values(BytesLeftCase{"ThreeBundles", 1024, 3, false, 3072},
                                           BytesLeftCase{"ThreeBundlesAndKeyBlock", 1024, 3, true, 4096},
                                           BytesLeftCase{"KeyBlockOnly", 1024, 0, true, 1024},
                                           BytesLeftCase{"KeyBlockThatCannotBeBuilt", 1024, 3, true, 3072, false},
                                           BytesLeftCase{"OnlyAKeyBlockThatCannotBeBuilt", 1024, 0, true, 0, false},
                                           BytesLeftCase{"Nothing", 1024, 0, false, 0},
                                           BytesLeftCase{"SmallSlots", 256, 5, false, 1280},
                                           BytesLeftCase{"LargestSlots", 65535, 2, false, 131070}),
                         [](const ::testing::TestParamInfo<BytesLeftCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ControllerBytesLeft, NullPointerIsAccepted) {
    Installation installation;
    CreateBothLogs(installation);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    EXPECT_EQ(host.Object()->BytesLeftToUpload(nullptr), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeOneLog);
}

TEST(ControllerBytesLeft, WithoutInitializeIsZero) {
    Host host;
    EXPECT_EQ(host.BytesLeft(), 0);
}

TEST(ControllerTerminate, LeavesTheObjectUsable) {
    Installation installation;
    CreateBothLogs(installation);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    EXPECT_EQ(host.Terminate(), S_OK);
    EXPECT_EQ(host.BytesLeft(), kBytesInModeOneLog);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);
    EXPECT_EQ(host.Result(chunk.tag, 0, "OK"), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(host.Terminate(), S_OK);
}

}  // namespace
}  // namespace ControllerTest
