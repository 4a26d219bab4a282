// CLogIO's life, its path, its reading of the log, and the lock's name and
// counting within one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "LogStoreTestSupport.h"
#include "Platform/FileSystem.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

TEST(LogStoreObject, StartsWithNothing) {
    CLogIO store;
    EXPECT_STREQ("", store.Cookie());
    EXPECT_STREQ("", store.LogPath());
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ(Tracking::GuidMode::Vek1, store.GuidMode());
    EXPECT_EQ(0, store.GetPendingCount());
    EXPECT_EQ(0, store.GetBundleSize());
}

TEST(LogStoreObject, SetLogPathStoresAPathOf260CharactersWhole) {
    CLogIO store;
    store.SetGuidOn(0);
    const std::string path260 = std::string(1, Platform::kPathSeparator) + std::string(259, 'p');
    store.SetLogPath(path260.c_str());
    EXPECT_EQ(path260, store.LogPath());
    // One more does not fit the field: refused, nothing half-copied.
    const std::string path261 = path260 + "q";
    store.SetLogPath(path261.c_str());
    EXPECT_STREQ("", store.LogPath());
    EXPECT_EQ(Tracking::GuidMode::Vek0, store.GuidMode());  // nothing else is reset
}

// The byte comes from the host's feature file by way of the controller; only
// 1 asks for record identifiers. Each log is written in the mode the byte
// stands for, so a store that read the byte otherwise would find no whole
// bundle in it (or frames of the other form).
TEST(LogStoreObject, SetGuidOnTakesOnlyOneAsVek1) {
    const struct {
        unsigned char byte;
        Tracking::GuidMode mode;
    } cases[] = {{1, Tracking::GuidMode::Vek1}, {0, Tracking::GuidMode::Vek0}, {2, Tracking::GuidMode::Vek0},
                 {255, Tracking::GuidMode::Vek0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        LogFixture log(c.mode == Tracking::GuidMode::Vek1 ? "events_v1.log" : "events.log");
        log.Create(64, 4, c.mode);
        ASSERT_EQ(1u, log.Add(Payload(1, 20), c.mode));
        CLogIO store;
        store.SetGuidOn(c.byte);
        EXPECT_EQ(c.mode, store.GuidMode());
        log.ClearKeyPending(store);
        const Chunk chunk = TakeChunk(store, 4096);
        ASSERT_EQ(1u, chunk.frames.size());
        EXPECT_EQ(std::string(Tracking::MagicFor(c.mode), Tracking::kMagicSize), chunk.frames[0].magic);
        EXPECT_EQ(Tracking::FramePrefixSize(c.mode) + 20, chunk.length);
    }
}

TEST(LogStoreReadLog, ReadsHeaderAndWholeIndexOfTheDefaultLog) {
    LogFixture log;
    ASSERT_TRUE(
        Tracking::CreateLogFile(log.CPath(), Tracking::GuidMode::Vek1, Tracking::LogGeometry{0x55, 1024, 1048576}));
    ASSERT_EQ(1u, log.Add(Payload(1, 10)));
    CLogIO store;
    log.Attach(store);
    ASSERT_TRUE(store.ReadLog());
    EXPECT_EQ(1024u, store.Index().size());
    EXPECT_EQ(4128, store.Header().dataOffset);
    EXPECT_EQ(0x55u, store.Header().userId);
    EXPECT_EQ(1u, store.Index()[0]);
}

TEST(LogStoreReadLog, FailsWithoutAWholeIndex) {
    LogFixture log;
    log.Create(64, 16);
    const Bytes whole = log.FileBytes();
    struct Case {
        const char* name;
        std::size_t keep;
    };
    const Case cases[] = {{"empty", 0}, {"inside the header", 31}, {"header only", 32}, {"inside the index", 32 + 4 * 15}};
    for (const Case& c : cases) {
        log.SetFileBytes(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep)));
        CLogIO store;
        log.Attach(store);
        EXPECT_FALSE(store.ReadLog()) << c.name;
    }
    std::filesystem::remove(log.Path());
    CLogIO store;
    log.Attach(store);
    EXPECT_FALSE(store.ReadLog());
}

TEST(LogStoreReadLog, AShrunkenIndexIsReadWithItsNewCount) {
    LogFixture log;
    log.Create(64, 16);
    for (uint32_t i = 1; i <= 16; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    CLogIO store;
    log.Attach(store);
    ASSERT_TRUE(store.ReadLog());
    ASSERT_EQ(16u, store.Index().size());

    // The application recreates its log with a larger slot size.
    log.Create(256, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    ASSERT_TRUE(store.ReadLog());
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 0}), store.Index());
    EXPECT_EQ(256, store.Header().slotSize);
}

TEST(LogStoreReadLog, ReadsTheIndexAgainWhenTheFileWasReplacedUnderTheSameHeader) {
    LogFixture log;
    log.Create(64, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    CLogIO store;
    log.Attach(store);
    ASSERT_TRUE(store.ReadLog());
    // Another file with the same header bytes and length, moved over the log.
    const std::string otherPath = log.WriteLookalike();
    std::filesystem::rename(otherPath, log.Path());
    ASSERT_TRUE(store.ReadLog());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 0, 0}), store.Index());
}

TEST(LogStoreReadLog, ABundleAddedInTheSameSecondIsSeen) {
    // Whatever the file's time stamps do, a bundle that the application adds
    // right after a read, into a higher slot, is counted and not cut off.
    LogFixture log;
    log.Create(128, 8);
    ASSERT_EQ(1u, log.Add(Payload(1, 20)));
    CLogIO store;
    // With the key block no longer pending, the counts and the cookie speak of the log's bundles
    // alone.
    log.ClearKeyPending(store);
    ASSERT_EQ(1, store.GetPendingCount());
    ASSERT_EQ(2u, log.Add(Payload(2, 20)));
    EXPECT_EQ(2, store.GetPendingCount());
    // Each frame takes 52 + 20 = 72 bytes, so both fit the 4096-byte buffer with room to spare,
    // and a missing second frame would not be due to its size.
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("1,2", chunk.cookieText);
    ASSERT_EQ(2u, chunk.frames.size());
    EXPECT_EQ(Payload(2, 20), chunk.frames[1].payload);
}

struct NameCase {
    const char* name;
    char separator;  // the system whose paths the case is written in
    const char* path;
    bool global;
    const char* expected;
};

TEST(LogStoreBuildLogMutexName, PrefixAndAbsolutePathWithSeparatorsAsStars) {
    const NameCase cases[] = {
        {"global", '/', "/tmp/x/components/ek/events_v1.log", true,
         "Global\\VXEKLogFile_Mutex_*tmp*x*components*ek*events_v1.log"},
        {"local", '/', "/tmp/x/components/ek/events_v1.log", false,
         "VXEKLogFile_Mutex_*tmp*x*components*ek*events_v1.log"},
        {"case kept", '/', "/Tmp/X/events.log", true, "Global\\VXEKLogFile_Mutex_*Tmp*X*events.log"},
        {"global", '\\', "C:\\Data\\components\\ek\\events_v1.log", true,
         "Global\\VXEKLogFile_Mutex_C:*Data*components*ek*events_v1.log"},
        {"local", '\\', "C:\\Data\\events.log", false, "VXEKLogFile_Mutex_C:*Data*events.log"},
    };
    for (const NameCase& c : cases) {
        // The name is built from an absolute path, and what counts as absolute depends on the
        // running system, so cases written for the other separator are skipped.
        if (c.separator != Platform::kPathSeparator) continue;
        char name[520];
        ASSERT_TRUE(Tracking::BuildLogMutexName(c.path, c.global, name, sizeof(name))) << c.name;
        EXPECT_STREQ(c.expected, name) << c.name;
    }
}

// The overload without the flag must agree with the one that gets the system's answer. Comparing
// the two, instead of a fixed text, keeps the test valid on either kind of system.
TEST(LogStoreBuildLogMutexName, TheSystemChoosesTheNamespace) {
    char expected[520];
    char name[520];
    ASSERT_TRUE(Tracking::BuildLogMutexName("/a/b.log", Tracking::IsNtVersion5OrLater(), expected, sizeof(expected)));
    ASSERT_TRUE(Tracking::BuildLogMutexName("/a/b.log", name, sizeof(name)));
    EXPECT_STREQ(expected, name);
}

TEST(LogStoreBuildLogMutexName, ARelativePathIsMadeAbsolute) {
    char full[Platform::kMaxPath + 1];
    ASSERT_TRUE(Platform::GetFullPath("rel/events.log", full, sizeof(full)));
    std::string expected = std::string("Global\\VXEKLogFile_Mutex_") + full;
    // "Global\" is 7 characters long, and its backslash must stay. Starting at 7 keeps it from
    // becoming a star where the backslash is also the path separator.
    for (std::size_t i = 7; i < expected.size(); ++i)
        if (expected[i] == Platform::kPathSeparator) expected[i] = '*';
    char name[520];
    ASSERT_TRUE(Tracking::BuildLogMutexName("rel/events.log", true, name, sizeof(name)));
    EXPECT_EQ(expected, name);
    EXPECT_EQ(nullptr, std::strchr(name + 7, Platform::kPathSeparator));
}

// The limit applies to the whole name, prefix included. The path has 1 + 250 + 1 + 13 = 265
// characters and the prefix 25, so the name keeps the first star and 234 of the letters.
TEST(LogStoreBuildLogMutexName, ALongPathIsCutTo260Characters) {
    const std::string sep(1, Platform::kPathSeparator);
    const std::string path = sep + std::string(250, 'd') + sep + "events_v1.log";
    char name[520];
    ASSERT_TRUE(Tracking::BuildLogMutexName(path.c_str(), true, name, sizeof(name)));
    const std::string expected = ("Global\\VXEKLogFile_Mutex_*" + std::string(250, 'd')).substr(0, 260);
    EXPECT_EQ(expected, name);
    // A buffer that cannot hold the name gets none.
    char small[100];
    EXPECT_FALSE(Tracking::BuildLogMutexName(path.c_str(), true, small, sizeof(small)));
}

TEST(LogStoreBuildLogMutexName, APathTooLongToMakeAbsoluteStillNamesTheLock) {
    // 260 characters relative to the working folder: its absolute form does
    // not fit the full-path buffer, so the name is built from the path itself.
    const std::string path = std::string(247, 'r') + Platform::kPathSeparator + "events.log.x";
    ASSERT_EQ(260u, path.size());
    char first[520];
    char second[520];
    ASSERT_TRUE(Tracking::BuildLogMutexName(path.c_str(), true, first, sizeof(first)));
    // Two calls must give the same name, or two users of the log would wait on different locks.
    ASSERT_TRUE(Tracking::BuildLogMutexName(path.c_str(), true, second, sizeof(second)));
    EXPECT_STREQ(first, second);
    // 29 characters cover the 25 of the prefix and four of the path, which shows that the path was
    // used as given.
    EXPECT_EQ(0, std::strncmp(first, "Global\\VXEKLogFile_Mutex_rrrr", 29));
}

TEST(LogStoreLogLock, IsRecursiveAndCountsItsDepth) {
    LogFixture log;
    CLogIO store;
    log.Attach(store);
    TestSupport::DebugCapture debug;
    ASSERT_TRUE(store.AcquireLogLock());
    ASSERT_TRUE(store.AcquireLogLock());
    EXPECT_EQ(2, store.LockDepth());
    store.ReleaseLogLock();
    store.ReleaseLogLock();
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ("", debug.Text());
}

TEST(LogStoreLogLock, ReleaseWithoutAcquisitionSaysSo) {
    LogFixture log;
    CLogIO store;
    log.Attach(store);
    ASSERT_TRUE(store.AcquireLogLock());
    store.ReleaseLogLock();
    TestSupport::DebugCapture debug;
    store.ReleaseLogLock();
    EXPECT_EQ(-1, store.LockDepth());
    EXPECT_EQ("EK: Mutex counter is dropping below 0!\n", debug.Text());
}

TEST(LogStoreLogLock, AnUnbalancedReleaseLeavesAnotherHandlesHoldAlone) {
    LogFixture log;
    CLogIO store;
    log.Attach(store);
    ASSERT_TRUE(store.AcquireLogLock());
    store.ReleaseLogLock();
    // A writer of this thread holds the log's lock through a handle of its own.
    char name[2 * Platform::kMaxPath];
    ASSERT_TRUE(Tracking::BuildLogMutexName(log.CPath(), name, sizeof name));
    Platform::NamedMutex writer(name, log.CPath());
    ASSERT_EQ(Platform::WaitResult::Obtained, writer.Wait(0));
    TestSupport::DebugCapture debug;
    store.ReleaseLogLock();
    EXPECT_EQ("EK: Mutex counter is dropping below 0!\n", debug.Text());
    auto triedFromAnotherThread = [&] {
        Platform::WaitResult result = Platform::WaitResult::Failed;
        std::thread([&] {
            Platform::NamedMutex other(name, log.CPath());
            result = other.Wait(0);
            if (result == Platform::WaitResult::Obtained) other.Release();
        }).join();
        return result;
    };
    EXPECT_EQ(Platform::WaitResult::Timeout, triedFromAnotherThread());
    writer.Release();
    EXPECT_EQ(Platform::WaitResult::Obtained, triedFromAnotherThread());
}

TEST(LogStoreLogLock, AnEmptyPathTakesNoLock) {
    CLogIO store;
    TestSupport::DebugCapture debug;
    EXPECT_FALSE(store.AcquireLogLock());
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ(0, store.GetPendingCount());
    EXPECT_EQ(0, store.GetBundleSize());
    unsigned char buffer[64];
    // The length is both input and output: it goes in as the capacity, 64, and must come back as 0
    // when there is no chunk.
    uint32_t length = sizeof buffer;
    EXPECT_EQ(nullptr, store.GetBundles(buffer, &length, length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ("", debug.Text());
}

TEST(LogStoreLogLock, ReleaseBeforeAnyAcquisitionDoesNothing) {
    CLogIO store;
    TestSupport::DebugCapture debug;
    store.ReleaseLogLock();
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ("", debug.Text());
}

TEST(LogStoreObject, DestructionWithTheLockHeldSaysSo) {
    LogFixture log;
    TestSupport::DebugCapture debug;
    {
        CLogIO store;
        log.Attach(store);
        ASSERT_TRUE(store.AcquireLogLock());
    }
    EXPECT_EQ("EK: Mutex count is not zero on destruction of CLogIO object!\n", debug.Text());
}

// Counting, sizing, taking and acknowledging must each give back the lock they take. The final
// depth of 0 and the empty debug text show it for the whole sequence.
TEST(LogStoreObject, AFullCycleWritesNoLockMessage) {
    LogFixture log;
    log.Create(128, 8);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    TestSupport::DebugCapture debug;
    CLogIO store;
    log.ClearKeyPending(store);
    EXPECT_EQ(1, store.GetPendingCount());
    EXPECT_EQ(128, store.GetBundleSize());
    Chunk chunk = TakeChunk(store, 1024);
    store.AcknowledgeUpload(chunk.cookie);
    EXPECT_EQ(0, store.GetPendingCount());
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ("", debug.Text());
}

TEST(LogStoreGetBundleSize, WithoutALogFallsBackToTheSettingsVerdict) {
    LogFixture log;  // no log; a settings document that cannot be read
    CLogIO store;
    log.Attach(store);
    EXPECT_EQ(0, store.GetBundleSize());
    log.Create(512, 4);
    EXPECT_EQ(512, store.GetBundleSize());
}

}  // namespace
