// The log shared between processes: the lock as another process sees it,
// a holder that dies, and the application writing while chunks go out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "LogStoreTestSupport.h"
#include "SettingsFixture.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;
using Clock = std::chrono::steady_clock;

const char kTimeoutMessage[] = "EK: Unable to obtain mutex after 2 seconds of waiting!\n";

// A child process that runs body and ends with its result as exit status,
// with a pipe each way to step it along.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toParent_[0]);
            ::close(toChild_[1]);
            int status = body(*this);
            ::_exit(status);
        }
        ::close(toParent_[1]);
        ::close(toChild_[0]);
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        ::close(toParent_[0]);
        ::close(toChild_[1]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Child side.
    void Tell() { (void)!::write(toParent_[1], "x", 1); }
    void AwaitParent() {
        char c;
        (void)!::read(toChild_[0], &c, 1);
    }
    // Parent side.
    bool AwaitChild() {
        char c;
        return ::read(toParent_[0], &c, 1) == 1;
    }
    void Go() { (void)!::write(toChild_[1], "x", 1); }
    void Kill() { ::kill(pid_, SIGKILL); }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return status;
    }
    bool Running() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            waited_ = true;
            exitStatus_ = status;
            return false;
        }
        return !waited_;
    }
    int ExitStatus() const { return exitStatus_; }

private:
    pid_t pid_ = -1;
    int toParent_[2] = {-1, -1};
    int toChild_[2] = {-1, -1};
    bool waited_ = false;
    int exitStatus_ = -1;
};

// The child holds the log's lock until told to let go.
int HoldLock(Child& self, const std::string& path) {
    CLogIO holder;
    holder.SetLogPath(path.c_str());
    if (!holder.AcquireLogLock()) return 1;
    self.Tell();
    self.AwaitParent();
    holder.ReleaseLogLock();
    return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(LogStoreLogLockAcrossProcesses, TheSecondWaitsAboutTwoSecondsThenGivesUp) {
    LogFixture log;
    log.Create(128, 4);
    TestSupport::DebugCapture debug;
    Child child([&](Child& self) { return HoldLock(self, log.Path()); });
    ASSERT_TRUE(child.AwaitChild());

    CLogIO store;
    log.Attach(store);
    const auto start = Clock::now();
    EXPECT_FALSE(store.AcquireLogLock());
    EXPECT_GE(Seconds(Clock::now() - start), 1.5);
    EXPECT_EQ(0, store.LockDepth());
    EXPECT_EQ(kTimeoutMessage, debug.Text());
    // Every operation gives up the same way.
    EXPECT_EQ(0, store.GetPendingCount());
    EXPECT_EQ(2u, TestSupport::CountOccurrences(debug.Text(), kTimeoutMessage));

    child.Go();
    EXPECT_EQ(0, child.Wait());
    ASSERT_TRUE(store.AcquireLogLock());
    EXPECT_EQ(1, store.LockDepth());
    store.ReleaseLogLock();
    EXPECT_EQ(0, store.LockDepth());
}

TEST(LogStoreLogLockAcrossProcesses, AHolderKilledWhileHoldingBlocksNoLongerThanTheWait) {
    LogFixture log;
    log.Create(128, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    TestSupport::DebugCapture debug;
    Child child([&](Child& self) { return HoldLock(self, log.Path()); });
    ASSERT_TRUE(child.AwaitChild());
    child.Kill();
    child.Wait();

    CLogIO store;
    log.Attach(store);
    EXPECT_TRUE(store.AcquireLogLock());
    EXPECT_EQ(1, store.LockDepth());
    store.ReleaseLogLock();
    EXPECT_EQ(2, store.GetPendingCount());  // the log is there to be read
    EXPECT_EQ("", debug.Text());
}

TEST(LogStoreLogLockAcrossProcesses, PathsInOtherLetterCaseDoNotExcludeEachOther) {
    LogFixture log;
    Child child([&](Child& self) { return HoldLock(self, log.Path()); });
    ASSERT_TRUE(child.AwaitChild());
    std::string other = log.Path();
    other.replace(other.size() - 13, 13, "EVENTS_V1.LOG");
    CLogIO store;
    store.SetLogPath(other.c_str());
    EXPECT_TRUE(store.AcquireLogLock());
    store.ReleaseLogLock();
    child.Go();
    EXPECT_EQ(0, child.Wait());
}

// Host sequences that set the log's path only after a first locked call.
struct EarlierCalls {
    const char* name;
    std::function<void(CLogIO&, const LogFixture& other)> run;
};

const EarlierCalls kEarlierCalls[] = {
    {"a count on another log", [](CLogIO& store, const LogFixture& other) {
         other.Attach(store);
         store.GetPendingCount();
     }},
    {"a chunk before any path", [](CLogIO& store, const LogFixture&) {
         unsigned char buffer[256];
         uint32_t length = sizeof buffer;
         store.GetBundles(buffer, &length, length);
     }},
};

TEST(LogStoreLogLockAcrossProcesses, TheLockFollowsTheLogPath) {
    for (const EarlierCalls& earlier : kEarlierCalls) {
        LogFixture other;
        other.Create(128, 4);
        ASSERT_EQ(1u, other.Add(Payload(1, 8)));
        LogFixture log;
        log.Create(128, 4);
        for (uint32_t i = 1; i <= 2; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));

        CLogIO store;
        earlier.run(store, other);
        log.Attach(store);
        Chunk first = TakeChunk(store, 4096);
        ASSERT_EQ("1,2", first.cookieText) << earlier.name;

        // While another process holds this log's lock, nothing is counted
        // and nothing acknowledged: the store waits on that lock.
        TestSupport::DebugCapture debug;
        Child child([&](Child& self) { return HoldLock(self, log.Path()); });
        ASSERT_TRUE(child.AwaitChild());
        EXPECT_EQ(0, store.GetPendingCount()) << earlier.name;
        store.AcknowledgeUpload(first.cookieText.c_str());
        EXPECT_EQ(2u, TestSupport::CountOccurrences(debug.Text(), kTimeoutMessage)) << earlier.name;
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 0, 0}), log.Snapshot().index) << earlier.name;
        child.Go();
        EXPECT_EQ(0, child.Wait());

        // Free again, the log's bundles go out and are acknowledged.
        EXPECT_EQ(3, store.GetPendingCount()) << earlier.name;  // two bundles and the key block
        Chunk chunk = TakeChunk(store, 4096);
        ASSERT_EQ("1,2", chunk.cookieText) << earlier.name;
        store.AcknowledgeUpload(chunk.cookie);
        EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), log.Snapshot().index) << earlier.name;
        EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 0}), other.Snapshot().index) << earlier.name;
    }
}

TEST(LogStoreLogLockAcrossProcesses, ARelativeLogPathTakesTheLockOfTheLogItNamesNow) {
    // Two logs of the same name in two folders; the store is given the name
    // alone, and the current folder says which log it is.
    LogFixture first;
    first.Create(128, 4);
    ASSERT_EQ(1u, first.Add(Payload(1, 8)));
    LogFixture second;
    second.Create(128, 4);
    for (uint32_t i = 1; i <= 2; ++i) ASSERT_EQ(i, second.Add(Payload(i, 8)));
    const std::filesystem::path name = std::filesystem::path(first.Path()).filename();
    ASSERT_EQ(name, std::filesystem::path(second.Path()).filename());
    const std::filesystem::path home = std::filesystem::current_path();

    CLogIO store;
    store.SetLogPath(name.c_str());
    store.SetSettingsSource(&CountedKeyBlockSettingsSource());
    std::filesystem::current_path(std::filesystem::path(first.Path()).parent_path());
    EXPECT_EQ(2, store.GetPendingCount());  // one bundle and the key block

    // Another process holds the first log's lock; the store, now in the
    // second log's folder, takes that log's lock and counts it.
    TestSupport::DebugCapture debug;
    Child child([&](Child& self) { return HoldLock(self, first.Path()); });
    ASSERT_TRUE(child.AwaitChild());
    std::filesystem::current_path(std::filesystem::path(second.Path()).parent_path());
    EXPECT_EQ(3, store.GetPendingCount());
    EXPECT_EQ(0u, TestSupport::CountOccurrences(debug.Text(), kTimeoutMessage));
    // Back in the first log's folder, the store waits on the lock held.
    std::filesystem::current_path(std::filesystem::path(first.Path()).parent_path());
    EXPECT_EQ(0, store.GetPendingCount());
    EXPECT_EQ(1u, TestSupport::CountOccurrences(debug.Text(), kTimeoutMessage));
    child.Go();
    EXPECT_EQ(0, child.Wait());
    std::filesystem::current_path(home);
}

TEST(LogStoreGetBundleSizeAcrossProcesses, TheSettingsFallbackLeavesTheLogsHeaderAlone) {
    TestSupport::ScopedKeyMaterial keys;
    LogFixture log;
    TestSupport::SettingsValues settings;
    settings.userId = 0x1111111111111111ull;
    settings.bundleSize = 512;
    ASSERT_TRUE(TestSupport::WriteSettingsBeside(log.Path(), settings));
    log.Create(128, 4, Tracking::GuidMode::Vek1, 0x2222222222222222ull);
    CLogIO store;
    log.Attach(store);
    ASSERT_EQ(128, store.GetBundleSize());

    TestSupport::DebugCapture debug;
    Child child([&](Child& self) { return HoldLock(self, log.Path()); });
    ASSERT_TRUE(child.AwaitChild());
    EXPECT_EQ(512, store.GetBundleSize());
    EXPECT_EQ(128, store.Header().slotSize);
    EXPECT_EQ(0x2222222222222222ull, store.Header().userId);
    child.Go();
    EXPECT_EQ(0, child.Wait());
}

TEST(LogStoreSetStatusFlagAcrossProcesses, ABitSetWhileTheLockIsHeldReachesTheFileLater) {
    LogFixture log;
    log.Create(128, 4);
    CLogIO store;
    log.ClearKeyPending(store);
    TestSupport::DebugCapture debug;
    Child child([&](Child& self) { return HoldLock(self, log.Path()); });
    ASSERT_TRUE(child.AwaitChild());
    store.SetStatusFlag(Tracking::StatusDeactivate, true);
    store.RequestKeyResend();
    EXPECT_EQ(Tracking::StatusDeactivate | Tracking::StatusKeyPending, store.Header().statusFlags);
    EXPECT_EQ(0u, log.Snapshot().header.statusFlags);
    EXPECT_EQ(2u, TestSupport::CountOccurrences(debug.Text(), kTimeoutMessage));
    child.Go();
    EXPECT_EQ(0, child.Wait());

    // The next operation under the lock writes them and counts the key block.
    EXPECT_EQ(1, store.GetPendingCount());
    EXPECT_EQ(Tracking::StatusDeactivate | Tracking::StatusKeyPending, log.Snapshot().header.statusFlags);
}

// Sets the file's access time back to what it was, as on a file system
// mounted without access times (or within the same second).
void PutAccessTimeBack(const LogFixture& log, const struct stat& before) {
    const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, log.CPath(), times, 0));
}

TEST(LogStoreReadLogAcrossProcesses, BundlesAddedWhileTheAccessTimeStandsStillAreSeen) {
    LogFixture log;
    log.Create(128, 8);
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(i, log.Add(Payload(i, 20)));
    CLogIO store;
    log.ClearKeyPending(store);
    Chunk oldest = TakeChunk(store, 72);
    ASSERT_EQ("1", oldest.cookieText);
    store.AcknowledgeUpload(oldest.cookie);
    ASSERT_EQ(2, store.GetPendingCount());
    const Bytes before = log.FileBytes();
    struct stat status {};
    ASSERT_EQ(0, ::stat(log.CPath(), &status));

    // Another process fills the freed slot 0: the file keeps its length.
    Child first([&](Child&) { return log.Add(Payload(4, 20)) == 4 ? 0 : 1; });
    EXPECT_EQ(0, first.Wait());
    PutAccessTimeBack(log, status);
    ASSERT_EQ(before.size(), log.FileBytes().size());
    EXPECT_EQ(3, store.GetPendingCount());

    // And then a slot beyond the file's end, which the count must not cut.
    Child second([&](Child&) { return log.Add(Payload(5, 20)) == 5 ? 0 : 1; });
    EXPECT_EQ(0, second.Wait());
    PutAccessTimeBack(log, status);
    EXPECT_EQ(4, store.GetPendingCount());
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("2,3,4,5", chunk.cookieText);
    ASSERT_EQ(4u, chunk.frames.size());
    EXPECT_EQ(Payload(4, 20), chunk.frames[2].payload);
    EXPECT_EQ(Payload(5, 20), chunk.frames[3].payload);
}

// Length of the i-th bundle the application writes: 0 to 216 bytes.
std::size_t BundleLength(uint32_t i) { return (i * 37u) % 217u; }

TEST(LogStoreLogAcrossProcesses, EveryBundleAddedWhileChunksGoOutIsHandedOutOnceAsWritten) {
    constexpr uint32_t kBundles = 400;
    LogFixture log;
    log.Create(256, 512);
    CLogIO store;
    log.ClearKeyPending(store);

    Child writer([&](Child&) {
        Tracking::CLogWriter w(log.CPath(), Tracking::GuidMode::Vek1);
        for (uint32_t i = 1; i <= kBundles; ++i) {
            const Bytes payload = Payload(i, BundleLength(i));
            if (w.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())) != i) return 1;
            if (i % 7 == 0) ::usleep(500);
        }
        return 0;
    });

    std::map<uint32_t, int> handedOut;
    bool writerDone = false;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        if (!writerDone) writerDone = !writer.Running();
        const int32_t pending = store.GetPendingCount();
        if (pending == 0) {
            if (writerDone) break;
            continue;
        }
        Chunk chunk = TakeChunk(store, 2048);
        if (chunk.cookie == nullptr) continue;
        ASSERT_EQ(JoinNumbers(chunk.frames), chunk.cookieText);
        for (const Frame& frame : chunk.frames) {
            ASSERT_EQ(Payload(frame.number, BundleLength(frame.number)), frame.payload) << frame.number;
            ++handedOut[frame.number];
        }
        store.AcknowledgeUpload(chunk.cookie);
    }
    ASSERT_TRUE(writerDone);
    EXPECT_TRUE(WIFEXITED(writer.ExitStatus()) && WEXITSTATUS(writer.ExitStatus()) == 0);
    EXPECT_EQ(0, store.GetPendingCount());
    ASSERT_EQ(kBundles, handedOut.size());
    for (const auto& [number, times] : handedOut) {
        EXPECT_GE(number, 1u);
        EXPECT_LE(number, kBundles);
        EXPECT_EQ(1, times) << number;
    }
}

}  // namespace
