// Crash consistency: the host's upload cycle (a Controller driven through
// IUploadStream, in a child process) is killed with SIGKILL at pseudo-random
// points while another process keeps adding bundles with the writer library.
// Half of the runs kill the host from outside after a pseudo-random delay;
// the other half let the fault shim kill it just before its N-th write to the
// log, which lands inside acknowledgements and the shortening of the file.
// After every kill the log must pass `zodezazo log verify`, and every bundle
// ever added must have been received or still be pending; a bundle may come
// twice only from the chunk in flight when its host died.
//
// The points are derived from a seed and the run's index, so a run replays:
//   ZODEZAZO_CRASH_SEED=<seed> ZODEZAZO_CRASH_RUNS=<n> test_reliability_crash

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "ReliabilityTestSupport.h"

namespace Reliability {
namespace {

constexpr uint64_t kDefaultSeed = 0x2A0DE2A5EEDull;
constexpr int kDefaultRuns = 200;

uint64_t SeedFromEnvironment() {
    const char* text = std::getenv("ZODEZAZO_CRASH_SEED");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : kDefaultSeed;
}

int RunsFromEnvironment() {
    const char* text = std::getenv("ZODEZAZO_CRASH_RUNS");
    return text != nullptr && *text != '\0' ? std::atoi(text) : kDefaultRuns;
}

// Everything a run does comes from here: the same seed and index give the
// same chunk size, the same kind of kill and the same point.
struct RunPlan {
    long chunk = 0;
    bool selfKill = false;
    unsigned long writesBeforeKill = 0;  // self-kill: the host dies before write N + 1
    int delayMicroseconds = 0;           // outside kill
};

RunPlan PlanRun(uint64_t seed, int run) {
    std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(run + 1)));
    RunPlan plan;
    plan.chunk = 400 + static_cast<long>(random() % 3700);
    plan.selfKill = run % 2 == 0;
    plan.writesBeforeKill = random() % 30;
    plan.delayMicroseconds = 500 + static_cast<int>(random() % 40000);
    return plan;
}

TEST(ReliabilityCrash, HostKilledAtPseudoRandomPointsLosesNoBundle) {
    const uint64_t seed = SeedFromEnvironment();
    const int runs = RunsFromEnvironment();
    std::printf("crash consistency: seed 0x%llx, %d runs (ZODEZAZO_CRASH_SEED, ZODEZAZO_CRASH_RUNS)\n",
                static_cast<unsigned long long>(seed), runs);
    RecordProperty("seed", std::to_string(seed));

    SiteOptions layout;
    layout.slotSize = 256;
    layout.slots = 2048;
    Site site(layout);
    const std::string stopFile = site.Root() + "/stop";

    Child writer;
    ASSERT_TRUE(writer.Start(site.WriterProgram(-1, 1, 1500, stopFile)));

    int selfKills = 0;
    int outsideKills = 0;
    int stoppedFromOutside = 0;  // self-kill runs that never reached their write
    for (int run = 0; run < runs; ++run) {
        const RunPlan plan = PlanRun(seed, run);
        ChildOptions program = site.HostProgram(run, plan.chunk);
        if (plan.selfKill) program.env = FaultEnvironment("kill", plan.writesBeforeKill);

        Child host;
        ASSERT_TRUE(host.Start(program));
        int status = 0;
        if (plan.selfKill) {
            // A host with nothing to write for a second is stopped from outside.
            if (!host.Wait(1000, status)) ++stoppedFromOutside;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(plan.delayMicroseconds));
            host.Kill(SIGKILL);
            host.Wait(5000, status);
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "run " << run << " (seed 0x" << std::hex << seed << std::dec << "): the host ended with "
            << DescribeStatus(status);
        ++(plan.selfKill ? selfKills : outsideKills);

        ASSERT_TRUE(LogVerifies(site.LogPath())) << "after run " << run << " (seed 0x" << std::hex << seed << ")";
        const LedgerReport report = site.Ledger(false, false);
        ASSERT_TRUE(LedgerClean(report)) << "after run " << run << " (seed 0x" << std::hex << seed << ")";
    }

    TestSupport::WriteFileText(stopFile, "stop");
    int writerStatus = 0;
    ASSERT_TRUE(writer.Wait(20000, writerStatus));
    ASSERT_EQ(DescribeStatus(writerStatus), "exit 0");

    // One last host, left alone, delivers what is still pending.
    ASSERT_EQ(RunToEnd(site.HostProgram(runs, 4096, {"--until-empty"}), 120000), "exit 0");
    EXPECT_TRUE(LogVerifies(site.LogPath()));
    const LedgerReport report = site.Ledger(true, false);
    EXPECT_TRUE(LedgerClean(report));

    std::size_t inFlight = 0;
    for (const ChunkReceipt& chunk : ReadReceipts(site.Receipts()).chunks) inFlight += chunk.acknowledged ? 0 : 1;
    std::printf("crash consistency: %d kills (%d at a write to the log, %d from outside), %zu bundles added, "
                "%zu received, %zu received twice (%zu chunks in flight at a kill), %zu lost\n",
                selfKills + outsideKills, selfKills - stoppedFromOutside, outsideKills + stoppedFromOutside,
                report.added, report.received, report.duplicates, inFlight, report.problems.size());
    // The runs must have had something to do for the result to mean anything.
    EXPECT_GT(report.added, 100u);
    EXPECT_EQ(report.received, report.added);
}

}  // namespace
}  // namespace Reliability
