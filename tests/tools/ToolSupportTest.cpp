// What every command shares for files: whole-file reads that say why they
// failed, and writes that replace a file whole and never follow a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

namespace fs = std::filesystem;
using Tools::ToolError;

// The message of the ToolError that call throws, or "" when it throws none.
template <typename Call>
std::string ErrorOf(Call&& call) {
    try {
        call();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "";
}

TEST(ToolReadWholeFile, SaysWhyAFileCannotBeRead) {
    TestSupport::TempDir dir;
    TestSupport::WriteFileText(dir / "file.bin", "0123");
    TestSupport::WriteFileText(dir / "large.bin", "012345678");
    TestSupport::WriteFileText(dir / "empty.bin", "");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        const char* name;
        std::string path;
        std::string message;  // "" when the read succeeds
        bool sizeOnly;        // a failure of the size bound, which a readability check does not make
    } cases[] = {
        {"a file", dir / "file.bin", "", false},
        {"an empty file", dir / "empty.bin", "", false},
        {"a missing file", dir / "missing.bin", "chunk " + (dir / "missing.bin") + " does not exist", false},
        {"a missing folder", dir / "none/file.bin", "does not exist", false},
        {"a folder", dir.path().string(), "is not a file", false},
        {"a FIFO", dir / "fifo", "is not a file", false},
        {"a file above the limit", dir / "large.bin", "has 9 bytes, more than the 8 accepted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes;
        const std::string message = ErrorOf([&] { bytes = Tools::ReadWholeFile(c.path, 8, "chunk"); });
        if (c.message.empty()) {
            EXPECT_EQ("", message);
            EXPECT_EQ(TestSupport::ReadFileBytes(c.path), bytes);
        } else {
            EXPECT_NE(std::string::npos, message.find(c.message)) << message;
        }
        // The readability check gives the same reason from the same open.
        const std::string readable = ErrorOf([&] { Tools::RequireReadableFile(c.path, "chunk"); });
        EXPECT_EQ(c.sizeOnly ? "" : message, readable);
    }
}

TEST(ToolReplaceFile, ReplacesALinkAtTheNameAndLeavesWhatItNames) {
    TestSupport::TempDir dir;
    const std::string target = dir / "target.bin";
    const std::string path = dir / "out.bin";
    TestSupport::WriteFileText(target, "kept");
    fs::create_symlink(target, path);
    Tools::ReplaceFile(path, "secret", 6, true);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ("secret", TestSupport::ReadFileText(path));
    EXPECT_EQ("kept", TestSupport::ReadFileText(target));
    EXPECT_EQ(fs::perms::none, fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all));
    // Nothing but the file itself is left in the folder.
    // A file for everyone to read is written by its owner alone, whatever
    // else the process mask would let through.
    const mode_t mask = ::umask(002);
    Tools::ReplaceFile(dir / "shared.bin", "shared", 6, false);
    ::umask(mask);
    EXPECT_EQ(fs::perms(0644), fs::status(dir / "shared.bin").permissions());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::vector<std::string>({"out.bin", "shared.bin", "target.bin"}), names);
}

TEST(ToolReplaceFile, RemovesTemporariesAKilledRunLeftAndRefusesAFolder) {
    TestSupport::TempDir dir;
    const std::string path = dir / "out.bin";
    TestSupport::WriteFileText(dir / ".out.bin.tmp12345", "stale secret");
    TestSupport::WriteFileText(dir / ".out.bin.tmpx", "not ours");
    Tools::ReplaceFile(path, "new", 3, false);
    EXPECT_EQ("new", TestSupport::ReadFileText(path));
    EXPECT_FALSE(fs::exists(dir / ".out.bin.tmp12345"));
    EXPECT_TRUE(fs::exists(dir / ".out.bin.tmpx"));

    fs::create_directory(dir / "folder");
    EXPECT_NE("", ErrorOf([&] { Tools::ReplaceFile(dir / "folder", "new", 3, false); }));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_NE("", ErrorOf([&] { Tools::ReplaceFile(dir / "none/out.bin", "new", 3, false); }));
}

}  // namespace
