// What the Linux INI reader adds to the system's rules: it reads only regular
// files, never waiting on a FIFO nor reading a device, and within its bounds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/IniFile.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path, const char* key = "GUIDON", uint32_t capacity = 10) {
    std::string out(capacity, '#');
    const uint32_t copied = Platform::ReadIniString(path.c_str(), "TrackingGUID", key, "1", out.data(), capacity);
    out.resize(copied);
    return out;
}

TEST(PlatformIniFilePosix, AFifoGivesTheDefaultWithoutWaiting) {
    TestSupport::TempDir dir;
    const std::string path = dir / "NFDFeature.dat";
    std::string value = "unset";
    EXPECT_TRUE(TestSupport::ReturnsWithoutWaitingOnFifo(path, [&] { value = Read(path); }));
    EXPECT_EQ("1", value);
}

TEST(PlatformIniFilePosix, WhatIsNoRegularFileGivesTheDefault) {
    TestSupport::TempDir dir;
    int n = 0;
    for (const TestSupport::NotARegularFile& kind : TestSupport::NotRegularFiles()) {
        SCOPED_TRACE(kind.name);
        const fs::path path = dir.path() / ("file" + std::to_string(n++));
        kind.make(path);
        EXPECT_EQ("1", Read(path.string()));
    }
    // A link to a regular file is read like the file.
    TestSupport::WriteFileText(dir.path() / "real.dat", "[TrackingGUID]\nGUIDON=0\n");
    fs::create_symlink(dir.path() / "real.dat", dir.path() / "link.dat");
    EXPECT_EQ("0", Read(dir / "link.dat"));
}

TEST(PlatformIniFilePosix, ALongLineCountsUpToTheLineBoundAndTheNextLineIsRead) {
    TestSupport::TempDir dir;
    const std::string path = dir / "long.dat";
    const std::string longValue(Platform::kIniLineLimit + 5000, 'v');
    TestSupport::WriteFileText(path, "[TrackingGUID]\nLong=" + longValue + "\nGUIDON=0\n");
    const uint32_t room = Platform::kIniLineLimit + 10000;
    const std::string cut = Read(path, "Long", room);
    EXPECT_EQ(std::string(Platform::kIniLineLimit - std::string("Long=").size(), 'v'), cut);
    EXPECT_EQ("0", Read(path)) << "the rest of the long line is passed over, not taken as lines";
}

}  // namespace
