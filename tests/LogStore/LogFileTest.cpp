// The open log file: reads at offsets, the read-ahead window, and writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "LogStore/LogFile.h"
#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogFile;

// Must exceed kMaxWindow by more than 1000 bytes: a test below fetches from offset 1000 and
// expects a full window with file left behind it.
constexpr std::size_t kFileSize = 200000;

// i * 131 alone would repeat every 256 bytes as an unsigned char; i / 251 shifts it. Byte 0 is 0
// and byte 256 is 1, so a read that is off by 256 shows up.
Bytes Pattern() {
    Bytes bytes(kFileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + i / 251);
    return bytes;
}

// What the file holds from offset on, at most count bytes.
Bytes Expected(const Bytes& file, uint64_t offset, std::size_t count) {
    if (offset >= file.size()) return {};
    // Cuts the range at the end of the file: offset 199950 with count 200 ends at 200000 and gives
    // 50 bytes.
    const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(file.size(), offset + count));
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset), file.begin() + static_cast<std::ptrdiff_t>(end));
}

// Each test gets its own file written from the pattern, so one that changes it does not affect the
// others. pattern_ is const; a test that writes keeps its expected bytes in a copy.
class LogStoreLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "file.bin";
        TestSupport::WriteFileBytes(path_, pattern_);
    }
    TestSupport::TempDir dir_;
    std::string path_;
    const Bytes pattern_ = Pattern();
};

struct WindowCase {
    const char* name;
    uint64_t fetchOffset;
    std::size_t fetchLength;  // 0: no window
    uint64_t readOffset;
    std::size_t readCount;
};

TEST_F(LogStoreLogFile, ReadsGiveTheFilesBytesWhereverTheWindowLies) {
    const std::size_t most = CLogFile::kMaxWindow;
    const WindowCase cases[] = {
        {"no window", 0, 0, 1000, 3000},
        {"inside the window", 100, 5000, 200, 1000},
        {"the whole window", 100, 5000, 100, 5000},
        {"its first byte", 100, 5000, 100, 1},
        {"its last byte", 100, 5000, 5099, 1},
        {"reaching past the window's end", 100, 5000, 4000, 3000},
        {"starting just past the window", 100, 5000, 5100, 10},
        {"starting before the window", 100, 5000, 50, 200},
        {"far beyond the window", 100, 5000, 150000, 4000},
        {"larger than the window", 100, 5000, 100, 100000},
        {"a window asked larger than the most", 0, 3 * most, most - 10, 100},
        {"a window reaching past the end of the file", kFileSize - 100, 4096, kFileSize - 50, 200},
        {"a read past the end of the file", 1000, 4096, kFileSize + 10, 10},
    };
    for (const WindowCase& c : cases) {
        CLogFile file;
        ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Read)) << c.name;
        if (c.fetchLength != 0) {
            ASSERT_TRUE(file.Fetch(c.fetchOffset, c.fetchLength)) << c.name;
        }
        Bytes got(c.readCount + 16, 0xEE);
        const std::size_t count = file.ReadAt(c.readOffset, got.data(), c.readCount);
        got.resize(count);
        EXPECT_EQ(Expected(pattern_, c.readOffset, c.readCount), got) << c.name;
        // The next read goes on where this one ended.
        Bytes next(300, 0xEE);
        next.resize(file.ReadNext(next.data(), next.size()));
        EXPECT_EQ(Expected(pattern_, c.readOffset + count, 300), next) << c.name;
    }
}

TEST_F(LogStoreLogFile, TheWindowHoldsWhatOneReadBroughtIn) {
    const std::size_t most = CLogFile::kMaxWindow;
    CLogFile file;
    ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Read));
    EXPECT_FALSE(file.Holds(0, 1));
    ASSERT_TRUE(file.Fetch(1000, 2 * most));
    EXPECT_TRUE(file.Holds(1000, most));
    EXPECT_TRUE(file.Holds(1000 + most - 1, 1));
    EXPECT_TRUE(file.Holds(1000 + most, 0));
    EXPECT_FALSE(file.Holds(1000, most + 1));
    EXPECT_FALSE(file.Holds(999, 1));
    // Near the end of the file the window holds what is there.
    ASSERT_TRUE(file.Fetch(kFileSize - 10, 4096));
    EXPECT_TRUE(file.Holds(kFileSize - 10, 10));
    EXPECT_FALSE(file.Holds(kFileSize - 10, 11));
    // Nothing to bring in: no window at all.
    EXPECT_FALSE(file.Fetch(kFileSize, 4096));
    EXPECT_FALSE(file.Holds(kFileSize - 10, 1));
    EXPECT_FALSE(file.Fetch(0, 0));
}

TEST_F(LogStoreLogFile, AWriteIsSeenByTheNextReadAndAtOnceByOthers) {
    CLogFile file;
    ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Update));
    ASSERT_TRUE(file.Fetch(0, 8192));
    const unsigned char word[4] = {'a', 'b', 'c', 'd'};
    ASSERT_TRUE(file.WriteAt(100, word, sizeof(word)));
    Bytes expected = pattern_;
    std::copy(word, word + 4, expected.begin() + 100);
    // Unbuffered: the file has the bytes before this handle is closed.
    EXPECT_EQ(expected, TestSupport::ReadFileBytes(path_));
    // The window does not outlive the bytes it copied.
    Bytes got(8);
    ASSERT_EQ(8u, file.ReadAt(98, got.data(), got.size()));
    EXPECT_EQ(Expected(expected, 98, 8), got);
    // After a write, the next read starts behind it.
    ASSERT_TRUE(file.WriteAt(5000, word, sizeof(word)));
    std::copy(word, word + 4, expected.begin() + 5000);
    ASSERT_EQ(8u, file.ReadNext(got.data(), got.size()));
    EXPECT_EQ(Expected(expected, 5004, 8), got);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(expected, TestSupport::ReadFileBytes(path_));
}

TEST_F(LogStoreLogFile, SizeLeavesTheNextReadAtTheEnd) {
    CLogFile file;
    ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Read));
    Bytes got(16);
    ASSERT_TRUE(file.Fetch(0, 4096));
    ASSERT_EQ(16u, file.ReadAt(0, got.data(), got.size()));
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(size));
    EXPECT_EQ(kFileSize, size);
    EXPECT_EQ(0u, file.ReadNext(got.data(), got.size()));
    // An explicit offset reads again, from the window or the file.
    ASSERT_EQ(16u, file.ReadAt(16, got.data(), got.size()));
    EXPECT_EQ(Expected(pattern_, 16, 16), got);
}

TEST_F(LogStoreLogFile, AClosedFileReadsAndFetchesNothing) {
    CLogFile file;
    Bytes got(16);
    EXPECT_EQ(0u, file.ReadAt(0, got.data(), got.size()));
    EXPECT_FALSE(file.Fetch(0, 16));
    ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Read));
    ASSERT_TRUE(file.Fetch(0, 4096));
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.Holds(0, 1));
    EXPECT_EQ(0u, file.ReadAt(0, got.data(), got.size()));
}

TEST_F(LogStoreLogFile, OpeningAndClosingSayWhyTheyFailed) {
    using Platform::FileError;
    using Platform::FileResult;
    struct Case {
        const char* name;
        std::string path;
        bool create;  // OpenNew, else Open to update
        FileError expected;
    } cases[] = {
        {"the log", path_, false, FileError::Ok},
        {"no log", dir_ / "missing.bin", false, FileError::NotFound},
        {"a folder at the name", dir_.path().string(), false, FileError::NotRegular},
        {"no path", "", false, FileError::NotOpen},
        {"a new log", dir_ / "new.bin", true, FileError::Ok},
        {"a new log where one is", path_, true, FileError::Exists},
        {"a new log in no folder", dir_ / "none/new.bin", true, FileError::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogFile file;
        const FileResult opened = c.create ? file.OpenNew(c.path.c_str()) : file.Open(c.path.c_str(), CLogFile::Access::Update);
        EXPECT_EQ(c.expected, opened.Error());
        EXPECT_EQ(c.expected == FileError::Ok, file.IsOpen());
        EXPECT_EQ(c.expected == FileError::Ok ? FileError::Ok : FileError::NotOpen, file.Close().Error());
    }
}

TEST_F(LogStoreLogFile, CloseReportsAWriteThatFailedEarlier) {
    CLogFile file;
    ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Read));
    const unsigned char word[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(file.WriteAt(100, word, sizeof(word)));
    // Reads still work; the failure stays until the file is closed.
    Bytes got(4);
    EXPECT_EQ(4u, file.ReadAt(100, got.data(), got.size()));
    EXPECT_EQ(Platform::FileError::IoError, file.Close().Error());
    EXPECT_EQ(pattern_, TestSupport::ReadFileBytes(path_));
    // A file opened again starts clean.
    ASSERT_TRUE(file.Open(path_.c_str(), CLogFile::Access::Update));
    EXPECT_TRUE(file.WriteAt(100, word, sizeof(word)));
    EXPECT_TRUE(file.Close());
}

}  // namespace
