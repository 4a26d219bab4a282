// The component under killed processes and a lock held elsewhere, on
// Windows: hosts (the reliability agent driving ZODezazo.dll in-process) and
// writers (the agent over the writer library) in processes of their own,
// ended with TerminateProcess at pseudo-random points; in the x64 build also
// an x86 host beside an x64 writer, on one log and one mutex. After every
// kill the log must pass the structural check and the ledger: every bundle a
// writer completed is still pending or was handed out, none came with
// another addition's payload, none came again after its chunk was
// acknowledged, and no payload is damaged.
//
// The points come from a seed, so a run replays; the count sets how long:
//   ZODEZAZO_WIN_KILL_SEED=<seed> ZODEZAZO_WIN_KILLS=<n> test_windows_reliability

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Platform/NamedMutex.h"
#include "ReliabilitySupport.h"
#include "SettingsFixture.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace Reliability;

// Kill ends a Windows child with TerminateProcess; the number is only what
// DescribeStatus reports back.
constexpr int kTerminated = 9;
const std::string kKilled = "signal 9";

struct Programs {
    std::string agent;
    std::string module;  // the host's DLL, of the agent's width
};

Programs OwnWidth() { return {ZODEZAZO_WIN_AGENT, ZODEZAZO_WIN_MODULE}; }

bool HasX86Programs() {
#ifdef ZODEZAZO_X86_AGENT
    return fs::exists(ZODEZAZO_X86_AGENT) && fs::exists(ZODEZAZO_X86_MODULE);
#else
    return false;
#endif
}

Programs X86() {
#ifdef ZODEZAZO_X86_AGENT
    return {ZODEZAZO_X86_AGENT, ZODEZAZO_X86_MODULE};
#else
    return {};
#endif
}

long long NumberFromEnvironment(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 0) : fallback;
}

// An installation below a temporary folder: key material, a sealed settings
// document with a generated key, and a log made from it, asking for the key
// block. The agents find the key material through the environment they
// inherit.
class Site {
public:
    Site() : root_(dir_.path().string()) {
        base_ = root_ + "\\base\\";
        log_ = base_ + "components\\ek\\events_v1.log";
        receipts_ = root_ + "\\receipts.txt";
        records_ = root_ + "\\records.txt";
        fs::create_directories(base_ + "components\\ek");
        TestSupport::SettingsValues settings =
            TestSupport::CompleteSettings(TestSupport::TestRsaKey::Shared(1024).PublicKeyInfo());
        settings.bundleSize = kSlotSize;
        settings.logSizeMax = kSlotSize * kSlots;
        if (!TestSupport::WriteSettingsBeside(log_, settings) || !Tracking::CreateLogFileFromSettings(log_.c_str(), Tracking::GuidMode::Vek1))
            throw std::runtime_error("installation not made");
        // A kernel mutex lives while any handle to it is open. This one keeps
        // the log's mutex through the kills, as a running application's
        // handle would, so that a holder's death shows as abandonment to the
        // next waiter instead of taking the mutex with it.
        char name[2 * Platform::kMaxPath];
        if (!Tracking::BuildLogMutexName(log_.c_str(), name, sizeof name)) throw std::runtime_error("no mutex name");
        keeper_ = Platform::NamedMutex(name, log_.c_str());
    }

    static constexpr uint32_t kSlotSize = 256;
    static constexpr uint32_t kSlots = 512;

    const std::string& Root() const { return root_; }
    const std::string& Log() const { return log_; }
    const std::string& ReceiptsPath() const { return receipts_; }
    const std::string& RecordsPath() const { return records_; }

    ChildOptions Host(const Programs& programs, int run, long chunk, const std::vector<std::string>& extra = {}) const {
        ChildOptions options;
        options.args = {programs.agent, "host",  "--base", base_, "--receipts", receipts_, "--run", std::to_string(run),
                        "--chunk",      std::to_string(chunk), "--module", programs.module};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        return options;
    }

    ChildOptions Writer(const Programs& programs, long long firstSeq, const std::string& stopFile) const {
        ChildOptions options;
        options.args = {programs.agent, "writer", "--log", log_, "--records", records_, "--first-seq",
                        std::to_string(firstSeq), "--pace-us", "2000", "--stop-file", stopFile};
        return options;
    }

    std::string LogFolder() const { return base_ + "components\\ek"; }

    ChildOptions Holder(const Programs& programs) const {
        ChildOptions options;
        options.args = {programs.agent, "hold", "--log", log_};
        options.pipeStdin = true;
        options.captureOutput = true;
        return options;
    }

    // Bundles added in this process, recorded as the writer program records
    // them.
    void AddBundles(int count, uint64_t firstSeq) const {
        Tracking::CLogWriter writer(log_.c_str(), Tracking::GuidMode::Vek1);
        std::FILE* records = std::fopen(records_.c_str(), "ab");
        ASSERT_NE(records, nullptr);
        for (int i = 0; i < count; ++i) {
            const Bytes payload = MakePayload(firstSeq + i);
            const uint32_t number = writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()));
            ASSERT_NE(number, 0u);
            std::fprintf(records, "%u %llu\n", number, static_cast<unsigned long long>(firstSeq + i));
        }
        std::fclose(records);
    }

    // The records are read before the log: a writer still running adds
    // after its record is read, never a record for a bundle not yet seen.
    LedgerReport Ledger(bool final) const {
        const std::map<uint32_t, uint64_t> added = ReadWriterRecords(records_);
        std::set<uint32_t> pending;
        if (!PendingNumbersUnderLock(log_, pending)) {
            LedgerReport report;
            report.problems.push_back("the log's lock could not be had to look at the log");
            return report;
        }
        return CheckLedger(added, ReadReceipts(receipts_), pending, final, false);
    }

private:
    TestSupport::ScopedKeyMaterial keys_;
    TestSupport::TempDir dir_;
    std::string root_;
    std::string base_;
    std::string log_;
    std::string receipts_;
    std::string records_;
    Platform::NamedMutex keeper_;
};

testing::AssertionResult Clean(const std::vector<std::string>& problems, const LedgerReport* report = nullptr) {
    if (problems.empty()) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    if (report != nullptr)
        failure << report->added << " added, " << report->received << " received, " << report->pending << " pending; ";
    failure << problems.size() << " problems:";
    std::size_t shown = 0;
    for (const std::string& problem : problems) {
        if (++shown > 20) break;
        failure << "\n  " << problem;
    }
    return failure;
}

std::size_t CountContaining(const std::vector<std::string>& problems, const char* text) {
    std::size_t count = 0;
    for (const std::string& problem : problems) count += problem.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Whether the log's mutex is free, held, or was left by an owner that died:
// the first waiter after such a death is told so, and then owns it.
Platform::WaitResult TakeAndGiveBack(const std::string& logPath) {
    char name[2 * Platform::kMaxPath];
    if (!Tracking::BuildLogMutexName(logPath.c_str(), name, sizeof name)) return Platform::WaitResult::Failed;
    Platform::NamedMutex mutex(name, logPath.c_str());
    const Platform::WaitResult result = mutex.Wait(2000);
    if (result == Platform::WaitResult::Obtained || result == Platform::WaitResult::Abandoned) mutex.Release();
    return result;
}

std::string RunToEnd(const ChildOptions& options, int timeoutMs = 120000) {
    int status = 0;
    std::string output;
    if (!RunProgram(options, timeoutMs, status, output))
        return "did not end within " + std::to_string(timeoutMs) + " ms: " + output;
    return DescribeStatus(status) + (DescribeStatus(status) == "exit 0" ? std::string() : ": " + output);
}

// ---------------------------------------------------------------------------
// Kills.

struct KillPlan {
    bool killWriter = false;
    int delayMilliseconds = 0;
    long chunk = 0;
};

KillPlan PlanKill(uint64_t seed, int run) {
    std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(run + 1)));
    KillPlan plan;
    // A third of the kills take a writer in the middle of its additions.
    plan.killWriter = random() % 3 == 0;
    // A program under Wine takes a few hundred milliseconds to reach its
    // first call: the spread covers start-up, the first cycles and later ones.
    plan.delayMilliseconds = 50 + static_cast<int>(random() % 1500);
    plan.chunk = 400 + static_cast<long>(random() % 3700);
    return plan;
}

void KillHostsAndWriters(const Programs& hosts, const Programs& writers) {
    const uint64_t seed = static_cast<uint64_t>(NumberFromEnvironment("ZODEZAZO_WIN_KILL_SEED", 0x5EED0F4B1Dll));
    const int kills = static_cast<int>(NumberFromEnvironment("ZODEZAZO_WIN_KILLS", 24));
    std::printf("kills under Wine: seed 0x%llx, %d kills (ZODEZAZO_WIN_KILL_SEED, ZODEZAZO_WIN_KILLS)\n",
                static_cast<unsigned long long>(seed), kills);
    testing::Test::RecordProperty("seed", std::to_string(seed));

    Site site;
    const std::string stopFile = site.Root() + "\\stop";
    // Each writer starts its sequence numbers well above the last one's, so
    // that the one a killed writer may have added without recording it is
    // its own and no other's.
    constexpr long long kSeqStride = 1000000;
    long long nextFirstSeq = 1;
    std::set<uint64_t> unrecordedCandidates;  // the next seq of each killed writer
    auto startWriter = [&](std::unique_ptr<Child>& writer) {
        writer = std::make_unique<Child>();
        ASSERT_TRUE(writer->Start(site.Writer(writers, nextFirstSeq, stopFile)));
    };
    long long writerFirstSeq = nextFirstSeq;
    std::unique_ptr<Child> writer;
    startWriter(writer);

    int hostKills = 0;
    int writerKills = 0;
    int abandoned = 0;
    for (int run = 0; run < kills; ++run) {
        const KillPlan plan = PlanKill(seed, run);
        const std::string where = "kill " + std::to_string(run) + " (seed " + std::to_string(seed) + ")";
        int status = 0;
        if (plan.killWriter) {
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMilliseconds));
            writer->Kill(kTerminated);
            writer->Wait(10000, status);
            ASSERT_EQ(DescribeStatus(status), kKilled) << where << ": the writer ended by itself";
            ++writerKills;
            // The addition in progress was the one after the writer's last record.
            long long last = writerFirstSeq - 1;
            for (const auto& [number, seq] : ReadWriterRecords(site.RecordsPath()))
                if (static_cast<long long>(seq) >= writerFirstSeq && static_cast<long long>(seq) < writerFirstSeq + kSeqStride)
                    last = std::max(last, static_cast<long long>(seq));
            unrecordedCandidates.insert(static_cast<uint64_t>(last + 1));
        } else {
            Child host;
            ASSERT_TRUE(host.Start(site.Host(hosts, run, plan.chunk)));
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMilliseconds));
            host.Kill(kTerminated);
            host.Wait(10000, status);
            // The host cycles until it is stopped: any other end is a fault
            // (3: a malformed chunk, 6: no Controller from the DLL).
            ASSERT_EQ(DescribeStatus(status), kKilled) << where << ": the host ended by itself";
            ++hostKills;
        }
        if (TakeAndGiveBack(site.Log()) == Platform::WaitResult::Abandoned) ++abandoned;

        ASSERT_TRUE(Clean(StructuralProblemsUnderLock(site.Log(), Tracking::GuidMode::Vek1))) << "after " << where;
        const LedgerReport report = site.Ledger(false);
        ASSERT_TRUE(Clean(report.problems, &report)) << "after " << where;

        if (plan.killWriter) {
            nextFirstSeq += kSeqStride;
            writerFirstSeq = nextFirstSeq;
            startWriter(writer);
        }
    }

    TestSupport::WriteFileText(stopFile, "stop");
    int writerStatus = 0;
    ASSERT_TRUE(writer->Wait(60000, writerStatus));
    ASSERT_EQ(DescribeStatus(writerStatus), "exit 0");

    // A last host of the hosts' width, left alone, hands out what is pending.
    ASSERT_EQ(RunToEnd(site.Host(hosts, kills, 4096, {"--until-empty"})), "exit 0");
    EXPECT_TRUE(Clean(StructuralProblemsUnderLock(site.Log(), Tracking::GuidMode::Vek1)));
    const LedgerReport report = site.Ledger(false);
    EXPECT_TRUE(Clean(report.problems, &report));
    EXPECT_TRUE(PendingNumbers(site.Log()).empty());

    // Handed out without a record: only a bundle that a killed writer had
    // completed, just before it could record it, one at most per kill.
    const std::map<uint32_t, uint64_t> added = ReadWriterRecords(site.RecordsPath());
    std::set<uint32_t> unrecorded;
    std::size_t inFlight = 0;
    for (const ChunkReceipt& chunk : ReadReceipts(site.ReceiptsPath()).chunks) {
        inFlight += chunk.acknowledged ? 0 : 1;
        for (const ReceivedFrame& frame : chunk.frames) {
            if (frame.number == 0 || added.count(frame.number) != 0) continue;
            EXPECT_EQ(unrecordedCandidates.count(frame.seq), 1u)
                << "bundle " << frame.number << " was handed out with addition " << frame.seq
                << ", which no writer completed";
            unrecorded.insert(frame.number);
        }
    }
    EXPECT_LE(unrecorded.size(), static_cast<std::size_t>(writerKills));
    EXPECT_EQ(report.received, report.added + unrecorded.size());

    std::printf("kills under Wine: %d kills (%d hosts, %d writers), %zu bundles added, %zu handed out "
                "(%zu completed by a killed writer before its record), %zu lost, %zu wrongly numbered, "
                "%zu duplicated (%zu chunks in flight at a kill), %d kills left the lock abandoned to this test\n",
                hostKills + writerKills, hostKills, writerKills, report.added, report.received, unrecorded.size(),
                CountContaining(report.problems, "lost"), CountContaining(report.problems, "payload of addition"),
                report.duplicates, inFlight, abandoned);
    // The runs must have had something to do for the result to mean anything.
    EXPECT_GT(report.added, 50u);
    EXPECT_GT(hostKills, 0);
    EXPECT_GT(writerKills, 0);
}

TEST(ReliabilityWin, HostsAndWritersOfThisWidthKilledLoseNoBundle) { KillHostsAndWriters(OwnWidth(), OwnWidth()); }

TEST(ReliabilityWin, X86HostsBesideX64WritersKilledLoseNoBundle) {
    if (!HasX86Programs()) GTEST_SKIP() << "the x64 build given the x86 build's folder runs this";
    KillHostsAndWriters(X86(), OwnWidth());
}

// ---------------------------------------------------------------------------
// The lock.

// A log store killed while it holds the log's mutex leaves it abandoned; the
// next host to wait is told so, owns it, and must take it as obtained: its
// whole cycle, from the first BytesLeftToUpload, sees the log as it is.
TEST(ReliabilityWin, LockLeftAbandonedByAKilledHolderGoesToTheNextHost) {
    Site site;
    site.AddBundles(20, 1);
    ASSERT_FALSE(HasFailure());

    Child holder;
    ASSERT_TRUE(holder.Start(site.Holder(OwnWidth())));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(30000, line));
    ASSERT_EQ(line, "held");
    holder.Kill(kTerminated);
    int status = 0;
    holder.Wait(10000, status);
    ASSERT_EQ(DescribeStatus(status), kKilled);

    // Nothing in this process touches the mutex before the host does.
    ASSERT_EQ(RunToEnd(site.Host(OwnWidth(), 1, 4096, {"--until-empty"})), "exit 0");
    const Receipts receipts = ReadReceipts(site.ReceiptsPath());
    ASSERT_FALSE(receipts.cycles.empty());
    // The key block and the 20 bundles, each in a slot of its own.
    EXPECT_EQ(receipts.cycles.front().bytesLeft, 21 * static_cast<long>(Site::kSlotSize));
    const LedgerReport report = site.Ledger(true);
    EXPECT_TRUE(Clean(report.problems, &report));
    EXPECT_EQ(report.received, 20u);

    // And a writer after it adds as before: the mutex went back to free.
    site.AddBundles(1, 100);
    EXPECT_EQ(TakeAndGiveBack(site.Log()), Platform::WaitResult::Obtained);
}

// The log's mutex held by another process for longer than the host waits:
// every call that needs the log gives its documented value after its wait
// (no bytes left, no chunk), nothing is lost, and once the holder lets go the
// next cycle hands everything out.
TEST(ReliabilityWin, LockHeldByAnotherProcessFailsTheCallsAndKeepsTheBundles) {
    Site site;
    site.AddBundles(10, 1);
    ASSERT_FALSE(HasFailure());
    const std::set<uint32_t> before = PendingNumbers(site.Log());

    Child holder;
    ASSERT_TRUE(holder.Start(site.Holder(OwnWidth())));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(30000, line));
    ASSERT_EQ(line, "held");

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunToEnd(site.Host(OwnWidth(), 1, 4096, {"--max-cycles", "1"})), "exit 0");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("one cycle against a held lock took %.1f s\n", seconds);
    Receipts receipts = ReadReceipts(site.ReceiptsPath());
    ASSERT_EQ(receipts.cycles.size(), 1u);
    EXPECT_EQ(receipts.cycles[0].bytesLeft, 0);
    EXPECT_EQ(receipts.cycles[0].noChunkResult, std::optional<uint32_t>(static_cast<uint32_t>(E_FAIL)));
    EXPECT_TRUE(receipts.chunks.empty());
    EXPECT_TRUE(holder.Running());

    holder.CloseStdin();
    ASSERT_TRUE(holder.ReadLine(30000, line));
    EXPECT_EQ(line, "released");
    int status = 0;
    ASSERT_TRUE(holder.Wait(30000, status));
    EXPECT_EQ(PendingNumbers(site.Log()), before);

    ASSERT_EQ(RunToEnd(site.Host(OwnWidth(), 2, 4096, {"--until-empty"})), "exit 0");
    const LedgerReport report = site.Ledger(true);
    EXPECT_TRUE(Clean(report.problems, &report));
    EXPECT_EQ(report.received, 10u);
}

// ---------------------------------------------------------------------------
// Links at the names the component writes.

enum class LinkKind {
    Hard,
    Symbolic,      // the system's own symbolic link to a file
    HostSymbolic,  // under Wine: a symbolic link of the host's file system
};

// Wine's name for a file on the host, or empty when this is no Wine.
std::string HostPath(const std::string& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return std::string();
    const std::wstring wide(path.begin(), path.end());
    char* converted = convert(wide.c_str());
    if (converted == nullptr) return std::string();
    std::string result = converted;
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return result;
}

// Makes a link of the kind at a file's name. Wine 8's CreateSymbolicLinkA
// reports success and makes nothing, so a symbolic link counts only where
// one is there afterwards. What Wine has instead are the host's own links,
// which its programs see as the file they lead to; Wine starts host programs
// too, ln among them.
bool MakeLink(const std::string& at, const std::string& target, LinkKind kind) {
    switch (kind) {
        case LinkKind::Hard:
            return ::CreateHardLinkA(at.c_str(), target.c_str(), nullptr) != FALSE;
        case LinkKind::Symbolic: {
            if (!::CreateSymbolicLinkA(at.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
                return false;
            const DWORD attributes = ::GetFileAttributesA(at.c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }
        case LinkKind::HostSymbolic: {
            const std::string hostAt = HostPath(at);
            const std::string hostTarget = HostPath(target);
            if (hostAt.empty() || hostTarget.empty()) return false;
            // A host program started by Wine gives no handle that tells its
            // end: the link is there once the file can be seen through it.
            std::string line = "/bin/ln -s \"" + hostTarget + "\" \"" + hostAt + "\"";
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
                return false;
            ::CloseHandle(info.hThread);
            ::CloseHandle(info.hProcess);
            for (int i = 0; i < 1000; ++i) {
                if (::GetFileAttributesA(at.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
                ::Sleep(10);
            }
            return false;
        }
    }
    return false;
}

// How many names the file at path has.
DWORD NameCount(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL known = ::GetFileInformationByHandle(file, &information);
    ::CloseHandle(file);
    return known ? information.nNumberOfLinks : 0;
}

class LinkedNames : public testing::TestWithParam<LinkKind> {
protected:
    void SetUp() override { TestSupport::WriteFileText(victim_, kVictimText); }

    // Wine's DeleteFileA on a host link removes the file it leads to, and
    // leaves the link: each planted link goes by a file renamed over it.
    void TearDown() override {
        for (const std::string& link : links_) {
            const std::string spare = link + ".spare";
            TestSupport::WriteFileText(spare, "");
            ::MoveFileExA(spare.c_str(), link.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }

    // False where this system makes no link of the kind: the test skips.
    bool Plant(const std::string& at) {
        if (!MakeLink(at, victim_, GetParam())) return false;
        links_.push_back(at);
        return true;
    }

    // One cycle of a host whose options ask for the raw copy of each chunk.
    std::string RunCycle(int run) {
        TestSupport::WriteFileText(site_.Root() + "\\config\\Ombrel\\Corvistane\\vxek.ini",
                                   "[Tracking]\nTrackingRawOutput=1\n");
        ChildOptions host = site_.Host(OwnWidth(), run, 4096, {"--until-empty"});
        // The application-data folder of these Wine configurations.
        host.env = {{"XDG_CONFIG_HOME", site_.Root() + "\\config"}};
        return RunToEnd(host);
    }

    bool VictimUnchanged() const { return TestSupport::ReadFileText(victim_) == kVictimText; }

    static constexpr const char* kVictimText = "a file of someone else's\n";
    std::vector<std::string> links_;
    Site site_;
    const std::string victim_ = site_.Root() + "\\victim.txt";
};

// The raw copy's name is predictable: a link planted there must not carry
// the chunk into the file it leads to. The copy replaces the link.
TEST_P(LinkedNames, ARawCopyReplacesALinkAtItsName) {
    site_.AddBundles(1, 1);
    ASSERT_FALSE(HasFailure());
    // The first chunk: the key block and bundle 1, of the settings' user.
    const std::string copy = site_.LogFolder() + "\\upload_chunk_123456789abcdef_0_1.bin";
    if (!Plant(copy)) GTEST_SKIP() << "no link of this kind can be made here";

    ASSERT_EQ(RunCycle(1), "exit 0");
    EXPECT_TRUE(VictimUnchanged()) << "the file the link leads to was written or removed";
    EXPECT_EQ(NameCount(victim_), 1u);
    const std::vector<unsigned char> copied = TestSupport::ReadFileBytes(copy);
    ASSERT_GE(copied.size(), 4u);
    EXPECT_EQ(std::string(copied.begin(), copied.begin() + 4), "VEK0");
    const LedgerReport report = site_.Ledger(true);
    EXPECT_TRUE(Clean(report.problems, &report));
}

// A link at the log's name to a file that is no log: the host finds nothing
// to send and writes nothing into that file.
TEST_P(LinkedNames, ALinkAtTheLogsNameToAnotherFileIsNotWrittenThrough) {
    ASSERT_TRUE(::DeleteFileA(site_.Log().c_str()));
    if (!Plant(site_.Log())) GTEST_SKIP() << "no link of this kind can be made here";

    ASSERT_EQ(RunCycle(1), "exit 0");
    EXPECT_TRUE(VictimUnchanged()) << "the file the link leads to was written or removed";
    const Receipts receipts = ReadReceipts(site_.ReceiptsPath());
    ASSERT_FALSE(receipts.cycles.empty());
    EXPECT_EQ(receipts.cycles.front().bytesLeft, 0);
    EXPECT_TRUE(receipts.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(ReliabilityWin, LinkedNames,
                         testing::Values(LinkKind::Hard, LinkKind::Symbolic, LinkKind::HostSymbolic),
                         [](const testing::TestParamInfo<LinkKind>& info) {
                             switch (info.param) {
                                 case LinkKind::Hard: return std::string("Hard");
                                 case LinkKind::Symbolic: return std::string("Symbolic");
                                 case LinkKind::HostSymbolic: return std::string("HostSymbolic");
                             }
                             return std::string();
                         });

}  // namespace
