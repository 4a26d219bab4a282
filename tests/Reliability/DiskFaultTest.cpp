// Disk faults under the log store: a log file or folder that cannot be
// written (made immutable with chattr, since the tests run as root, for whom
// permission bits do not stop a write), and writes to the log that fail, come
// out short or lose what was buffered, made so by the fault shim in the
// host's process. The log must stay readable and pass `zodezazo log verify`,
// the host must not be told that nothing is left while bundles are, and no
// bundle may be lost: at worst it is sent again.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>

#include "ReliabilityTestSupport.h"
#include "LogWriter/LogWriter.h"
#include "UploadController/UploadStream.h"

namespace Reliability {
namespace {

namespace fs = std::filesystem;

// chattr +i for the life of the object: neither root nor anyone may change
// the file or, for a folder, its entries.
class Immutable {
public:
    explicit Immutable(std::string path) : path_(std::move(path)) {
        applied_ = RunChattr("+i");
    }
    ~Immutable() { Lift(); }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool Applied() const { return applied_; }
    void Lift() {
        if (applied_) RunChattr("-i");
        applied_ = false;
    }

private:
    bool RunChattr(const char* flag) const {
        ChildOptions options;
        options.args = {"/usr/bin/chattr", flag, path_};
        if (::access(options.args[0].c_str(), X_OK) != 0) return false;
        int status = 0;
        std::string output;
        return RunProgram(options, 10000, status, output) && DescribeStatus(status) == "exit 0";
    }

    std::string path_;
    bool applied_ = false;
};

bool CanWrite(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::size_t RawCopies(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("upload_chunk_", 0) == 0) ++count;
    return count;
}

// Over a log whose acknowledgements cannot be written, each cycle hands out
// every bundle (and the key block) once and then ends: a chunk that answers
// "nothing left" closes a cycle only when the cycle has sent all of expected,
// and no cycle sends anything twice.
testing::AssertionResult EachCycleSendsEverythingOnce(const Receipts& receipts, const std::set<uint32_t>& expected) {
    std::set<uint32_t> sent;
    int cycles = 0;
    for (const ChunkReceipt& chunk : receipts.chunks) {
        for (const ReceivedFrame& frame : chunk.frames)
            if (!sent.insert(frame.number).second)
                return testing::AssertionFailure() << "chunk " << chunk.chunk << " sends " << frame.number
                                                   << " again in cycle " << cycles;
        if (chunk.acknowledged && chunk.result == static_cast<uint32_t>(E_UPLOAD_NOTHING_LEFT)) {
            if (sent != expected)
                return testing::AssertionFailure() << "cycle " << cycles << " ended after " << sent.size()
                                                   << " of " << expected.size() << " items";
            sent.clear();
            ++cycles;
        }
    }
    return testing::AssertionSuccess() << cycles << " cycles";
}

void ExpectEveryBundleDelivered(const Site& site, std::size_t expected) {
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, true);
    EXPECT_TRUE(LedgerClean(report));
    EXPECT_EQ(report.received, expected);
}

TEST(ReliabilityDisk, ImmutableLogIsReadAndSentButNothingIsFreedUntilItCanBeWritten) {
    Site site;
    ASSERT_EQ(site.AddBundles(10).size(), 10u);
    const std::set<uint32_t> pendingBefore = PendingNumbers(site.LogPath());
    Immutable immutable(site.LogPath());
    if (!immutable.Applied() || CanWrite(site.LogPath())) GTEST_SKIP() << "chattr +i is not available here";

    EXPECT_EQ(RunToEnd(site.HostProgram(0, 1024, {"--max-chunks", "6", "--max-cycles", "40"}), 60000), "exit 0");
    const Receipts receipts = ReadReceipts(site.Receipts());
    ASSERT_EQ(receipts.chunks.size(), 6u);
    std::set<uint32_t> sentOnce = pendingBefore;
    sentOnce.insert(0);  // the key block
    EXPECT_TRUE(EachCycleSendsEverythingOnce(receipts, sentOnce));
    EXPECT_EQ(PendingNumbers(site.LogPath()), pendingBefore);
    EXPECT_TRUE(LogVerifies(site.LogPath()));

    immutable.Lift();
    ASSERT_EQ(RunToEnd(site.HostProgram(1, 1024, {"--until-empty"}), 60000), "exit 0");
    ExpectEveryBundleDelivered(site, 10);
    EXPECT_TRUE(PendingNumbers(site.LogPath()).empty());
}

TEST(ReliabilityDisk, ImmutableLogFolderOnlyCostsTheRawCopies) {
    Site site;
    site.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    ASSERT_EQ(site.AddBundles(8).size(), 8u);
    {
        Immutable immutable(site.LogFolder());
        if (!immutable.Applied()) GTEST_SKIP() << "chattr +i is not available here";
        ASSERT_EQ(site.DrainHere(0, 1024), 0);
        EXPECT_EQ(RawCopies(site.LogFolder()), 0u);
    }
    ExpectEveryBundleDelivered(site, 8);
    EXPECT_TRUE(PendingNumbers(site.LogPath()).empty());

    // The same installation, writable again, makes its copies.
    ASSERT_EQ(site.AddBundles(2).size(), 2u);
    ASSERT_EQ(site.DrainHere(1, 1024), 0);
    EXPECT_GE(RawCopies(site.LogFolder()), 1u);
}

struct WriteFault {
    const char* name;
    const char* mode;
    unsigned long after;  // writes that pass first
    long count;           // faulty writes, -1: all the rest
    bool everyWriteFails;
};
void PrintTo(const WriteFault& fault, std::ostream* os) { *os << fault.name; }

const WriteFault kWriteFaults[] = {
    {"EveryWriteFails", "fail", 0, -1, true},
    {"SecondWriteFails", "fail", 1, 1, false},
    {"DiskFullAfterFiveWrites", "fail", 5, -1, false},
    {"EveryWriteShort", "short", 0, -1, false},
    {"ThirdWriteShort", "short", 2, 1, false},
    {"CloseLosesBufferedWrites", "close", 0, -1, false},
    {"ShorteningFails", "truncate", 0, -1, false},
};

class ReliabilityDiskWriteFault : public testing::TestWithParam<WriteFault> {};

TEST_P(ReliabilityDiskWriteFault, LogStaysReadableAndNoBundleIsLost) {
    const WriteFault& fault = GetParam();
    SiteOptions layout;
    layout.slots = 64;
    Site site(layout);
    ASSERT_EQ(site.AddBundles(12).size(), 12u);

    ChildOptions faulty = site.HostProgram(0, 1024, {"--max-chunks", "8", "--max-cycles", "40"});
    faulty.env = FaultEnvironment(fault.mode, fault.after, fault.count);
    ASSERT_EQ(RunToEnd(faulty, 60000), "exit 0");
    const Receipts receipts = ReadReceipts(site.Receipts());
    EXPECT_FALSE(receipts.chunks.empty());
    if (fault.everyWriteFails) {
        // Nothing reached the file, so nothing was freed there; each cycle
        // still ended once it had sent everything.
        std::set<uint32_t> sentOnce = PendingNumbers(site.LogPath());
        EXPECT_EQ(sentOnce.size(), 12u);
        sentOnce.insert(0);  // the key block
        EXPECT_TRUE(EachCycleSendsEverythingOnce(receipts, sentOnce));
    }
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    EXPECT_TRUE(LedgerClean(site.Ledger(false, true)));

    ASSERT_EQ(RunToEnd(site.HostProgram(1, 1024, {"--until-empty"}), 60000), "exit 0");
    ExpectEveryBundleDelivered(site, 12);
}

// One cycle over a log that can be read but not written: every
// acknowledgement fails to reach the file, yet the cycle sends each bundle
// once and ends, with a trace line saying so; the bundles stay pending in the
// file for the next cycle.
struct Unwritable {
    const char* name;
    bool immutable;  // chattr +i, else every write fails in the fault shim
};
void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.name; }

class ReliabilityDiskUnwritable : public testing::TestWithParam<Unwritable> {};

TEST_P(ReliabilityDiskUnwritable, OneCycleSendsEachBundleOnceAndEnds) {
    const Unwritable& c = GetParam();
    Site site;
    ASSERT_EQ(site.AddBundles(3).size(), 3u);
    const std::set<uint32_t> pendingBefore = PendingNumbers(site.LogPath());
    const std::string trace = site.Root() + "/debug-output.txt";

    ChildOptions host = site.HostProgram(0, 4096, {"--max-chunks", "100000", "--max-cycles", "1"});
    if (!c.immutable) host.env = FaultEnvironment("fail", 0);
    host.env.emplace_back("ZODEZAZO_DEBUG_OUTPUT", trace);
    std::unique_ptr<Immutable> immutable;
    if (c.immutable) {
        immutable = std::make_unique<Immutable>(site.LogPath());
        if (!immutable->Applied() || CanWrite(site.LogPath())) GTEST_SKIP() << "chattr +i is not available here";
    }
    ASSERT_EQ(RunToEnd(host, 60000), "exit 0");
    if (immutable) immutable->Lift();

    const Receipts receipts = ReadReceipts(site.Receipts());
    std::set<uint32_t> sentOnce = pendingBefore;
    sentOnce.insert(0);  // the key block
    EXPECT_TRUE(EachCycleSendsEverythingOnce(receipts, sentOnce));
    ASSERT_FALSE(receipts.chunks.empty());
    EXPECT_EQ(receipts.chunks.back().result, static_cast<uint32_t>(E_UPLOAD_NOTHING_LEFT));
    EXPECT_EQ(PendingNumbers(site.LogPath()), pendingBefore);
    EXPECT_NE(TestSupport::ReadFileText(trace).find("EK: Unable to write the acknowledgement"), std::string::npos);

    // The next cycle, on a log that can be written, delivers them for good.
    ASSERT_EQ(RunToEnd(site.HostProgram(1, 4096, {"--until-empty"}), 60000), "exit 0");
    EXPECT_TRUE(PendingNumbers(site.LogPath()).empty());
}

const Unwritable kUnwritable[] = {{"Immutable", true}, {"EveryWriteFails", false}};
INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityDiskUnwritable, testing::ValuesIn(kUnwritable),
                         [](const testing::TestParamInfo<Unwritable>& info) { return std::string(info.param.name); });

// A writer killed while it creates the log leaves no log at all, never an
// empty or partial one after which every create and every add would refuse:
// the next writer, the command's or the library's, creates it.
TEST(ReliabilityDisk, AWriterKilledWhileCreatingTheLogLeavesNoLog) {
    Site site;
    const std::string tool = ToolPath();
    struct Creator {
        const char* name;
        ChildOptions program;
    };
    std::vector<Creator> creators = {{"the writer library, adding", site.WriterProgram(1, 1, 0)}};
    if (!tool.empty()) {
        ChildOptions create;
        create.args = {tool, "log", "create", "--log", site.LogPath()};
        creators.push_back({"zodezazo log create", create});
    }
    for (Creator& creator : creators) {
        SCOPED_TRACE(creator.name);
        ASSERT_EQ(0, ::unlink(site.LogPath().c_str()));
        ChildOptions killed = creator.program;
        killed.env = FaultEnvironment("kill", 0, -1, "events_v1.log.tmp");
        const std::string end = RunToEnd(killed, 20000);
        ASSERT_EQ(end.substr(0, 8), "signal 9") << end;
        EXPECT_FALSE(fs::exists(fs::symlink_status(site.LogPath())));

        ASSERT_EQ(RunToEnd(creator.program, 20000).substr(0, 6), "exit 0");
        EXPECT_TRUE(LogVerifies(site.LogPath()));
        EXPECT_EQ(site.AddBundles(1).size(), 1u);
    }
}

// An add whose slot cannot be written (a full disk, a failing device) leaves
// the header, change counter and last bundle number included, and the index
// byte for byte as they were. The full disk is a file size limit at the log's
// length: writes inside the file go through, the one that would grow it fails.
struct SlotFault {
    const char* name;
    const char* shimMode;  // null: the file size limit
};
void PrintTo(const SlotFault& c, std::ostream* os) { *os << c.name; }

class ReliabilityDiskSlotFault : public testing::TestWithParam<SlotFault> {};

TEST_P(ReliabilityDiskSlotFault, AnAddThatCannotWriteItsSlotLeavesHeaderAndIndexAsTheyWere) {
    const SlotFault& fault = GetParam();
    Site site;
    ASSERT_EQ(site.AddBundles(3).size(), 3u);
    Tracking::LogSnapshot snapshot;
    ASSERT_TRUE(Tracking::ReadLogSnapshot(site.LogPath().c_str(), snapshot));
    const std::size_t headerAndIndex = snapshot.header.dataOffset;
    const std::vector<unsigned char> before = TestSupport::ReadFileBytes(site.LogPath());

    ChildOptions writer = site.WriterProgram(1, 1, 0);
    if (fault.shimMode != nullptr) {
        writer.env = FaultEnvironment(fault.shimMode, 0);
    } else {
        if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not available here";
        // Ignored, the signal of an oversized write leaves the write to fail.
        std::vector<std::string> args = {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=\"$0\" -- \"$@\"",
                                         std::to_string(before.size())};
        args.insert(args.end(), writer.args.begin(), writer.args.end());
        writer.args = args;
    }
    EXPECT_NE(RunToEnd(writer, 60000).substr(0, 6), "exit 0");

    const std::vector<unsigned char> after = TestSupport::ReadFileBytes(site.LogPath());
    ASSERT_GE(after.size(), headerAndIndex);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + headerAndIndex, after.begin()));
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    EXPECT_EQ(site.AddBundles(1), std::vector<uint32_t>{4});
}

const SlotFault kSlotFaults[] = {{"DiskFull", nullptr}, {"EveryWriteFails", "fail"}, {"EveryWriteShort", "short"}};
INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityDiskSlotFault, testing::ValuesIn(kSlotFaults),
                         [](const testing::TestParamInfo<SlotFault>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityDiskWriteFault, testing::ValuesIn(kWriteFaults),
                         [](const testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Reliability
