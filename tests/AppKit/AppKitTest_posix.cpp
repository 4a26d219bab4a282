// On Linux the log's lock lives in a file beside the log: something else in
// its place is no lock at all, which the kit tells from a busy one.
#include <gtest/gtest.h>

#include <filesystem>

#include "LogWriter/LogWriter.h"
#include "TestSupport.h"
#include "zodezazo_app.h"

namespace {

namespace fs = std::filesystem;

TEST(AppKitLockFile, AFolderInPlaceOfTheLockFileIsAnInputOutputErrorAndChangesNothing) {
    TestSupport::TempDir dir;
    const fs::path ek = dir.path() / "components" / "ek";
    fs::create_directories(ek);
    const std::string logPath = (ek / "events_v1.log").string();
    ASSERT_TRUE(Tracking::CreateLogFile(logPath.c_str(), Tracking::GuidMode::Vek1, {}));
    fs::remove(logPath + ".lock");
    fs::create_directory(logPath + ".lock");
    const std::vector<unsigned char> before = TestSupport::ReadFileBytes(logPath);

    zodezazo_log* log = nullptr;
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_open(dir.path().string().c_str(), &log));
    uint32_t number = 0;
    EXPECT_EQ(ZODEZAZO_E_IO, zodezazo_log_add_bundle(log, "abc", 3, nullptr, &number));
    uint32_t flags = 0;
    EXPECT_EQ(ZODEZAZO_E_IO, zodezazo_log_read_status(log, &flags));
    EXPECT_EQ(ZODEZAZO_E_IO, zodezazo_log_clear_status(log, ZODEZAZO_STATUS_SUSPEND));
    EXPECT_EQ(ZODEZAZO_OK, zodezazo_log_close(log));
    EXPECT_EQ(before, TestSupport::ReadFileBytes(logPath));
    EXPECT_TRUE(fs::is_directory(logPath + ".lock"));
}

}  // namespace
