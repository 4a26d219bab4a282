// Paths and files on Windows: the C runtime's splitter and builder with "\",
// full paths with a drive, file status and identity, shrinking a file, and
// the module's own path.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "../Platform/FileErrorCases.h"
#include "Platform/FileSystem.h"
#include "Platform/UniqueStream.h"
#include "TestSupport.h"

using namespace Platform;
using TestSupport::TempDir;

namespace {

// A path and the parts expected from it. The drive keeps its colon, the directory its last
// separator and the extension its dot, so the four parts joined in order give the path again.
struct SplitCase {
    const char* path;
    const char* drive;
    const char* directory;
    const char* fileName;
    const char* extension;
};

// Only the last dot of the last component starts an extension: "archive.tar.gz" gives
// "archive.tar" and ".gz", while the dot in "dotted.dir" stays in the directory. A network path
// has no drive letter, so its server and share go into the directory.
const SplitCase kSplitCases[] = {
    {"C:\\Data\\components\\ek\\events_v1.log", "C:", "\\Data\\components\\ek\\", "events_v1", ".log"},
    {"events.log", "", "", "events", ".log"},
    {"C:\\Data\\", "C:", "\\Data\\", "", ""},
    {"C:name.ext", "C:", "", "name", ".ext"},
    {"C:\\dotted.dir\\name", "C:", "\\dotted.dir\\", "name", ""},
    {"C:\\a\\archive.tar.gz", "C:", "\\a\\", "archive.tar", ".gz"},
    {"\\\\server\\share\\f.txt", "", "\\\\server\\share\\", "f", ".txt"},
    {"D:/mixed\\separators/f.txt", "D:", "/mixed\\separators/", "f", ".txt"},
    {"", "", "", "", ""},
};

class SplitPathWin : public testing::TestWithParam<SplitCase> {};

// Changes ASCII letters only and leaves all other bytes alone, whatever the locale.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

TEST_P(SplitPathWin, GivesTheRuntimesFourParts) {
    const SplitCase& c = GetParam();
    // SplitPath is given no sizes, so each buffer has the full kMaxPath characters that a part may
    // take.
    char drive[kMaxPath], directory[kMaxPath], fileName[kMaxPath], extension[kMaxPath];
    SplitPath(c.path, drive, directory, fileName, extension);
    EXPECT_STREQ(c.drive, drive);
    EXPECT_STREQ(c.directory, directory);
    EXPECT_STREQ(c.fileName, fileName);
    EXPECT_STREQ(c.extension, extension);

    // Built again from its parts, the path comes back unchanged.
    char rebuilt[kMaxPath];
    // The parts already carry their colon, separator and dot, so MakePath must not add second
    // ones. The empty case must succeed too, with an empty result.
    ASSERT_TRUE(MakePath(rebuilt, sizeof(rebuilt), drive, directory, fileName, extension));
    EXPECT_STREQ(c.path, rebuilt);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitPathWin, testing::ValuesIn(kSplitCases));

TEST(SplitPathWinLimits, OutputsAreOptionalAndLongPartsAreCut) {
    char fileName[kMaxPath];
    // A null output means that the caller doesn't want that part; the others are still filled.
    SplitPath("C:\\Data\\events.log", nullptr, nullptr, fileName, nullptr);
    EXPECT_STREQ("events", fileName);

    const std::string longName(400, 'n');
    // The directory has 302 characters and the name 400. Each is limited separately to kMaxPath -
    // 1 characters plus the NUL, and a cut in one part must not disturb the drive or the
    // extension.
    const std::string longDir = "\\" + std::string(300, 'd') + "\\";
    const std::string path = "C:" + longDir + longName + ".log";
    char drive[kMaxPath], directory[kMaxPath], extension[kMaxPath];
    SplitPath(path.c_str(), drive, directory, fileName, extension);
    EXPECT_STREQ("C:", drive);
    EXPECT_EQ(longDir.substr(0, kMaxPath - 1), directory);
    EXPECT_EQ(longName.substr(0, kMaxPath - 1), fileName);
    EXPECT_STREQ(".log", extension);

    // The buffers still hold the parts of the previous path, so empty strings here show that a
    // null path clears them.
    SplitPath(nullptr, drive, directory, fileName, extension);
    EXPECT_STREQ("", drive);
    EXPECT_STREQ("", fileName);
}

TEST(MakePathWin, AddsTheSeparatorAndTheDotWhereMissing) {
    // A drive without its colon gets one, and a forward slash at the end of the directory counts
    // as a separator, so "/Data/" gets no backslash. Null parts add nothing, yet the directory
    // "ek" still ends up as "ek\".
    struct Case {
        const char* drive;
        const char* directory;
        const char* fileName;
        const char* extension;
        const char* expected;
    } cases[] = {
        {"C:", "\\Data\\ek", "set", "xml", "C:\\Data\\ek\\set.xml"},
        {"C:", "\\Data\\ek\\", "set", ".xml", "C:\\Data\\ek\\set.xml"},
        {"C", "/Data/", "set", ".xml", "C:/Data/set.xml"},
        {"", "", "events", "", "events"},
        {nullptr, "ek", nullptr, nullptr, "ek\\"},
    };
    for (const Case& c : cases) {
        char out[kMaxPath];
        ASSERT_TRUE(MakePath(out, sizeof(out), c.drive, c.directory, c.fileName, c.extension)) << c.expected;
        EXPECT_STREQ(c.expected, out);
    }
}

TEST(MakePathWin, RefusesAResultThatDoesNotFitAndLeavesAnEmptyString) {
    const char* expected = "C:\\Data\\set.xml";  // 15 characters
    char out[32];
    // 15 characters and the NUL fill exactly 16 bytes, the smallest size that succeeds; 15 bytes
    // are one too few.
    EXPECT_TRUE(MakePath(out, 16, "C:", "\\Data", "set", "xml"));
    EXPECT_STREQ(expected, out);
    // Overwrites the earlier result, so the empty string checked below can only come from the
    // failing call.
    std::memset(out, 'x', sizeof(out));
    EXPECT_FALSE(MakePath(out, 15, "C:", "\\Data", "set", "xml"));
    EXPECT_STREQ("", out);
    // With size 0 there is no room even for a NUL, so only the return value is checked.
    EXPECT_FALSE(MakePath(out, 0, "C:", "\\Data", "set", "xml"));
}

TEST(GetFullPathWin, GivesAnAbsolutePathWithDriveAndBackslashes) {
    char full[kMaxPath];
    // A relative path is resolved against the current directory, and "sub\.." cancels out by text
    // alone, so no folder named sub has to exist.
    ASSERT_TRUE(GetFullPath("sub\\..\\events.log", full, sizeof(full)));
    const std::string path = full;
    // Guards the reads at index 1 and 2 below.
    ASSERT_GE(path.size(), 3u);
    EXPECT_EQ(':', path[1]);
    EXPECT_EQ('\\', path[2]);
    EXPECT_EQ(std::string::npos, path.find(".."));
    // "\events.log" has 11 characters; its leading backslash shows that the name is a whole
    // component.
    EXPECT_EQ("\\events.log", path.substr(path.size() - 11));

    // Forward slashes become backslashes, as the mutex name relies on.
    ASSERT_TRUE(GetFullPath("C:/Data/ek/events.log", full, sizeof(full)));
    EXPECT_STREQ("C:\\Data\\ek\\events.log", full);
}

TEST(GetFullPathWin, FailsWhenTheResultDoesNotFitItsRoom) {
    const char* path = "C:\\Data\\ek\\events.log";  // 21 characters
    char full[kMaxPath];
    // The size counts the NUL: 21 characters need 22 bytes, and 21 bytes must fail with an empty
    // string.
    EXPECT_TRUE(GetFullPath(path, full, 22));
    EXPECT_STREQ(path, full);
    EXPECT_FALSE(GetFullPath(path, full, 21));
    EXPECT_STREQ("", full);
    EXPECT_FALSE(GetFullPath(nullptr, full, sizeof(full)));
}

TEST(GetFileStatusWin, ReportsSizeTimesAndIdentity) {
    TempDir dir;
    const std::string first = dir / "first.bin";
    const std::string second = dir / "second.bin";
    TestSupport::WriteFileBytes(first, std::vector<unsigned char>(123, 0x5A));
    TestSupport::WriteFileText(second, "x");
    // Taken after the files are written, so their times may be slightly earlier. These 2 seconds
    // and the 60 below allow 62 seconds of difference in all.
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) - 2;

    FileStatus status;
    ASSERT_TRUE(GetFileStatus(first.c_str(), status));
    EXPECT_EQ(123u, status.size);
    EXPECT_GE(status.modificationTime, before - 60);
    EXPECT_GE(status.accessTime, before - 60);
    EXPECT_NE(0u, status.inode);

    // The same file through another spelling of its path is the same file;
    // a different file is not.
    FileStatus again, other;
    // Windows normally ignores case in file names, so the upper-case path reaches the same file
    // and must give the same device and inode.
    ASSERT_TRUE(GetFileStatus(Upper(first).c_str(), again));
    ASSERT_TRUE(GetFileStatus(second.c_str(), other));
    EXPECT_EQ(status.device, again.device);
    EXPECT_EQ(status.inode, again.inode);
    // Both files lie in one folder, so the device can't tell them apart and the inode has to.
    EXPECT_NE(status.inode, other.inode);

    EXPECT_FALSE(GetFileStatus((dir / "missing.bin").c_str(), status));
    EXPECT_FALSE(GetFileStatus(nullptr, status));
}

TEST(ShrinkFileWin, CutsOnlyAFileThatIsLonger) {
    TempDir dir;
    std::vector<unsigned char> bytes(100);
    // Neighbouring bytes differ, running from 0 to 99, so a shifted or rewritten prefix would show
    // in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    // A length equal to or above the size succeeds and changes nothing: 1000 leaves the file at
    // 100 bytes instead of extending it.
    struct Case {
        uint64_t length;
        std::size_t expectedSize;
    } cases[] = {{10, 10}, {0, 0}, {100, 100}, {1000, 100}};
    for (const Case& c : cases) {
        // The length is part of the name, so each case starts from a file of its own.
        const std::string path = dir / ("shrink" + std::to_string(c.length) + ".bin");
        TestSupport::WriteFileBytes(path, bytes);
        ASSERT_TRUE(ShrinkFile(path.c_str(), c.length)) << c.length;
        const auto after = TestSupport::ReadFileBytes(path);
        // Must stop the test on a mismatch, because std::equal below walks bytes for as many
        // elements as after holds.
        ASSERT_EQ(c.expectedSize, after.size()) << c.length;
        EXPECT_TRUE(std::equal(after.begin(), after.end(), bytes.begin())) << c.length;
    }
}

TEST(ShrinkFileWin, FailsOnAFileThatCannotBeOpenedForWriting) {
    TempDir dir;
    EXPECT_FALSE(ShrinkFile((dir / "missing.bin").c_str(), 0));

    // Another handle that shares nothing: the application holding the file.
    const std::string path = dir / "locked.bin";
    TestSupport::WriteFileText(path, "0123456789");
    // Share mode 0 makes other attempts to open the file fail until this handle is closed.
    HANDLE locked = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, locked);
    EXPECT_FALSE(ShrinkFile(path.c_str(), 4));
    ::CloseHandle(locked);
    // Read only after the handle is closed, since the lock would block this read as well. All 10
    // bytes show that the refused call cut nothing.
    EXPECT_EQ(10u, TestSupport::ReadFileBytes(path).size());
}

TEST(OpenRegularFileWin, GivesTheOpenedFilesStatusAndRefusesDevicesAndFolders) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    TestSupport::WriteFileText(path, "twelve bytes");
    FileStatus status;
    RegularFile opened;
    ASSERT_TRUE(opened.Open(path.c_str(), RegularFile::Access::Read, &status));
    EXPECT_EQ(status.size, 12u);
    UniqueStream file(opened.ReleaseToStream());
    ASSERT_TRUE(file);
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file.get()), 12u);
    EXPECT_STREQ(text, "twelve bytes");

    for (const std::string& other : {std::string("NUL"), dir.path().string(), dir / "missing.bin"}) {
        SCOPED_TRACE(other);
        status.size = 77;
        RegularFile regular;
        EXPECT_FALSE(regular.Open(other.c_str(), RegularFile::Access::Read, &status));
        EXPECT_EQ(status.size, 77u);
    }
}

// The length of an open file comes in two 32-bit halves: a file past 4 GiB
// (its end set, so that no data is written) must come back whole, opened and
// after its own write.
TEST(OpenRegularFileWin, GivesTheWholeLengthOfAFilePastFourGibibytes) {
    TempDir dir;
    const std::string path = dir / "large.bin";
    const uint64_t length = (uint64_t{5} << 30) + 3;
    {
        const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                          nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(length);
        const bool set = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
        ::CloseHandle(file);
        if (!set) GTEST_SKIP() << "the file system here keeps no file of 5 GiB";
    }
    FileStatus status;
    RegularFile opened;
    ASSERT_TRUE(opened.Open(path.c_str(), RegularFile::Access::Update, &status));
    EXPECT_EQ(status.size, length);
    ASSERT_TRUE(opened.WriteAt(length, "x", 1));
    FileStatus after;
    ASSERT_TRUE(opened.Status(after));
    EXPECT_EQ(after.size, length + 1);
    EXPECT_EQ(after.inode, status.inode);
}

TEST(WriteNewFileWin, ReplacesWhatStandsAtTheName) {
    TempDir dir;
    const std::string path = dir / "copy.bin";
    // Much longer than the new content, so any old bytes left behind the 3 new ones would show.
    TestSupport::WriteFileText(path, std::string(5000, 'x'));
    ASSERT_TRUE(WriteNewFile(path.c_str(), "new", 3));
    EXPECT_EQ(TestSupport::ReadFileText(path), "new");
    // Missing parent folders are not created; the call fails.
    EXPECT_FALSE(WriteNewFile((dir / "no\\such\\copy.bin").c_str(), "new", 3));
}

TEST(RegularFileWin, OpensDiskFilesAndRefusesDevices) {
    TempDir dir;
    const std::string path = dir / "log.bin";
    TestSupport::WriteFileText(path, "0123");
    for (const auto access : {RegularFile::Access::Read, RegularFile::Access::Update}) {
        RegularFile file;
        ASSERT_TRUE(file.Open(path.c_str(), access));
        FileStatus status;
        EXPECT_TRUE(file.Status(status));
        EXPECT_EQ(4u, status.size);
        FileStatus byPath;
        ASSERT_TRUE(GetFileStatus(path.c_str(), byPath));
        EXPECT_EQ(byPath.device, status.device);
        EXPECT_EQ(byPath.inode, status.inode);
    }
    // NUL opens as a device and is refused as one; CON may not even open
    // where the process has no console.
    for (const char* device : {"NUL", "CON"}) {
        for (const auto access : {RegularFile::Access::Read, RegularFile::Access::Update}) {
            RegularFile file;
            const FileResult opened = file.Open(device, access);
            EXPECT_FALSE(opened) << device;
            if (std::string(device) == "NUL") {
                EXPECT_EQ(FileError::NotRegular, opened.Error());
            }
        }
    }
}

TEST(FileErrorWin, EachFailureGivesItsOwnReason) {
    using FileErrorCases::Case;
    using FileErrorCases::Operation;
    std::vector<Case> cases = FileErrorCases::CommonCases();
    const auto file = [](const TempDir& dir) {
        const std::string path = dir / "file.bin";
        TestSupport::WriteFileText(path, "0123");
        return path;
    };
    const auto device = [](const TempDir&) { return std::string("NUL"); };
    for (const Operation operation : {Operation::OpenToRead, Operation::ReadWhole})
        cases.push_back({"a device name", device, operation, FileError::NotRegular});
    // The open file may not be removed from under its reader: the one that
    // would replace it is refused, and the reader reads what it measured.
    cases.push_back({"a file another party would replace while open", file, Operation::ReadMeasured, FileError::Ok,
                     [](const std::string& path) {
                         EXPECT_EQ(FileResult(FileError::AccessDenied), WriteNewFile(path.c_str(), "x", 1));
                     }});
    FileErrorCases::ExpectReasons(cases);
}

TEST(CreateAndRenameWin, NeverReplaceAFileThatIsThere) {
    TempDir dir;
    const std::string from = dir / "new.tmp";
    const std::string to = dir / "log.bin";
    RegularFile file;
    ASSERT_TRUE(file.CreateNew(from.c_str()));
    EXPECT_TRUE(file.WriteAt(0, "new", 3));
    // Closed first, so that the second CreateNew fails because the name exists and no handle of
    // this test stands in the way of the rename.
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.CreateNew(from.c_str()));
    TestSupport::WriteFileText(to, "old");
    EXPECT_FALSE(RenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ("old", TestSupport::ReadFileText(to));
    // With the target gone, the same rename succeeds, which also shows that the refused one left
    // the source in place.
    ASSERT_TRUE(::DeleteFileA(to.c_str()));
    EXPECT_TRUE(RenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ("new", TestSupport::ReadFileText(to));
}

TEST(GetOwnModulePathWin, NamesTheProgramThatHoldsTheCode) {
    char path[kMaxPath];
    ASSERT_TRUE(GetOwnModulePath(path, sizeof(path)));
    const std::string text = Upper(path);
    // Upper case on both sides, since the path may be reported in a different case. The leading
    // backslash makes the whole file name match, not just its end.
    const std::string name = "\\TEST_WINDOWS_PLATFORM.EXE";
    ASSERT_GE(text.size(), name.size());
    EXPECT_EQ(name, text.substr(text.size() - name.size()));
    FileStatus status;
    EXPECT_TRUE(GetFileStatus(path, status));

    // A buffer too small for the path is refused rather than cut.
    char small[8];
    // The file name alone is longer than 8 bytes, so this fails wherever the program is placed.
    EXPECT_FALSE(GetOwnModulePath(small, sizeof(small)));
    EXPECT_STREQ("", small);
}
