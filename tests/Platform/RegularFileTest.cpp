// An open regular file used at explicit offsets, on every platform.

#include "Platform/FileSystem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "TestSupport.h"

namespace {

using Platform::FileStatus;
using Platform::RegularFile;

// Exercises an open file through reads and writes that name their own offset, then opening,
// moving, exclusive creation and status lookup by path. Each test works in its own temporary
// folder, so no state passes between tests. File contents are set up and checked with the
// TestSupport helpers rather than through the open file, which gives a second view of what reached
// the disk. Within the first test the steps share one open file and build on each other's bytes,
// so their order matters.
TEST(PlatformRegularFile, ReadsAndWritesAtTheOffsetNamedWhateverCameBefore) {
    TestSupport::TempDir dir;
    const std::string path = dir / "log";
    TestSupport::WriteFileText(path, "0123456789");
    RegularFile file;
    ASSERT_TRUE(file.Open(path.c_str(), RegularFile::Access::Update));
    // Each step names its offset; reads and writes alternate, backwards and
    // forwards, and one write lands past the end.
    struct Step {
        bool write;
        uint64_t offset;
        std::string bytes;  // written, or expected
        // Larger than the expected bytes where a read must come up short at the end of the file;
        // write steps ignore it.
        std::size_t count;  // asked for by a read
    };
    // Each row relies on the writes above it. Writing "ab" at 4 makes the text 0123ab6789, so four
    // bytes from 3 are "3ab6". Writing "zz" at 12 skips offsets 10 and 11, which must read back as
    // zeros; that expected string gives its length, 5, because a plain literal would end at the
    // first zero.
    const Step steps[] = {
        {false, 6, "6789", 4}, {false, 2, "23", 2},   {true, 4, "ab", 0},
        {false, 3, "3ab6", 4}, {false, 8, "89", 5},   {false, 10, "", 3},
        {true, 12, "zz", 0},   {false, 9, std::string("9\0\0zz", 5), 5},
        {true, 0, "X", 0},     {false, 0, "X123", 4}, {false, 14, "", 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << (step.write ? "write at " : "read at ") << step.offset);
        if (step.write) {
            EXPECT_TRUE(file.WriteAt(step.offset, step.bytes.data(), step.bytes.size()));
            continue;
        }
        char got[16] = {};
        // A short read is no error but a smaller count: five bytes asked for at offset 8 of ten
        // give 2.
        ASSERT_EQ(step.bytes.size(), file.ReadAt(step.offset, got, step.count));
        EXPECT_EQ(step.bytes, std::string(got, step.bytes.size()));
    }
    FileStatus status;
    ASSERT_TRUE(file.Status(status));
    EXPECT_EQ(14u, status.size);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(std::string("X123ab6789\0\0zz", 14), TestSupport::ReadFileText(path));

    // A file opened for reading takes no write; a closed one neither reads
    // nor writes nor closes again.
    ASSERT_TRUE(file.Open(path.c_str(), RegularFile::Access::Read));
    EXPECT_FALSE(file.WriteAt(0, "Y", 1));
    EXPECT_TRUE(file.Close());
    char byte = 0;
    // A closed file gives 0, the same count as a read at the end of the file.
    EXPECT_EQ(0u, file.ReadAt(0, &byte, 1));
    EXPECT_FALSE(file.WriteAt(0, "Y", 1));
    EXPECT_FALSE(file.Status(status));
    EXPECT_FALSE(file.Close());
    EXPECT_EQ('X', TestSupport::ReadFileText(path)[0]);
}

TEST(PlatformRegularFile, OpensExistingRegularFilesWithTheirStatus) {
    TestSupport::TempDir dir;
    const std::string path = dir / "log";
    TestSupport::WriteFileText(path, "0123456789");
    // Device and inode identify the file, so the status from the open can be matched with the one
    // found by path.
    FileStatus byPath;
    ASSERT_TRUE(Platform::GetFileStatus(path.c_str(), byPath));
    for (const RegularFile::Access access : {RegularFile::Access::Read, RegularFile::Access::Update}) {
        SCOPED_TRACE(access == RegularFile::Access::Read ? "read" : "update");
        RegularFile file;
        FileStatus opened;
        ASSERT_TRUE(file.Open(path.c_str(), access, &opened));
        EXPECT_EQ(10u, opened.size);
        EXPECT_EQ(byPath.device, opened.device);
        EXPECT_EQ(byPath.inode, opened.inode);
        FileStatus now;
        ASSERT_TRUE(file.Status(now));
        EXPECT_EQ(byPath.inode, now.inode);
        // The file moves with the object.
        RegularFile moved(std::move(file));
        // The source must let go of the file, or both objects would hold it.
        EXPECT_FALSE(file.IsOpen());
        char bytes[4] = {};
        EXPECT_EQ(4u, moved.ReadAt(0, bytes, 4));
        EXPECT_EQ("0123", std::string(bytes, 4));
    }
    for (const std::string& other : {dir / "missing", dir.path().string()}) {
        SCOPED_TRACE(other);
        RegularFile file;
        FileStatus opened;
        // A marker value: a failed open must leave the caller's status as it was.
        opened.size = 77;
        EXPECT_FALSE(file.Open(other.c_str(), RegularFile::Access::Read, &opened));
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(77u, opened.size);
    }
    RegularFile file;
    EXPECT_FALSE(file.Open(nullptr, RegularFile::Access::Read));
}

// A presence check agrees with a path's full status: a file or a folder is
// there, a missing name or no path is not.
TEST(PlatformFileStatus, HasFileStatusWhereGetFileStatusSucceeds) {
    TestSupport::TempDir dir;
    const std::string file = dir / "set.xml";
    TestSupport::WriteFileText(file, "x");
    for (const std::string& path : {file, dir.path().string(), dir / "missing", dir / "missing/deeper"}) {
        SCOPED_TRACE(path);
        FileStatus status;
        // Agreement alone would also hold if both calls failed for every path, so the fixed
        // answers after the loop are needed too.
        EXPECT_EQ(Platform::HasFileStatus(path.c_str()), static_cast<bool>(Platform::GetFileStatus(path.c_str(), status)));
    }
    EXPECT_TRUE(Platform::HasFileStatus(file.c_str()));
    EXPECT_FALSE(Platform::HasFileStatus((dir / "missing").c_str()));
    EXPECT_FALSE(Platform::HasFileStatus(nullptr));
}

TEST(PlatformRegularFile, CreatesOnlyWhereNothingIs) {
    TestSupport::TempDir dir;
    const std::string path = dir / "new";
    RegularFile file;
    ASSERT_TRUE(file.CreateNew(path.c_str()));
    EXPECT_TRUE(file.WriteAt(0, "abc", 3));
    char bytes[3] = {};
    EXPECT_EQ(3u, file.ReadAt(0, bytes, 3));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ("abc", TestSupport::ReadFileText(path));
    // The name is taken now, so creation must fail, and the text read afterwards shows that the
    // attempt did not empty the file.
    EXPECT_FALSE(file.CreateNew(path.c_str()));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.CreateNew(nullptr));
    EXPECT_EQ("abc", TestSupport::ReadFileText(path));
}

}  // namespace
