// Paths and file operations of the Linux layer.

#include "Platform/FileSystem.h"
#include "Platform/UniqueFd.h"
#include "Platform/UniqueStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileErrorCases.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Platform::kMaxPath;

// One row: a path and the three parts it must split into. There is no drive column because the
// test wants an empty drive for every row.
struct SplitCase {
    const char* path;
    const char* directory;
    const char* fileName;
    const char* extension;
};

// The directory runs through the last "/", and the extension starts at the last dot after it. So
// "/base/archive.tar.gz" gives "archive.tar" and ".gz", while the dot in "/base/v1.2/file" belongs
// to a folder and gives no extension. In each row the three parts joined together give the path
// back, a quick check for a new row.
TEST(PlatformSplitPath, TableOfPaths) {
    const SplitCase cases[] = {
        {"/base/components/ek/events_v1.log", "/base/components/ek/", "events_v1", ".log"},
        {"events.log", "", "events", ".log"},
        {"/base/folder/", "/base/folder/", "", ""},
        {"/base/v1.2/file", "/base/v1.2/", "file", ""},
        {"/base/archive.tar.gz", "/base/", "archive.tar", ".gz"},
        {"/base/.profile", "/base/", "", ".profile"},
        {"/base/name.", "/base/", "name", "."},
        {"/", "/", "", ""},
        {"", "", "", ""},
        {"relative/dir/file.txt", "relative/dir/", "file", ".txt"},
        {"//double//slash.x", "//double//", "slash", ".x"},
        {"C:\\Data\\file.dat", "", "C:\\Data\\file", ".dat"},  // "\" is no separator here
    };
    for (const SplitCase& c : cases) {
        // The buffers start as "x", so an expected "" shows that SplitPath wrote an empty part and
        // did not just leave the buffer alone.
        char drive[kMaxPath] = "x";
        char directory[kMaxPath] = "x";
        char fileName[kMaxPath] = "x";
        char extension[kMaxPath] = "x";
        Platform::SplitPath(c.path, drive, directory, fileName, extension);
        EXPECT_STREQ("", drive) << c.path;
        EXPECT_STREQ(c.directory, directory) << c.path;
        EXPECT_STREQ(c.fileName, fileName) << c.path;
        EXPECT_STREQ(c.extension, extension) << c.path;
    }
}

// A null output pointer skips that part, and a null path yields empty parts, not a crash.
TEST(PlatformSplitPath, PartsAreOptional) {
    char directory[kMaxPath];
    Platform::SplitPath("/a/b.c", nullptr, directory, nullptr, nullptr);
    EXPECT_STREQ("/a/", directory);
    char extension[kMaxPath];
    // directory still holds "/a/" from the call above, so the empty result proves that a null path
    // clears the buffers it is given.
    Platform::SplitPath(nullptr, nullptr, directory, nullptr, extension);
    EXPECT_STREQ("", directory);
    EXPECT_STREQ("", extension);
}

// The folder part has 402 characters and the name 400. Each is compared with its first kMaxPath -
// 1 characters, which leaves one byte for the NUL. The short extension must come out whole: parts
// are cut one by one, and cutting one does not shift the next.
TEST(PlatformSplitPath, LongPartsAreCutToTheBuffer) {
    const std::string longFolder = "/" + std::string(400, 'd') + "/";
    const std::string longName(400, 'n');
    const std::string path = longFolder + longName + ".ext";
    char directory[kMaxPath];
    char fileName[kMaxPath];
    char extension[kMaxPath];
    Platform::SplitPath(path.c_str(), nullptr, directory, fileName, extension);
    EXPECT_EQ(longFolder.substr(0, kMaxPath - 1), directory);
    EXPECT_EQ(longName.substr(0, kMaxPath - 1), fileName);
    EXPECT_STREQ(".ext", extension);
}

// The four parts handed to MakePath, where null counts as empty, and the joined path they must
// give.
struct MakeCase {
    const char* drive;
    const char* directory;
    const char* fileName;
    const char* extension;
    const char* expected;
};

// MakePath supplies the separators that the parts lack: "/base/components/ek", "set" and "xml" get
// a "/" and a "." and give the same path as the row that already has both. An empty part gets
// neither, so "name" alone stays "name" and "/base/" gains no dot.
TEST(PlatformMakePath, TableOfParts) {
    const MakeCase cases[] = {
        {"", "/base/components/ek/", "set", ".xml", "/base/components/ek/set.xml"},
        {"", "/base/components/ek", "set", "xml", "/base/components/ek/set.xml"},
        {nullptr, nullptr, "set", ".xml", "set.xml"},
        {"", "/base/", "", "", "/base/"},
        {"", "", "name", "", "name"},
        {"", "/base/", nullptr, ".ext", "/base/.ext"},
        {"", "/v1.2", "file", nullptr, "/v1.2/file"},
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const MakeCase& c : cases) {
        // Starts as "x" so that the row of four nulls has to write its empty result.
        char out[kMaxPath] = "x";
        EXPECT_TRUE(Platform::MakePath(out, sizeof out, c.drive, c.directory, c.fileName, c.extension)) << c.expected;
        EXPECT_STREQ(c.expected, out);
    }
}

// Twelve bytes hold 11 characters and the NUL. The first join takes 4 + 1 + 2 + 3 = 10 characters,
// counting the separator that MakePath adds. The calls share one buffer, so each "" after a
// failure replaces the path of an earlier success: the caller gets an empty string, not a cut path
// that could name some other file.
TEST(PlatformMakePath, FailsEmptyWhenTheResultDoesNotFit) {
    char out[12];
    EXPECT_TRUE(Platform::MakePath(out, sizeof out, "", "/abc", "de", ".fg"));
    EXPECT_STREQ("/abc/de.fg", out);
    EXPECT_TRUE(Platform::MakePath(out, sizeof out, "", "/abc/", "def", ".gh"));  // 11 and the NUL
    EXPECT_STREQ("/abc/def.gh", out);
    EXPECT_FALSE(Platform::MakePath(out, sizeof out, "", "/abc/", "defg", ".hi"));  // 12: no room for the NUL
    EXPECT_STREQ("", out);
    EXPECT_FALSE(Platform::MakePath(out, sizeof out, "", "/abcdefghij", "", ""));  // 11 and the added separator
    EXPECT_STREQ("", out);
    // With a size of 0 there is no room even for the NUL, so only the return value is checked.
    EXPECT_FALSE(Platform::MakePath(out, 0, "", "/a", "b", ".c"));
}

// Runs in a folder of its own, so that relative paths have a known base.
class PlatformFullPathTest : public ::testing::Test {
protected:
    // The old folder has to be noted before the change. base_ is made canonical because the system
    // reports the current folder with its links resolved; if the temporary folder were reached
    // through a link, the expected paths would otherwise differ from the results.
    void SetUp() override {
        old_ = fs::current_path();
        base_ = fs::canonical(dir_.path()).string();
        fs::current_path(base_);
    }
    // The current folder belongs to the whole process. Going back here, before dir_ is destroyed,
    // keeps later tests from running in a folder that is gone.
    void TearDown() override { fs::current_path(old_); }
    // Gives the result as a string, or "<failed>", which no expectation can equal by chance since
    // they are all absolute paths.
    std::string Full(const char* path) {
        char out[PATH_MAX];
        if (!Platform::GetFullPath(path, out, sizeof out)) return "<failed>";
        return out;
    }
    TestSupport::TempDir dir_;
    fs::path old_;
    // Canonical path of the test's folder, without a trailing "/", so expectations append "/name"
    // to it.
    std::string base_;
};

// None of the named files or folders is created, so the results can come from the text alone. A
// trailing "/" is kept, repeated ones become one, and ".." at the root stays at the root.
TEST_F(PlatformFullPathTest, DotsAreWorkedOutOnTheText) {
    struct Case {
        const char* path;
        std::string expected;
    };
    // Longer than any path the system takes, yet short once worked out.
    std::string detour = "x/";
    // Each round adds 13 characters that cancel out, 39003 in all with "x/" and "z". The cases
    // keep a pointer into this string, so it must not change once the table is built.
    for (int i = 0; i < 3000; ++i) detour += "component/../";
    detour += "z";
    const Case cases[] = {
        {detour.c_str(), base_ + "/x/z"},
        {"events.log", base_ + "/events.log"},
        {"./a/./b/../c", base_ + "/a/c"},
        {"a/b/", base_ + "/a/b/"},
        {"", base_},
        {".", base_},
        {"/x/y/../z", "/x/z"},
        {"/../..", "/"},
        {"/", "/"},
        {"//x//y", "/x/y"},
        {"/not/there/at/all/..", "/not/there/at"},
        {"a/..", base_},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Full(c.path)) << c.path;
}

// A link's name is treated like a folder's name, so ".." after it removes the name and does not go
// to the parent of the link's target.
TEST_F(PlatformFullPathTest, SymbolicLinksAreNotFollowed) {
    // The link points two levels down on purpose. If it led to base/real, the parent of its target
    // would be base as well, and the check of "link/.." could not tell the two readings apart.
    fs::create_directories(base_ + "/real/inner");
    fs::create_directory_symlink(base_ + "/real/inner", base_ + "/link");
    EXPECT_EQ(base_ + "/link/file", Full("link/file"));
    EXPECT_EQ(base_, Full("link/.."));  // following the link would give base/real
}

TEST_F(PlatformFullPathTest, FailsWhenTheResultDoesNotFit) {
    const std::string expected = base_ + "/file";
    // Exactly the characters of the result and its NUL: the smallest buffer that must do. The call
    // further down offers one byte less and must fail with an empty string.
    std::string out(expected.size() + 1, 'x');
    EXPECT_TRUE(Platform::GetFullPath("file", out.data(), out.size()));
    // Compared through c_str(), because the string's own size also counts the byte that holds the
    // NUL.
    EXPECT_EQ(expected, out.c_str());
    EXPECT_FALSE(Platform::GetFullPath("file", out.data(), expected.size()));
    EXPECT_STREQ("", out.c_str());
    EXPECT_FALSE(Platform::GetFullPath(nullptr, out.data(), out.size()));
}

TEST(PlatformFileStatus, ReportsSizeTimesAndIdentity) {
    TestSupport::TempDir dir;
    const std::string path = dir / "file.bin";
    TestSupport::WriteFileText(path, "twelve bytes");
    // The first entry is the access time, the second the modification time. They are set after the
    // file is written, since writing would move the modification time again, and fixed values keep
    // the checks independent of the clock.
    struct timespec times[2] = {{1600000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));

    Platform::FileStatus status;
    ASSERT_TRUE(Platform::GetFileStatus(path.c_str(), status));
    EXPECT_EQ(12u, status.size);
    EXPECT_EQ(1600000000, status.accessTime);
    EXPECT_EQ(1700000000, status.modificationTime);
    EXPECT_EQ(123456789, status.modificationTimeNs);
    // Device and inode together identify a file, so they are compared with what the system itself
    // reports for the same path.
    struct stat st{};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<uint64_t>(st.st_dev), status.device);
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), status.inode);

    Platform::FileStatus missing;
    EXPECT_FALSE(Platform::GetFileStatus((dir / "missing").c_str(), missing));
    EXPECT_FALSE(Platform::GetFileStatus(nullptr, missing));
}

// One file goes through all the lengths in turn, each call starting from what the last one left.
// Asking for 20 bytes of a 10-byte file succeeds and adds nothing, so a caller can pass an upper
// bound without looking at the size first.
TEST(PlatformShrinkFile, CutsOnlyLongerFiles) {
    TestSupport::TempDir dir;
    const std::string path = dir / "log";
    TestSupport::WriteFileText(path, "0123456789");
    EXPECT_TRUE(Platform::ShrinkFile(path.c_str(), 20));
    EXPECT_EQ("0123456789", TestSupport::ReadFileText(path));
    EXPECT_TRUE(Platform::ShrinkFile(path.c_str(), 10));
    EXPECT_EQ("0123456789", TestSupport::ReadFileText(path));
    EXPECT_TRUE(Platform::ShrinkFile(path.c_str(), 4));
    EXPECT_EQ("0123", TestSupport::ReadFileText(path));
    EXPECT_TRUE(Platform::ShrinkFile(path.c_str(), 0));
    EXPECT_EQ(0u, fs::file_size(path));
    EXPECT_FALSE(Platform::ShrinkFile((dir / "missing").c_str(), 0));
    // A failed cut must not leave an empty file behind, as an open that creates would.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PlatformShrinkFile, FailsOnAReadOnlyFile) {
    // Permission bits do not hold root back, so the refusal cannot be provoked there.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to any file";
    TestSupport::TempDir dir;
    const std::string path = dir / "log";
    TestSupport::WriteFileText(path, "0123456789");
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_FALSE(Platform::ShrinkFile(path.c_str(), 4));
    // Reading the size needs no permission on the file itself, so the check works although the
    // file is now read-only.
    EXPECT_EQ(10u, fs::file_size(path));
}

TEST(PlatformOpenRegularFile, OpensRegularFilesAndRefusesAnythingElseAtOnce) {
    using Access = Platform::RegularFile::Access;
    TestSupport::TempDir dir;
    const std::string regular = dir / "log";
    TestSupport::WriteFileText(regular, "0123456789");
    // Identity taken by path, to be compared with the status that Open reports for the file it has
    // opened.
    Platform::FileStatus byPath;
    ASSERT_TRUE(Platform::GetFileStatus(regular.c_str(), byPath));
    // Read comes first and must leave the content as it is; the update round then makes the one
    // change that is checked after the loop.
    for (const Access access : {Access::Read, Access::Update}) {
        SCOPED_TRACE(access == Access::Read ? "read" : "update");
        Platform::FileStatus opened;
        Platform::RegularFile file;
        ASSERT_TRUE(file.Open(regular.c_str(), access, &opened));
        // The status given with the file is the opened file's.
        EXPECT_EQ(10u, opened.size);
        EXPECT_EQ(byPath.device, opened.device);
        EXPECT_EQ(byPath.inode, opened.inode);
        // As a stream, it reads from the start and takes writes only when
        // opened for update.
        Platform::UniqueStream stream(file.ReleaseToStream());
        ASSERT_TRUE(stream);
        EXPECT_FALSE(file.IsOpen());
        char bytes[4] = {};
        EXPECT_EQ(4u, std::fread(bytes, 1, 4, stream.get()));
        EXPECT_EQ(0, std::memcmp(bytes, "0123", 4));
        // C requires a seek or flush between reading and writing on the same stream. Moving by 0
        // also settles the position at 4, even if the stream had read ahead, so the "x" replaces
        // the "4" and the file becomes "0123x56789".
        std::fseek(stream.get(), 0, SEEK_CUR);
        // fputc may only fill the stream's buffer, so the flush is needed to find out whether the
        // file takes the write.
        const bool wrote = std::fputc('x', stream.get()) != EOF && std::fflush(stream.get()) == 0;
        EXPECT_EQ(access == Access::Update, wrote);
    }
    EXPECT_EQ(std::string("0123x56789"), TestSupport::ReadFileText(regular));
    // With no file open there is nothing to hand over, and the result is a null stream.
    Platform::RegularFile none;
    EXPECT_EQ(nullptr, none.ReleaseToStream());

    // Checks one path with both kinds of access and with ShrinkFile. The reason has to be
    // NotRegular exactly; some other failure would not show that the kind of file was looked at.
    auto expectRefused = [](const std::string& path, const std::string& what) {
        for (const auto access : {Platform::RegularFile::Access::Read, Platform::RegularFile::Access::Update}) {
            Platform::RegularFile file;
            EXPECT_EQ(Platform::FileError::NotRegular, file.Open(path.c_str(), access).Error()) << what;
            EXPECT_FALSE(file.IsOpen()) << what;
        }
        EXPECT_EQ(Platform::FileError::NotRegular, Platform::ShrinkFile(path.c_str(), 0).Error()) << what;
    };
    // Numbers the names, so that each kind is made at a path of its own.
    int made = 0;
    for (const TestSupport::NotARegularFile& kind : TestSupport::NotRegularFiles()) {
        const std::string path = dir / ("other" + std::to_string(made++));
        kind.make(path);
        expectRefused(path, kind.name);
    }
    const std::string fifo = dir / "fifo";
    // A plain open of a FIFO to read waits until a writer comes. Here the refusals must therefore
    // also come without waiting, for both kinds of access and for ShrinkFile.
    EXPECT_TRUE(TestSupport::ReturnsWithoutWaitingOnFifo(fifo, [&] { expectRefused(fifo, "a FIFO"); }));
}

TEST(PlatformShrinkFile, GivesTheStatusOfTheFileItCut) {
    TestSupport::TempDir dir;
    const std::string path = dir / "log";
    Platform::FileStatus byPath;
    // Shorter than, equal to and longer than the 10 bytes in the file; the sizes afterwards must
    // be 4, 10 and 10.
    for (uint64_t length : {4u, 10u, 20u}) {
        SCOPED_TRACE(length);
        // The content is written anew each round because the round before may have cut it. The
        // identity is read after that, so it belongs to the file about to be cut.
        TestSupport::WriteFileText(path, "0123456789");
        ASSERT_TRUE(Platform::GetFileStatus(path.c_str(), byPath));
        Platform::FileStatus after;
        ASSERT_TRUE(Platform::ShrinkFile(path.c_str(), length, &after));
        EXPECT_EQ(std::min<uint64_t>(length, 10), after.size);
        EXPECT_EQ(fs::file_size(path), after.size);
        EXPECT_EQ(byPath.device, after.device);
        EXPECT_EQ(byPath.inode, after.inode);
    }
}

TEST(PlatformRegularFileCreateNew, FollowsNoLink) {
    TestSupport::TempDir dir;
    // The link's target does not exist. Creating through the link would succeed and make
    // "elsewhere", which is what the two checks rule out.
    ASSERT_EQ(0, ::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()));
    Platform::RegularFile file;
    EXPECT_FALSE(file.CreateNew((dir / "link").c_str()));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(PlatformRenameNoReplace, NeverReplacesWhatIsThere) {
    TestSupport::TempDir dir;
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    TestSupport::WriteFileText(from, "new");
    TestSupport::WriteFileText(to, "old");
    // A refused rename must leave both files as they were. Once "to" is removed, the very same
    // call succeeds, so it was the existing file that stopped it.
    EXPECT_FALSE(Platform::RenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ("old", TestSupport::ReadFileText(to));
    EXPECT_EQ("new", TestSupport::ReadFileText(from));
    fs::remove(to);
    EXPECT_TRUE(Platform::RenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ("new", TestSupport::ReadFileText(to));
    EXPECT_FALSE(fs::exists(from));
}

TEST(PlatformRegularFileStatus, DescribesTheOpenFileNotThePath) {
    TestSupport::TempDir dir;
    const std::string path = dir / "log";
    TestSupport::WriteFileText(path, "first");
    Platform::RegularFile file;
    ASSERT_TRUE(file.Open(path.c_str(), Platform::RegularFile::Access::Read));
    Platform::FileStatus before;
    ASSERT_TRUE(file.Status(before));
    EXPECT_EQ(5u, before.size);
    // The path now names another file; the open one is still the first.
    fs::remove(path);
    TestSupport::WriteFileText(path, "second file");
    Platform::FileStatus open;
    ASSERT_TRUE(file.Status(open));
    EXPECT_EQ(5u, open.size);
    EXPECT_EQ(before.inode, open.inode);
    Platform::FileStatus byPath;
    ASSERT_TRUE(Platform::GetFileStatus(path.c_str(), byPath));
    EXPECT_EQ(11u, byPath.size);
}

// Sets or clears the flag that makes a file unchangeable for everyone; false
// where the file system does not keep it or the process may not set it.
bool SetImmutable(const char* path, bool on) {
    // Opened only to read, because a file that carries the flag cannot be opened for writing, and
    // this function must also be able to clear it.
    const Platform::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    // The second call sets the whole set of flags, so the ones just read are passed back with a
    // single bit changed.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(PlatformFileError, EachFailureGivesItsOwnReason) {
    // Used only to try out the immutable flag below; ExpectReasons gives each case a fresh folder.
    TestSupport::TempDir dir;
    using FileErrorCases::Case;
    using FileErrorCases::Operation;
    using Platform::FileError;
    std::vector<Case> cases = FileErrorCases::CommonCases();
    // Four bytes, which matters for the case of the replaced file below: its successor has one
    // byte, so reading the measured 4 bytes succeeds only from the file that was opened.
    const auto file = [](const TestSupport::TempDir& dir) {
        const std::string path = dir / "file.bin";
        TestSupport::WriteFileText(path, "0123");
        return path;
    };
    // The path runs through a regular file. Linux has a separate error for that (ENOTDIR), yet the
    // layer reports it as NotFound, like a missing folder.
    const auto beneathAFile = [](const TestSupport::TempDir& dir) {
        TestSupport::WriteFileText(dir / "file.bin", "0123");
        return dir / "file.bin/inner.bin";
    };
    const auto danglingLink = [](const TestSupport::TempDir& dir) {
        fs::create_symlink(dir / "nowhere.bin", dir / "link.bin");
        return dir / "link.bin";
    };
    for (const Operation operation : {Operation::OpenToRead, Operation::PathStatus, Operation::CreateNew})
        cases.push_back({"a file where a folder was meant", beneathAFile, operation, FileError::NotFound});
    // The same link gives three answers. Opening follows it and finds nothing, CreateNew finds the
    // name taken by the link itself, and WriteNew puts a file in the link's place.
    cases.push_back({"a link that points nowhere", danglingLink, Operation::OpenToRead, FileError::NotFound});
    cases.push_back({"a link that points nowhere", danglingLink, Operation::CreateNew, FileError::Exists});
    cases.push_back({"a link that points nowhere", danglingLink, Operation::WriteNew, FileError::Ok});
    // The open file is the one measured: a new file at its name changes
    // nothing that it reads.
    cases.push_back({"a file replaced while open", file, Operation::ReadMeasured, FileError::Ok,
                     [](const std::string& path) { ASSERT_TRUE(Platform::WriteNewFile(path.c_str(), "x", 1)); }});
    // A file that no one may change, root neither, where the file system
    // keeps the flag.
    if (SetImmutable(file(dir).c_str(), true)) {
        // Cleared at once, since an immutable file cannot be deleted and would keep dir from being
        // removed.
        SetImmutable((dir / "file.bin").c_str(), false);
        // A copy of this lambda lives on in cases after the block ends. What it holds by reference
        // is file, declared at the level of the test, which still exists when the cases run.
        const auto immutable = [&](const TestSupport::TempDir& at) {
            const std::string path = file(at);
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
            // return a string.
            EXPECT_TRUE(SetImmutable(path.c_str(), true));
            return path;
        };
        // Passed as the cleanup step, which ExpectReasons runs before the case's folder is
        // removed.
        const auto release = [](const std::string& path) { SetImmutable(path.c_str(), false); };
        for (const Operation operation : {Operation::OpenToUpdate, Operation::Shrink, Operation::WriteNew})
            cases.push_back({"an immutable file", immutable, operation, FileError::AccessDenied, {}, release});
    }
    // These cases rest on permission bits, which do not stop root.
    if (::geteuid() != 0) {
        const auto unreadable = [](const TestSupport::TempDir& dir) {
            const std::string path = dir / "file.bin";
            TestSupport::WriteFileText(path, "0123");
            fs::permissions(path, fs::perms::none);
            return path;
        };
        const auto readOnly = [](const TestSupport::TempDir& dir) {
            const std::string path = dir / "file.bin";
            TestSupport::WriteFileText(path, "0123");
            fs::permissions(path, fs::perms::owner_read);
            return path;
        };
        const auto inReadOnlyFolder = [](const TestSupport::TempDir& dir) {
            const std::string folder = dir / "closed";
            fs::create_directory(folder);
            TestSupport::WriteFileText(folder + "/file.bin", "0123");
            // Set last, since the file could not be created in the folder afterwards. Without
            // write permission a folder's entries can be reached but not added or removed, so
            // writing a new file is denied although the file there is itself writable.
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
            return folder + "/file.bin";
        };
        for (const Operation operation : {Operation::OpenToRead, Operation::ReadWhole})
            cases.push_back({"a file without permission", unreadable, operation, FileError::AccessDenied});
        for (const Operation operation : {Operation::OpenToUpdate, Operation::Shrink})
            cases.push_back({"a read-only file", readOnly, operation, FileError::AccessDenied});
        cases.push_back({"a file in a read-only folder", inReadOnlyFolder, Operation::WriteNew,
                         FileError::AccessDenied});
    }
    // Runs the shared cases and the added ones together; each failure is reported with the name of
    // its case and the operation.
    FileErrorCases::ExpectReasons(cases);
}

TEST(PlatformWriteNewFile, RemovesALinkAtTheNameAndLeavesWhatItNames) {
    TestSupport::TempDir dir;
    const std::string target = dir / "target.bin";
    const std::string name = dir / "copy.bin";
    TestSupport::WriteFileText(target, "kept");
    // A link to a file, and one to where nothing is yet: neither is written
    // through, neither target is made or changed.
    fs::create_symlink(target, name);
    // Success alone would not show what happened to the link, so the checks look at three things:
    // the name is no longer a link, it holds the new bytes, and the old target still holds its
    // own.
    ASSERT_TRUE(Platform::WriteNewFile(name.c_str(), "new", 3));
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ("new", TestSupport::ReadFileText(name));
    EXPECT_EQ("kept", TestSupport::ReadFileText(target));
    const std::string dangling = dir / "dangling.bin";
    fs::create_symlink(dir / "made.bin", dangling);
    ASSERT_TRUE(Platform::WriteNewFile(dangling.c_str(), "new", 3));
    EXPECT_FALSE(fs::exists(dir / "made.bin"));
    EXPECT_EQ("new", TestSupport::ReadFileText(dangling));
    // The owner alone may read a file written for the owner alone.
    const std::string secret = dir / "secret.bin";
    ASSERT_TRUE(Platform::WriteNewFile(secret.c_str(), "s", 1, Platform::FilePermissions::OwnerOnly));
    // Only the bits of the group and of others are looked at; none of them may be set.
    EXPECT_EQ(fs::perms::none, fs::status(secret).permissions() & (fs::perms::group_all | fs::perms::others_all));
}

TEST(PlatformOwnModulePath, IsTheFileOfThisProgram) {
    char out[PATH_MAX];
    ASSERT_TRUE(Platform::GetOwnModulePath(out, sizeof out));
    // Linux offers the running program's file as the link /proc/self/exe; resolving it gives the
    // path to compare with.
    EXPECT_EQ(fs::canonical("/proc/self/exe").string(), out);
    // Room for three characters and the NUL, filled beforehand so that the empty string after the
    // failure must have been written by the call.
    char tiny[4] = "xyz";
    EXPECT_FALSE(Platform::GetOwnModulePath(tiny, sizeof tiny));
    EXPECT_STREQ("", tiny);
}

}  // namespace
