// The settings document is read only when it is a regular file: a FIFO at its
// name is never waited on (the reader runs under the log lock, so a wait
// would stop the application too), and a folder or a device reads as an
// unreadable document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Settings/Settings.h"
#include "SettingsFixture.h"

using namespace Tracking;
using TestSupport::ScopedKeyMaterial;
using TestSupport::TempDir;

namespace {

namespace fs = std::filesystem;

// Asks for everything the key block needs, with outputs preset to values no
// document holds; true when the verdict is false and nothing changed.
bool RefusedWithOutputsUnchanged(const std::string& logPath) {
    SettingsValues values;
    values.userId = 0x1111111111111111ull;
    values.logSizeMax = 55;
    values.userSecret[0] = 0xA1;
    values.tkSecretGen = -99;
    const bool verdict = ReadSettings(logPath.c_str(),
                                      kSettingsUserIdAndBundleSize | kSettingsLogSizeMax | kSettingsUserSecret |
                                          kSettingsTKSecretGen,
                                      values);
    return !verdict && values.userId == 0x1111111111111111ull && values.logSizeMax == 55 &&
           values.userSecret[0] == 0xA1 && values.tkSecretGen == -99;
}

TEST(SettingsFiles, AFifoAtTheNameIsRefusedWithoutWaiting) {
    TempDir dir;
    ScopedKeyMaterial material;
    const std::string logPath = dir / "events_v1.log";
    bool refused = false;
    EXPECT_TRUE(TestSupport::ReturnsWithoutWaitingOnFifo(dir / "set.xml",
                                                         [&] { refused = RefusedWithOutputsUnchanged(logPath); }));
    EXPECT_TRUE(refused);
}

TEST(SettingsFiles, AFolderOrADeviceAtTheNameIsRefused) {
    for (const TestSupport::NotARegularFile& kind : TestSupport::NotRegularFiles()) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        ScopedKeyMaterial material;
        kind.make(dir.path() / "set.xml");
        EXPECT_TRUE(RefusedWithOutputsUnchanged(dir / "events_v1.log"));
    }
    // The same document as a regular file behind a link reads.
    TempDir dir;
    ScopedKeyMaterial material;
    fs::create_directory(dir.path() / "elsewhere");
    const std::string real = dir / "elsewhere/events_v1.log";
    ASSERT_TRUE(TestSupport::WriteSettingsBeside(real, TestSupport::CompleteSettings({0x30, 0x00})));
    fs::create_symlink(dir.path() / "elsewhere/set.xml", dir.path() / "set.xml");
    SettingsValues values;
    EXPECT_TRUE(ReadSettings((dir / "events_v1.log").c_str(), kSettingsUserIdAndBundleSize | kSettingsLogSizeMax,
                             values));
}

}  // namespace
