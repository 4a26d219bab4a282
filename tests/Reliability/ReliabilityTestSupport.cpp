#include "ReliabilityTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Platform/NamedMutex_posix.h"

namespace Reliability {

namespace fs = std::filesystem;

std::string AgentPath() { return ZODEZAZO_RELIABILITY_AGENT; }
std::string ShimPath() { return ZODEZAZO_RELIABILITY_SHIM; }
std::string ToolPath() {
#ifdef ZODEZAZO_RELIABILITY_TOOL
    return ZODEZAZO_RELIABILITY_TOOL;
#else
    return std::string();
#endif
}

Site::Site(const SiteOptions& options) : root_(dir_.path().string()) {
    base_ = root_ + "/base/";
    logPath_ = base_ + "components/ek/events_v1.log";
    receipts_ = root_ + "/receipts.txt";
    records_ = root_ + "/records.txt";
    fs::create_directories(LogFolder());
    fs::create_directories(ConfigHome());
    configHome_ = std::make_unique<TestSupport::ScopedEnv>("XDG_CONFIG_HOME", ConfigHome());

    settings_ = TestSupport::CompleteSettings(TestSupport::TestRsaKey::Shared(1024).PublicKeyInfo());
    settings_.bundleSize = options.slotSize;
    settings_.logSizeMax = static_cast<uint32_t>(options.slotSize) * options.slots;
    if (!TestSupport::WriteSettingsBeside(logPath_, settings_)) throw std::runtime_error("settings not written");

    const mode_t previous = options.creatorUmask >= 0 ? ::umask(static_cast<mode_t>(options.creatorUmask)) : 0;
    const bool created = Tracking::CreateLogFileFromSettings(logPath_.c_str(), Tracking::GuidMode::Vek1);
    if (options.creatorUmask >= 0) ::umask(previous);
    if (!created) throw std::runtime_error("log not created");
    if (!options.keyPending) {
        Tracking::CLogIO io;
        io.SetLogPath(logPath_.c_str());
        io.SetStatusFlag(Tracking::StatusKeyPending, false);
    }
}

// The lock file lies beside the log and goes with the site's folder.
Site::~Site() = default;

std::string Site::LogFolder() const { return base_ + "components/ek"; }

std::string Site::LockFilePath() const { return Platform::NamedMutexFilePath(logPath_.c_str()); }

std::vector<uint32_t> Site::AddBundles(int count) {
    std::vector<uint32_t> numbers;
    Tracking::CLogWriter writer(logPath_.c_str(), Tracking::GuidMode::Vek1);
    std::FILE* records = std::fopen(records_.c_str(), "ab");
    for (int i = 0; i < count; ++i) {
        const uint64_t seq = nextSeq_++;
        const Bytes payload = MakePayload(seq);
        const uint32_t number = writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()));
        if (number == 0) break;
        numbers.push_back(number);
        if (records != nullptr) std::fprintf(records, "%u %llu\n", number, static_cast<unsigned long long>(seq));
    }
    if (records != nullptr) std::fclose(records);
    return numbers;
}

void Site::WriteOptions(const std::string& text) const {
    TestSupport::WriteFileText(ConfigHome() + "/Ombrel/Corvistane/vxek.ini", text);
}

ChildOptions Site::HostProgram(int run, long chunk, const std::vector<std::string>& extra) const {
    ChildOptions options;
    options.args = {AgentPath(), "host", "--base", base_, "--receipts", receipts_, "--run", std::to_string(run),
                    "--chunk", std::to_string(chunk)};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    return options;
}

// Appends to the same records file as AddBundles, so firstSeq should keep the child's sequence
// numbers clear of the in-process ones, which start at 1000000.
ChildOptions Site::WriterProgram(long long count, long long firstSeq, long long paceUs,
                                 const std::string& stopFile) const {
    ChildOptions options;
    options.args = {AgentPath(), "writer", "--log", logPath_, "--records", records_, "--count", std::to_string(count),
                    "--first-seq", std::to_string(firstSeq), "--pace-us", std::to_string(paceUs)};
    if (!stopFile.empty()) {
        options.args.push_back("--stop-file");
        options.args.push_back(stopFile);
    }
    return options;
}

ChildOptions Site::HoldProgram() const {
    ChildOptions options;
    options.args = {AgentPath(), "hold", "--log", logPath_};
    // Piped input and output let the test talk to the child while it runs.
    options.pipeStdin = true;
    options.captureOutput = true;
    return options;
}

int Site::DrainHere(int run, long chunk) const {
    CycleOptions options;
    options.base = base_;
    options.receipts = receipts_;
    options.run = run;
    options.maxChunk = chunk;
    options.untilEmpty = true;
    // Ends the run even if the log never becomes empty.
    options.maxCycles = 3000;
    return RunHostCycles(options);
}

LedgerReport Site::Ledger(bool final, bool allowDuplicates) const {
    const std::map<uint32_t, uint64_t> added = AddedBundles();
    std::set<uint32_t> pending;
    // Without the lock the pending set is unknown. Reporting a problem makes LedgerClean fail,
    // where an empty set would pass for a drained log.
    if (!PendingNumbersUnderLock(logPath_, pending)) {
        LedgerReport report;
        report.problems.push_back("the log's lock could not be had to look at the log");
        return report;
    }
    return CheckLedger(added, ReadReceipts(receipts_), pending, final, allowDuplicates);
}

std::vector<std::pair<std::string, std::string>> FaultEnvironment(const std::string& mode, unsigned long after,
                                                                  long count, const std::string& file) {
    // Options already in the environment are kept and the new one is joined with a colon: "a=1"
    // becomes "a=1:verify_asan_link_order=0".
    std::string asan;
    if (const char* current = std::getenv("ASAN_OPTIONS")) asan = current;
    // The shim is preloaded ahead of the sanitizer's runtime.
    asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", ShimPath()},
        {"ASAN_OPTIONS", asan},
        {"ZODEZAZO_FAULT_MODE", mode},
        {"ZODEZAZO_FAULT_FILE", file},
        {"ZODEZAZO_FAULT_AFTER", std::to_string(after)},
    };
    // A negative count leaves the variable out altogether instead of passing -1 to the shim.
    if (count >= 0) env.emplace_back("ZODEZAZO_FAULT_COUNT", std::to_string(count));
    return env;
}

testing::AssertionResult LogVerifies(const std::string& logPath) {
    const std::vector<std::string> problems = StructuralProblemsUnderLock(logPath, Tracking::GuidMode::Vek1);
    if (!problems.empty()) {
        std::string text;
        for (const std::string& problem : problems) text += "\n  " + problem;
        return testing::AssertionFailure() << logPath << " fails the structural check:" << text;
    }
    const std::string tool = ToolPath();
    if (tool.empty()) return testing::AssertionSuccess() << "(structural check only: no zodezazo command built)";
    ChildOptions options;
    options.args = {tool, "log", "verify", "--log", logPath};
    int status = 0;
    std::string output;
    if (!RunProgram(options, 20000, status, output))
        return testing::AssertionFailure() << "zodezazo log verify did not finish: " << output;
    if (DescribeStatus(status) != "exit 0")
        return testing::AssertionFailure() << "zodezazo log verify: " << DescribeStatus(status) << "\n" << output;
    return testing::AssertionSuccess() << output;
}

testing::AssertionResult LedgerClean(const LedgerReport& report) {
    if (report.problems.empty()) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << report.problems.size() << " problems (" << report.added << " added, " << report.received
            << " received, " << report.pending << " pending):";
    std::size_t shown = 0;
    for (const std::string& problem : report.problems) {
        // The heading gives the full number, the list stops at 20: with 25 problems it says 25 and
        // shows the first 20.
        if (++shown > 20) break;
        failure << "\n  " << problem;
    }
    return failure;
}

// A clean end gives exactly "exit 0", so callers can test for equality. Other ends carry the
// output after a colon, as in "exit 1: ...", and are matched by prefix. On a timeout *output is
// left untouched.
std::string RunToEnd(const ChildOptions& options, int timeoutMs, std::string* output) {
    int status = 0;
    std::string text;
    if (!RunProgram(options, timeoutMs, status, text)) return "did not end within " + std::to_string(timeoutMs) + " ms: " + text;
    if (output != nullptr) *output = text;
    return DescribeStatus(status) + (DescribeStatus(status) == "exit 0" ? std::string() : ": " + text);
}

}  // namespace Reliability
