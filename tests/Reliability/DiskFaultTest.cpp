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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "ReliabilityTestSupport.h"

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

// No result may say "nothing left" while the file still holds bundles.
testing::AssertionResult NoResultClaimedAllDelivered(const Receipts& receipts) {
    for (const ChunkReceipt& chunk : receipts.chunks)
        if (chunk.acknowledged && chunk.result != static_cast<uint32_t>(S_OK)) {
            char result[16];
            std::snprintf(result, sizeof result, "0x%08X", chunk.result);
            return testing::AssertionFailure() << "run " << chunk.run << " chunk " << chunk.chunk << " got " << result;
        }
    return testing::AssertionSuccess();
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
    EXPECT_TRUE(NoResultClaimedAllDelivered(receipts));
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
        // Nothing reached the file, so nothing was freed there.
        EXPECT_TRUE(NoResultClaimedAllDelivered(receipts));
        EXPECT_EQ(PendingNumbers(site.LogPath()).size(), 12u);
    }
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    EXPECT_TRUE(LedgerClean(site.Ledger(false, true)));

    ASSERT_EQ(RunToEnd(site.HostProgram(1, 1024, {"--until-empty"}), 60000), "exit 0");
    ExpectEveryBundleDelivered(site, 12);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityDiskWriteFault, testing::ValuesIn(kWriteFaults),
                         [](const testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Reliability
