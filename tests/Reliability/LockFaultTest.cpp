// Faults of the cross-process log lock (on Linux a lock file beside the log):
// its holder killed while holding it, its file removed, replaced, renamed
// away or taken by something that is not a regular file while in use, its
// creator killed while making it, and processes of different umasks and
// users on one log and one lock file. Nothing may wait beyond the lock's
// 2-second wait, and no bundle may be lost.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "ReliabilityTestSupport.h"
#include "UploadController/SettingsBesideLog.h"

namespace Reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kTimeoutMessage[] = "EK: Unable to obtain mutex after 2 seconds of waiting!\n";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

SiteOptions NoKeyBlock() {
    SiteOptions options;
    options.keyPending = false;
    return options;
}

// A lock holder in a child process; Held() once it says so.
class Holder {
public:
    explicit Holder(ChildOptions options) { started_ = child_.Start(options); }
    testing::AssertionResult Held() {
        std::string line;
        if (!started_) return testing::AssertionFailure() << "the holder did not start";
        if (!child_.ReadLine(10000, line) || line != "held")
            return testing::AssertionFailure() << "the holder said \"" << line << "\"";
        return testing::AssertionSuccess();
    }
    // Lets go of the lock and ends; the result tells how it ended.
    std::string Release() {
        child_.CloseStdin();
        int status = 0;
        if (!child_.Wait(10000, status)) return "did not end";
        return DescribeStatus(status);
    }
    std::string KillHard() {
        child_.Kill(SIGKILL);
        int status = 0;
        child_.Wait(10000, status);
        return DescribeStatus(status);
    }

private:
    Child child_;
    bool started_ = false;
};

// The lock is held elsewhere: the store gives up after its wait, with its
// message, and reports nothing pending.
void ExpectStoreTimesOut(const Site& site) {
    TestSupport::DebugCapture capture;
    Tracking::CLogIO io;
    io.SetLogPath(site.LogPath().c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    const auto start = Clock::now();
    EXPECT_EQ(io.GetPendingCount(), 0);
    EXPECT_GE(SecondsSince(start), 1.5);
    EXPECT_EQ(capture.Text(), kTimeoutMessage);
    EXPECT_EQ(io.LockDepth(), 0);
}

TEST(ReliabilityLock, HolderKilledWhileHoldingReleasesTheLock) {
    Site site(NoKeyBlock());
    ASSERT_EQ(site.AddBundles(5).size(), 5u);

    Holder holder(site.HoldProgram());
    ASSERT_TRUE(holder.Held());
    ExpectStoreTimesOut(site);

    ASSERT_EQ(holder.KillHard(), "signal 9");
    // The same object, right after its failed wait: the dead holder's lock is gone.
    Tracking::CLogIO io;
    io.SetLogPath(site.LogPath().c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    EXPECT_EQ(io.GetPendingCount(), 5);
    // A writer in another process gets the lock too.
    EXPECT_EQ(RunToEnd(site.WriterProgram(3, 1, 0), 20000), "exit 0");

    ASSERT_EQ(site.DrainHere(0), 0);
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, 8u);
}

struct LockFileChange {
    const char* name;
    void (*apply)(const std::string& lockPath, const std::string& unused);
};
void PrintTo(const LockFileChange& change, std::ostream* os) { *os << change.name; }

void RemoveFile(const std::string& lockPath, const std::string&) { ASSERT_EQ(::unlink(lockPath.c_str()), 0); }

// The new file is made beside the old one: a rename does not cross file systems.
void ReplaceFile(const std::string& lockPath, const std::string&) {
    const std::string fresh = lockPath + ".new";
    TestSupport::WriteFileText(fresh, "");
    ::chmod(fresh.c_str(), 0666);
    ASSERT_EQ(::rename(fresh.c_str(), lockPath.c_str()), 0);
}

const LockFileChange kLockFileChanges[] = {
    {"Removed", RemoveFile},
    {"ReplacedByAnotherFile", ReplaceFile},
};

class ReliabilityLockFileChangedWhileHeld : public testing::TestWithParam<LockFileChange> {};

// Documented limit of a lock file: while its old holder still holds the
// file that is gone, a newcomer makes a new one and gets in at once. What
// must hold: nobody waits on the lost file, everyone afterwards meets on the
// new one, and no bundle is lost.
TEST_P(ReliabilityLockFileChangedWhileHeld, NothingWaitsOnTheLostFileAndNothingIsLost) {
    Site site(NoKeyBlock());
    ASSERT_EQ(site.AddBundles(3).size(), 3u);

    Holder holder(site.HoldProgram());
    ASSERT_TRUE(holder.Held());
    GetParam().apply(site.LockFilePath(), std::string());

    // The writer meets on the new file and adds without waiting out 2 s each.
    const auto start = Clock::now();
    EXPECT_EQ(RunToEnd(site.WriterProgram(10, 1, 0), 20000), "exit 0");
    EXPECT_LT(SecondsSince(start), 15.0) << "ten bundles waited out the lock";
    EXPECT_EQ(holder.Release(), "exit 0");

    // From now on all meet on the file the path names.
    Holder second(site.HoldProgram());
    ASSERT_TRUE(second.Held());
    ExpectStoreTimesOut(site);
    EXPECT_EQ(second.Release(), "exit 0");

    ASSERT_EQ(RunToEnd(site.HostProgram(0, 4096, {"--until-empty"}), 60000), "exit 0");
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, 13u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityLockFileChangedWhileHeld, testing::ValuesIn(kLockFileChanges),
                         [](const testing::TestParamInfo<LockFileChange>& info) { return std::string(info.param.name); });

// A store keeps its lock file open from one operation to the next. The
// file is renamed away (it keeps its link under the new name) and another
// process then holds the lock on the new file that the path names: the
// store must wait for that holder, not take the renamed file and go in.
TEST(ReliabilityLock, StoreWhoseLockFileWasRenamedAwayWaitsForTheHolderAtThePath) {
    Site site(NoKeyBlock());
    ASSERT_EQ(site.AddBundles(3).size(), 3u);
    Tracking::CLogIO io;
    io.SetLogPath(site.LogPath().c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    ASSERT_EQ(io.GetPendingCount(), 3);
    ASSERT_EQ(::rename(site.LockFilePath().c_str(), (site.LockFilePath() + ".moved").c_str()), 0);

    Holder holder(site.HoldProgram());
    ASSERT_TRUE(holder.Held());
    {
        TestSupport::DebugCapture capture;
        const auto start = Clock::now();
        EXPECT_EQ(io.GetPendingCount(), 0) << "the store went in while the holder held the lock";
        EXPECT_GE(SecondsSince(start), 1.5);
        EXPECT_EQ(capture.Text(), kTimeoutMessage);
    }
    EXPECT_EQ(holder.Release(), "exit 0");
    EXPECT_EQ(io.GetPendingCount(), 3);

    // From now on the store is on the file the path names.
    Holder second(site.HoldProgram());
    ASSERT_TRUE(second.Held());
    ExpectStoreTimesOut(site);
    EXPECT_EQ(io.GetPendingCount(), 0);
    EXPECT_EQ(second.Release(), "exit 0");
    EXPECT_EQ(io.LockDepth(), 0);
}

struct PlantedLockPath {
    const char* name;
    void (*plant)(const std::string& lockPath, const std::string& target);
};
void PrintTo(const PlantedLockPath& planted, std::ostream* os) { *os << planted.name; }

void PlantSymlink(const std::string& lockPath, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
}

void PlantDirectory(const std::string& lockPath, const std::string&) { ASSERT_EQ(::mkdir(lockPath.c_str(), 0777), 0); }

void PlantFifo(const std::string& lockPath, const std::string&) { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0666), 0); }

const PlantedLockPath kPlantedLockPaths[] = {
    {"SymbolicLink", PlantSymlink},
    {"Directory", PlantDirectory},
    {"Fifo", PlantFifo},
};

class ReliabilityLockPathPlanted : public testing::TestWithParam<PlantedLockPath> {};

// Something else at the lock's path: no lock is had, so nothing is read or
// changed (the store reports nothing pending, the writer adds nothing), the
// thing planted is left as it was, and once it is gone all works again.
TEST_P(ReliabilityLockPathPlanted, NoOneLocksOrChangesAnythingUntilItIsGone) {
    Site site(NoKeyBlock());
    ASSERT_EQ(site.AddBundles(4).size(), 4u);
    const std::string lockPath = site.LockFilePath();
    const std::string target = site.Root() + "/someone-elses-file";
    TestSupport::WriteFileText(target, "not a lock");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::unlink(lockPath.c_str()), 0);
    GetParam().plant(lockPath, target);
    const std::vector<unsigned char> before = TestSupport::ReadFileBytes(site.LogPath());

    Tracking::CLogIO io;
    io.SetLogPath(site.LogPath().c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    EXPECT_EQ(io.GetPendingCount(), 0);
    unsigned char chunk[4096];
    uint32_t length = sizeof chunk;
    EXPECT_EQ(io.GetBundles(chunk, &length, sizeof chunk), nullptr);
    EXPECT_EQ(length, 0u);
    Tracking::CLogWriter writer(site.LogPath().c_str(), Tracking::GuidMode::Vek1);
    const unsigned char payload[] = "refused";
    EXPECT_EQ(writer.AddBundle(payload, sizeof payload), 0u);

    EXPECT_EQ(TestSupport::ReadFileBytes(site.LogPath()), before);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(TestSupport::ReadFileText(target), "not a lock");

    std::error_code ec;
    fs::remove(lockPath, ec);
    EXPECT_EQ(io.GetPendingCount(), 4);
    ASSERT_EQ(site.DrainHere(0), 0);
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityLockPathPlanted, testing::ValuesIn(kPlantedLockPaths),
                         [](const testing::TestParamInfo<PlantedLockPath>& info) { return std::string(info.param.name); });

mode_t ModeOf(const std::string& path, uid_t* owner = nullptr) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (owner != nullptr) *owner = st.st_uid;
    return st.st_mode & 07777;
}

// Processes of different umasks: the lock file is open to all whatever the
// umask of the process that made it, and they exclude each other on it.
TEST(ReliabilityLock, DifferentUmasksMeetOnOneLockFile) {
    Site site(NoKeyBlock());
    ASSERT_EQ(::unlink(site.LockFilePath().c_str()), 0);

    ChildOptions private_holder = site.HoldProgram();
    private_holder.umask = 077;
    Holder holder(private_holder);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(ModeOf(site.LockFilePath()), 0666u);
    ExpectStoreTimesOut(site);
    EXPECT_EQ(holder.Release(), "exit 0");

    ChildOptions writer = site.WriterProgram(20, 1, 200);
    writer.umask = 0;
    ChildOptions host = site.HostProgram(0, 1024, {"--until-empty"});
    host.umask = 027;
    Child concurrent;
    ASSERT_TRUE(concurrent.Start(writer));
    EXPECT_EQ(RunToEnd(host, 60000), "exit 0");
    int status = 0;
    ASSERT_TRUE(concurrent.Wait(30000, status));
    EXPECT_EQ(DescribeStatus(status), "exit 0");
    ASSERT_EQ(site.DrainHere(1), 0);

    EXPECT_EQ(ModeOf(site.LockFilePath()), 0666u);
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, 20u);
}

constexpr int kUserA = 65533;
constexpr int kUserB = 65534;

// What another user's process needs of the installation: the folders to
// pass through, the log and the receipts to write.
void OpenToOtherUsers(const Site& site) {
    for (fs::path p = site.LogFolder(); p.string().size() >= site.Root().size(); p = p.parent_path())
        ::chmod(p.c_str(), 0777);
    TestSupport::WriteFileText(site.Receipts(), "");
    ::chmod(site.Receipts().c_str(), 0666);
    ::chmod(site.Records().c_str(), 0666);
}

std::string PendingAs(const Site& site, int uid, double* seconds = nullptr) {
    ChildOptions options;
    options.args = {AgentPath(), "pending", "--log", site.LogPath()};
    options.uid = uid;
    options.umask = 077;
    std::string output;
    const auto start = Clock::now();
    const std::string end = RunToEnd(options, 20000, &output);
    if (seconds != nullptr) *seconds = SecondsSince(start);
    return end == "exit 0" ? output : end;
}

// The process that makes the lock file is killed after the file exists and
// before its mode is widened (the creator's umask is 077). Nothing closed to
// other users may be left at the lock's name: another user's process still
// gets the lock and sees the log.
TEST(ReliabilityLock, CreatorKilledBeforeWideningLeavesNoLockFileClosedToOthers) {
    SiteOptions options = NoKeyBlock();
    options.creatorUmask = 0;  // the application keeps its log open to other users
    Site site(options);
    ASSERT_EQ(site.AddBundles(4).size(), 4u);
    ::chmod(site.LogPath().c_str(), 0666);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) OpenToOtherUsers(site);
    ASSERT_EQ(::unlink(site.LockFilePath().c_str()), 0);

    ChildOptions creator = site.HoldProgram();
    creator.umask = 077;
    if (asRoot) creator.uid = kUserA;
    creator.env = FaultEnvironment("chmod", 0, -1, "*");
    const std::string end = RunToEnd(creator, 20000);
    ASSERT_EQ(end.substr(0, 8), "signal 9") << "the creator was not stopped at its mode change: " << end;

    struct stat st{};
    if (::lstat(site.LockFilePath().c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666u) << "a lock file closed to other users is at the name";
    }
    if (asRoot) {
        EXPECT_EQ(PendingAs(site, kUserB), "4\n");
    }
    Tracking::CLogIO io;
    io.SetLogPath(site.LogPath().c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    EXPECT_EQ(io.GetPendingCount(), 4);
    EXPECT_EQ(ModeOf(site.LockFilePath()), 0666u);
}

// Two users, each under umask 077: the lock file the first one makes is the
// second one's lock too, and the second one delivers the log.
TEST(ReliabilityLock, TwoUsersUnderUmask077ShareTheLockFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    SiteOptions options = NoKeyBlock();
    options.creatorUmask = 0;  // the application keeps its log open to both
    Site site(options);
    ASSERT_EQ(site.AddBundles(6).size(), 6u);
    ::chmod(site.LogPath().c_str(), 0666);
    OpenToOtherUsers(site);
    ASSERT_EQ(::unlink(site.LockFilePath().c_str()), 0);

    ChildOptions holdAsA = site.HoldProgram();
    holdAsA.uid = kUserA;
    holdAsA.umask = 077;
    Holder holder(holdAsA);
    ASSERT_TRUE(holder.Held());
    uid_t owner = 0;
    EXPECT_EQ(ModeOf(site.LockFilePath(), &owner), 0666u);
    EXPECT_EQ(owner, static_cast<uid_t>(kUserA));

    double waited = 0;
    EXPECT_EQ(PendingAs(site, kUserB, &waited), "0\n");
    EXPECT_GE(waited, 1.5);
    EXPECT_EQ(holder.Release(), "exit 0");
    EXPECT_EQ(PendingAs(site, kUserB), "6\n");

    ChildOptions hostAsB = site.HostProgram(0, 4096, {"--until-empty"});
    hostAsB.uid = kUserB;
    hostAsB.umask = 077;
    EXPECT_EQ(RunToEnd(hostAsB, 60000), "exit 0");
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, 6u);
}

// A log that its writer made under umask 077 is closed to other users: their
// store sees nothing pending and changes nothing; the owner still delivers
// every bundle.
TEST(ReliabilityLock, LogPrivateToItsWriterIsLeftAloneByOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    Site site(NoKeyBlock());
    OpenToOtherUsers(site);
    ASSERT_EQ(::unlink(site.LogPath().c_str()), 0);

    ChildOptions writerAsA = site.WriterProgram(5, 1, 0);
    writerAsA.uid = kUserA;
    writerAsA.umask = 077;
    ASSERT_EQ(RunToEnd(writerAsA, 20000), "exit 0");
    uid_t owner = 0;
    EXPECT_EQ(ModeOf(site.LogPath(), &owner), 0600u);
    EXPECT_EQ(owner, static_cast<uid_t>(kUserA));
    const std::vector<unsigned char> before = TestSupport::ReadFileBytes(site.LogPath());

    EXPECT_EQ(PendingAs(site, kUserB), "0\n");
    ChildOptions hostAsB = site.HostProgram(0, 4096, {"--max-chunks", "3", "--max-cycles", "20"});
    hostAsB.uid = kUserB;
    EXPECT_EQ(RunToEnd(hostAsB, 60000), "exit 0");
    EXPECT_EQ(TestSupport::ReadFileBytes(site.LogPath()), before);

    ChildOptions hostAsA = site.HostProgram(1, 4096, {"--until-empty"});
    hostAsA.uid = kUserA;
    EXPECT_EQ(RunToEnd(hostAsA, 60000), "exit 0");
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, 5u);
}

}  // namespace
}  // namespace Reliability

namespace Reliability {
namespace {

// The lock's holder is the application, killed in the middle of adding a
// bundle, just before its k-th write to the log. The writer library makes
// four: slot, change counter, last bundle number, index entry; a plain writer
// of the format (--listed-order) writes change counter, last bundle number,
// index entry and then the slot, so that its entry names a slot that does not
// hold the bundle yet. The lock must
// be free at once, the log must stay sound, and every bundle whose addition
// completed must be delivered, while nothing goes out under the half-added
// bundle's number that is not its own; and the cycle must still come to
// "nothing left". The slot the bundle goes to held an older, delivered bundle
// that is still inside the file, or lies past the file's end.
struct HalfAdded {
    const char* name;
    int killBeforeWrite;
    bool staleSlotInsideFile;
    bool listedOrder;
};
void PrintTo(const HalfAdded& c, std::ostream* os) { *os << c.name; }

const HalfAdded kHalfAdded[] = {
    {"BeforeSlot_StaleSlot", 1, true, false},
    {"BeforeCounter_StaleSlot", 2, true, false},
    {"BeforeLastNumber_StaleSlot", 3, true, false},
    {"BeforeIndexEntry_StaleSlot", 4, true, false},
    {"BeforeSlot_PastEnd", 1, false, false},
    {"BeforeCounter_PastEnd", 2, false, false},
    {"BeforeLastNumber_PastEnd", 3, false, false},
    {"BeforeIndexEntry_PastEnd", 4, false, false},
    {"ListedOrder_BeforeCounter_StaleSlot", 1, true, true},
    {"ListedOrder_BeforeLastNumber_StaleSlot", 2, true, true},
    {"ListedOrder_BeforeIndexEntry_StaleSlot", 3, true, true},
    {"ListedOrder_BeforeSlot_StaleSlot", 4, true, true},
    {"ListedOrder_BeforeCounter_PastEnd", 1, false, true},
    {"ListedOrder_BeforeLastNumber_PastEnd", 2, false, true},
    {"ListedOrder_BeforeIndexEntry_PastEnd", 3, false, true},
    {"ListedOrder_BeforeSlot_PastEnd", 4, false, true},
};

class ReliabilityLockWriterKilledWhileAdding : public testing::TestWithParam<HalfAdded> {};

TEST_P(ReliabilityLockWriterKilledWhileAdding, NoHalfAddedBundleGoesOutAndNothingIsLost) {
    const HalfAdded& c = GetParam();
    SiteOptions layout;
    layout.slots = 8;
    layout.keyPending = false;
    Site site(layout);
    ASSERT_EQ(site.AddBundles(4).size(), 4u);
    if (c.staleSlotInsideFile) {
        // Bundles 1 and 2 (slots 0 and 1) delivered, 3 and 4 keep the file
        // long: the next bundle goes to slot 0, over bundle 1's bytes.
        CycleOptions one;
        one.base = site.Base();
        one.receipts = site.Receipts();
        one.maxChunk = 2 * (52 + 190);
        one.maxChunks = 1;
        ASSERT_EQ(RunHostCycles(one), 0);
        ASSERT_EQ(PendingNumbers(site.LogPath()), (std::set<uint32_t>{3, 4}));
    } else {
        // All delivered and the file cut to its first slot: the next bundle
        // after two more goes to slot 2, past the end.
        ASSERT_EQ(site.DrainHere(0), 0);
        ASSERT_EQ(site.AddBundles(2).size(), 2u);
    }
    const std::set<uint32_t> before = PendingNumbers(site.LogPath());

    ChildOptions writer = site.WriterProgram(1, 1, 0);
    if (c.listedOrder) writer.args.push_back("--listed-order");
    writer.env = FaultEnvironment("kill", static_cast<unsigned long>(c.killBeforeWrite - 1));
    const std::string end = RunToEnd(writer, 20000);
    ASSERT_EQ(end.substr(0, 8), "signal 9") << end;

    Tracking::CLogIO io;
    io.SetLogPath(site.LogPath().c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    EXPECT_GE(io.GetPendingCount(), static_cast<int32_t>(before.size()));
    // Killed between its entry and its slot, the plain writer leaves an entry
    // naming a slot that holds another bundle or nothing: the check reports
    // it. The host's cycle frees that entry, whose bundle was never added
    // whole, and still comes to "nothing left".
    const bool strandedEntry = c.listedOrder && c.killBeforeWrite == 4;
    if (strandedEntry) {
        const std::string tool = ToolPath();
        if (!tool.empty()) {
            ChildOptions verify;
            verify.args = {tool, "log", "verify", "--log", site.LogPath()};
            int status = 0;
            std::string output;
            ASSERT_TRUE(RunProgram(verify, 20000, status, output));
            EXPECT_NE(DescribeStatus(status), "exit 0");
            EXPECT_NE(output.find(c.staleSlotInsideFile ? "the slot holds bundle number" : "cannot be read"),
                      std::string::npos)
                << output;
        }
    } else {
        EXPECT_TRUE(LogVerifies(site.LogPath()));
    }
    EXPECT_EQ(RunToEnd(site.HostProgram(1, 4096, {"--until-empty", "--max-cycles", "200"}), 60000).substr(0, 6),
              "exit 0");
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, site.AddedBundles().size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityLockWriterKilledWhileAdding, testing::ValuesIn(kHalfAdded),
                         [](const testing::TestParamInfo<HalfAdded>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Reliability
