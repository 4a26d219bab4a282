// Files that are not what the component expects (a folder where a file
// should be, a base folder that names a device) give every call of the cycle
// its documented failure value at once, keep the bundles where they are, and
// leave the host able to finish.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"

namespace ControllerTest {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kSlotSize = 512;

struct BadFileCase {
    const char* name;
    // Puts the bad file in place over an installation with three bundles.
    std::function<void(const Installation&)> make;
    // Whether the cycle still delivers the bundles (the bad file is one the
    // cycle can do without), else it ends with them all still pending.
    bool delivers;
};

// A folder at path, with something inside so that nothing removes it by
// accident.
void FolderAt(const std::string& path) {
    fs::remove(path);
    fs::create_directories(fs::path(path) / "inside");
}

const BadFileCase kBadFiles[] = {
    {"LogIsAFolder", [](const Installation& i) { FolderAt(i.LogPath()); }, false},
    {"SettingsIsAFolder", [](const Installation& i) { FolderAt(JoinPath({i.LogFolder(), "set.xml"})); }, true},
    {"FeatureFileIsAFolder", [](const Installation& i) { FolderAt(i.FeatureFilePath()); }, true},
    {"OptionsFileIsAFolder", [](const Installation& i) { FolderAt(i.OptionsFilePath()); }, true},
};

class BadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFile, GivesBoundedResultsAndLosesNothing) {
    const BadFileCase& c = GetParam();
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1, kSlotSize, 16);
    std::map<uint32_t, Bytes> written;
    for (uint32_t i = 1; i <= 3; ++i) written[installation.AddBundle(Payload(i, 100))] = Payload(i, 100);
    c.make(installation);

    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    TestSupport::CycleScript script;
    const TestSupport::CycleRecord record = TestSupport::RunUploadCycle(*host.Object(), LinkedHostCalls(), script);
    EXPECT_EQ(record.bytesLeftResult, S_OK);
    if (c.delivers) {
        EXPECT_EQ(record.last, E_UPLOAD_NOTHING_LEFT);
        EXPECT_EQ(record.received, written);
        EXPECT_EQ(host.BytesLeft(), 0);
    } else {
        // Nothing to count, and the host hears so at once.
        EXPECT_EQ(record.bytesLeft, 0);
        EXPECT_TRUE(record.received.empty());
        EXPECT_EQ(host.GetChunk(65536).hr, E_FAIL);
        EXPECT_EQ(host.Result(std::string("1,2,3"), 0), E_UPLOAD_NOTHING_LEFT);
    }
    EXPECT_EQ(host.Terminate(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(ControllerBadFiles, BadFile, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

// A base folder that names a device: on Windows such a name is the device
// wherever it stands in a path, and the component must neither open nor wait
// on it. Nothing is found there, and the cycle ends at once.
class DeviceNamedBaseFolder : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceNamedBaseFolder, FindsNothingAndEndsTheCycle) {
    TestSupport::TempDir dir;
    const std::string base = JoinPath({dir.path().string(), GetParam()}) + Platform::kPathSeparator;
    Host host;
    ASSERT_EQ(host.Initialize(base), S_OK);
    EXPECT_EQ(host.BytesLeft(), 0);
    EXPECT_EQ(host.GetChunk(65536).hr, E_FAIL);
    EXPECT_EQ(host.Result(std::string("1"), 0), E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(host.Terminate(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(ControllerBadFiles, DeviceNamedBaseFolder, ::testing::Values("NUL", "CON", "COM1", "AUX"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace ControllerTest
