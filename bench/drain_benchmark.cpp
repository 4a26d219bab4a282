// The upload cycle's throughput: a full event log drained through
// IUploadStream, from BytesLeftToUpload to E_UPLOAD_NOTHING_LEFT, beside two
// references that move the same bundles in the same chunks: the least I/O the
// cycle needs (the limit) and SQLite in WAL mode (the peer). After the runs a
// summary gives, per case, bundles per second, the time ratios ours / limit
// and ours / SQLite, and the heap's high-water mark during one drain.
//
// Environment:
//   ZODEZAZO_BENCH_SMOKE=1   one iteration per benchmark on small logs (the
//                            test suite's run; no figure is judged)
//   ZODEZAZO_BENCH_SLOTS=N   at most N slots per log (any run)
//
// Every drain restores its log first (a copy of up to 64 MiB, not timed), so
// a drain benchmark runs a fixed 10 drains, three times over; the summary
// takes the fastest of the three means.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchWorkload.h"
#include "ComponentDrain.h"
#include "HeapCounter.h"
#include "IoLimit.h"
#include "KeyBlockBench.h"
#include "SqlitePeer.h"

namespace {

using Bench::BundleFill;
using Bench::DrainCase;
using Bench::DrainTally;
using Bench::LogShape;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunkSizes[] = {64 * 1024, 1024 * 1024};
constexpr LogShape kShapes[] = {{16375, 1024}, {1024, 65535}};
constexpr uint32_t kSmokeSlots = 40;
constexpr int kDrainIterations = 10;
constexpr int kDrainRepetitions = 3;

struct RunOptions {
    bool smoke = false;
    uint32_t slotLimit = 0;  // 0: the shapes as they are
};

RunOptions ReadOptions() {
    RunOptions options;
    const char* smoke = std::getenv("ZODEZAZO_BENCH_SMOKE");
    options.smoke = smoke != nullptr && smoke[0] == '1';
    if (options.smoke) options.slotLimit = kSmokeSlots;
    if (const char* slots = std::getenv("ZODEZAZO_BENCH_SLOTS"); slots != nullptr && *slots != '\0') {
        const unsigned long value = std::strtoul(slots, nullptr, 10);
        if (value >= 1 && value <= 16375) options.slotLimit = static_cast<uint32_t>(value);
    }
    return options;
}

std::string ChunkLabel(uint32_t chunkSize) {
    return chunkSize >= 1024 * 1024 ? std::to_string(chunkSize / (1024 * 1024)) + "MiB"
                                    : std::to_string(chunkSize / 1024) + "KiB";
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The files of every case, made on first use and kept for the whole run.
class Fixtures {
public:
    const std::filesystem::path& Root() const { return work_.Path(); }

    Bench::LogFixture& Log(const DrainCase& drainCase) {
        auto& slot = logs_[drainCase.Name()];
        if (!slot) slot = std::make_unique<Bench::LogFixture>(work_.Path(), drainCase, Bench::SealKeyBlockSettings);
        return *slot;
    }
    Bench::SqlitePeer& Peer(const DrainCase& drainCase) {
        auto& slot = peers_[drainCase.Name()];
        if (!slot) slot = std::make_unique<Bench::SqlitePeer>(work_.Path(), drainCase);
        return *slot;
    }

private:
    Bench::WorkFolder work_;
    std::map<std::string, std::unique_ptr<Bench::LogFixture>> logs_;
    std::map<std::string, std::unique_ptr<Bench::SqlitePeer>> peers_;
};

Fixtures* g_fixtures = nullptr;

enum class Store { Ours, Limit, Sqlite };
const char* StoreName(Store store) {
    switch (store) {
        case Store::Ours: return "ours";
        case Store::Limit: return "limit";
        case Store::Sqlite: return "sqlite";
    }
    return "?";
}

struct DrainKey {
    DrainCase drainCase;
    uint32_t chunkSize = 0;
    std::string Label() const { return drainCase.Name() + "/chunk" + ChunkLabel(chunkSize); }
};

// What one benchmark measured, as the reporter saw it.
struct Measured {
    double secondsPerDrain = 0;
    bool error = false;
};

struct DrainRow {
    DrainKey key;
    std::vector<uint32_t> plan;
    std::map<Store, Measured> measured;
    double finalCallSeconds = 0;  // the fastest seen
};

std::vector<DrainRow> g_rows;
std::map<std::string, std::pair<std::size_t, Store>> g_drainByName;  // benchmark name -> row, store

// Empty when the drain moved every bundle of the case in the planned chunks.
std::string CheckTally(const DrainTally& tally, const DrainRow& row) {
    const uint64_t expected = row.key.drainCase.shape.slotCount;
    if (!tally.Ok()) return tally.error;
    if (tally.bundles != expected)
        return "drained " + std::to_string(tally.bundles) + " bundles of " + std::to_string(expected);
    if (tally.chunks != row.plan.size())
        return "used " + std::to_string(tally.chunks) + " chunks where the rule gives " +
               std::to_string(row.plan.size());
    return {};
}

// One drain of the store, restored first; only the drain itself is timed.
DrainTally TimedDrain(DrainRow& row, Store store, Bench::LogFixture* log, Bench::SqlitePeer* peer, double& seconds) {
    const DrainCase& drainCase = row.key.drainCase;
    DrainTally tally;
    Clock::time_point start;
    Clock::time_point end;
    if (store == Store::Ours) {
        log->Restore();
        Bench::ComponentHost host(log->BaseFolder());
        start = Clock::now();
        tally = host.Drain(row.key.chunkSize, row.plan.size() + 2);
        end = Clock::now();
        if (tally.Ok() && (row.finalCallSeconds == 0 || tally.finalCallSeconds < row.finalCallSeconds))
            row.finalCallSeconds = tally.finalCallSeconds;
    } else if (store == Store::Limit) {
        log->Restore();
        start = Clock::now();
        tally = Bench::DrainAtLimit(*log, row.plan, row.key.chunkSize);
        end = Clock::now();
    } else {
        peer->RestoreAndOpen();
        start = Clock::now();
        tally = peer->Drain(row.key.chunkSize);
        end = Clock::now();
        peer->Close();
    }
    seconds = Seconds(end - start);
    // Byte for byte what the frames of the case add up to (the limit frames
    // nothing), and the key block exactly once where the case asks for it.
    const uint64_t keyBlockBytes = store == Store::Ours ? log->KeyBlockBytes() : 0;
    const uint64_t expectedBytes = drainCase.TotalFrameBytes() + keyBlockBytes;
    if (store != Store::Limit && tally.Ok() && tally.bytes != expectedBytes)
        tally.error = std::string(StoreName(store)) + " handed out " + std::to_string(tally.bytes) +
                      " bytes of frames, not " + std::to_string(expectedBytes);
    if (tally.Ok() && tally.keyBlocks != (keyBlockBytes != 0 ? 1u : 0u))
        tally.error = std::to_string(tally.keyBlocks) + " chunks opened with a key block";
    return tally;
}

void RunDrain(benchmark::State& state, std::size_t rowIndex, Store store) {
    DrainRow& row = g_rows[rowIndex];
    double totalSeconds = 0;
    uint64_t drains = 0;
    std::string error;
    try {
        Bench::LogFixture* log = store == Store::Sqlite ? nullptr : &g_fixtures->Log(row.key.drainCase);
        Bench::SqlitePeer* peer = store == Store::Sqlite ? &g_fixtures->Peer(row.key.drainCase) : nullptr;
        if (log != nullptr && log->KeyBlockBytes() != 0)
            row.plan = Bench::PlanChunks(row.key.drainCase, row.key.chunkSize, log->KeyBlockBytes());
        for (auto _ : state) {
            double seconds = 0;
            const DrainTally tally = TimedDrain(row, store, log, peer, seconds);
            state.SetIterationTime(seconds);
            error = CheckTally(tally, row);
            if (!error.empty()) break;
            totalSeconds += seconds;
            ++drains;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (drains != 0 && totalSeconds > 0) {
        state.counters["bundles/s"] =
            static_cast<double>(row.key.drainCase.shape.slotCount) * static_cast<double>(drains) / totalSeconds;
        state.counters["chunks"] = static_cast<double>(row.plan.size());
    }
}

// BytesLeftToUpload on a full log: cold on a fresh controller (the header and
// index are read), warm on one controller asked again and again.
void RunBytesLeft(benchmark::State& state, DrainCase drainCase, bool cold) {
    std::string error;
    try {
        Bench::LogFixture& log = g_fixtures->Log(drainCase);
        log.Restore();
        const int64_t expected = static_cast<int64_t>(drainCase.shape.slotCount) * drainCase.shape.slotSize;
        std::unique_ptr<Bench::ComponentHost> warmHost;
        if (!cold) warmHost = std::make_unique<Bench::ComponentHost>(log.BaseFolder());
        for (auto _ : state) {
            int32_t bytes = 0;
            if (cold) {
                Bench::ComponentHost host(log.BaseFolder());
                const auto start = Clock::now();
                bytes = host.BytesLeft();
                state.SetIterationTime(Seconds(Clock::now() - start));
            } else {
                bytes = warmHost->BytesLeft();
            }
            if (bytes != expected) {
                error = "BytesLeftToUpload gave " + std::to_string(bytes) + ", not " + std::to_string(expected);
                break;
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
}

// Records every run for the summary and notes any failure.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) failed = true;
            auto found = g_drainByName.find(run.run_name.function_name);
            if (found == g_drainByName.end()) continue;
            Measured& measured = g_rows[found->second.first].measured[found->second.second];
            measured.error = measured.error || run.error_occurred;
            // With repetitions, the fastest: the machine is shared, and what
            // other work adds is not the drain's.
            if (!run.error_occurred && run.iterations > 0) {
                const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
                if (measured.secondsPerDrain == 0 || seconds < measured.secondsPerDrain)
                    measured.secondsPerDrain = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    bool failed = false;
};

// The heap's high-water mark over one drain, above what was alive before it.
struct PeakMemory {
    int64_t ours = -1;
    int64_t sqlite = -1;
};

int64_t MeasureOurPeak(const DrainRow& row, std::string& error) {
    Bench::LogFixture& log = g_fixtures->Log(row.key.drainCase);
    log.Restore();
    Bench::ComponentHost host(log.BaseFolder());
    Bench::ResetHeapPeak();
    const int64_t before = Bench::LiveHeapBytes();
    const DrainTally tally = host.Drain(row.key.chunkSize, row.plan.size() + 2);
    const int64_t peak = Bench::HeapPeakBytes() - before;
    if (!tally.Ok()) error = tally.error;
    return peak;
}

int64_t MeasureSqlitePeak(const DrainRow& row, std::string& error) {
    Bench::SqlitePeer& peer = g_fixtures->Peer(row.key.drainCase);
    peer.RestoreAndOpen();
    Bench::ResetHeapPeak();
    const int64_t before = Bench::LiveHeapBytes();
    const DrainTally tally = peer.Drain(row.key.chunkSize);
    const int64_t peak = Bench::HeapPeakBytes() - before;
    peer.Close();
    if (!tally.Ok()) error = tally.error;
    return peak;
}

std::string Kib(int64_t bytes) {
    if (bytes < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1024.0);
    return text;
}

std::string Fixed(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void PrintSummary(const RunOptions& options, const std::vector<PeakMemory>& peaks) {
    std::printf(
        "\nDrain of a full log through IUploadStream: time per drain, bundles per second, and the time\n"
        "ratios ours / limit (target <= 3 for 16375 x 1 KiB with 1 MiB chunks) and ours / SQLite\n"
        "(target <= 0.20, i.e. 5 times faster, for 16375 x 1 KiB with 64 KiB and 1 MiB chunks).\n"
        "Times are the fastest of the repetitions. \"final ms\": the last UploadChunkResult alone, whose\n"
        "pending count cuts the emptied log down to its first slot (the references have no such step).\n"
        "Peak: the heap's high-water mark during one drain above what was alive before it (every\n"
        "block of the malloc family at its usable size, operator new and stdio included).\n\n");
    double load[3] = {0, 0, 0};
    const int loads = getloadavg(load, 3);
    std::printf("Machine: %ld cores online; load average %s.\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                loads >= 1 ? Fixed(load[0], "%.2f").c_str() : "unknown");
    std::printf("%-43s %7s %6s %9s %9s %11s %9s %11s %9s %11s %7s %7s %9s %10s\n", "case", "bundles", "chunks",
                "ours ms", "final ms", "ours b/s", "limit ms", "limit b/s", "sqlite ms", "sqlite b/s", "/limit",
                "/sqlite", "peak KiB", "sqlite KiB");
    bool targetsMet = true;
    std::vector<std::string> misses;
    for (std::size_t i = 0; i < g_rows.size(); ++i) {
        const DrainRow& row = g_rows[i];
        auto time = [&](Store store) {
            auto found = row.measured.find(store);
            return found == row.measured.end() || found->second.error ? 0.0 : found->second.secondsPerDrain;
        };
        const double ours = time(Store::Ours);
        const double limit = time(Store::Limit);
        const double sqlite = time(Store::Sqlite);
        if (ours == 0 && limit == 0 && sqlite == 0) continue;
        const double bundles = row.key.drainCase.shape.slotCount;
        auto ms = [](double s) { return s > 0 ? Fixed(s * 1e3, "%.2f") : std::string("-"); };
        auto rate = [&](double s) { return s > 0 ? Fixed(bundles / s, "%.0f") : std::string("-"); };
        const double toLimit = ours > 0 && limit > 0 ? ours / limit : 0;
        const double toSqlite = ours > 0 && sqlite > 0 ? ours / sqlite : 0;
        std::printf("%-43s %7.0f %6zu %9s %9s %11s %9s %11s %9s %11s %7s %7s %9s %10s\n", row.key.Label().c_str(),
                    bundles, row.plan.size(), ms(ours).c_str(), ms(row.finalCallSeconds).c_str(), rate(ours).c_str(),
                    ms(limit).c_str(), rate(limit).c_str(), ms(sqlite).c_str(), rate(sqlite).c_str(),
                    toLimit > 0 ? Fixed(toLimit, "%.2f").c_str() : "-",
                    toSqlite > 0 ? Fixed(toSqlite, "%.3f").c_str() : "-", Kib(peaks[i].ours).c_str(),
                    Kib(peaks[i].sqlite).c_str());

        // The targets concern the full 16375 x 1 KiB log only.
        if (options.slotLimit != 0 || row.key.drainCase.shape.slotSize != 1024 || row.key.drainCase.keyBlock) continue;
        if (row.key.chunkSize == 1024 * 1024 && toLimit > 3) {
            targetsMet = false;
            misses.push_back(row.key.Label() + ": ours / limit " + Fixed(toLimit, "%.2f") + " > 3");
        }
        if (toSqlite > 0.2) {
            targetsMet = false;
            misses.push_back(row.key.Label() + ": ours / SQLite " + Fixed(toSqlite, "%.3f") + " > 0.20");
        }
    }
    if (options.slotLimit != 0) {
        std::printf("\nReduced logs (at most %" PRIu32 " slots): the targets are not judged.\n", options.slotLimit);
    } else if (targetsMet) {
        std::printf("\nTime targets: met.\n");
    } else {
        std::printf("\nTime targets missed:\n");
        for (const std::string& miss : misses) std::printf("  %s\n", miss.c_str());
    }
}

// Peak memory against the log's size: the same drain on logs of growing
// slot counts. Only the index, 4 bytes a slot, has to grow with the log.
bool PrintMemorySweep(const RunOptions& options) {
    if (!Bench::HeapCountingAvailable()) {
        std::printf("\nPeak memory: not counted in this build (the sanitizer owns the allocator).\n");
        return true;
    }
    std::vector<uint32_t> counts = {1024, 4096, 16375};
    if (options.slotLimit != 0) counts = {std::max<uint32_t>(1, options.slotLimit / 4), options.slotLimit};
    const uint32_t chunkSize = 1024 * 1024;
    std::printf("\nPeak memory against the log's size (1 KiB slots, full bundles, GUID mode 1, 1 MiB chunks):\n");
    std::printf("%8s %10s %10s\n", "slots", "index KiB", "peak KiB");
    bool ok = true;
    std::vector<std::pair<uint32_t, int64_t>> points;
    for (uint32_t count : counts) {
        DrainRow row;
        row.key.drainCase = DrainCase{{count, 1024}, BundleFill::Full, 1};
        row.key.chunkSize = chunkSize;
        row.plan = Bench::PlanChunks(row.key.drainCase, chunkSize);
        std::string error;
        const int64_t peak = MeasureOurPeak(row, error);
        if (!error.empty()) {
            std::printf("%8" PRIu32 "  drain failed: %s\n", count, error.c_str());
            ok = false;
            continue;
        }
        points.emplace_back(count, peak);
        std::printf("%8" PRIu32 " %10s %10s\n", count, Kib(4 * static_cast<int64_t>(count)).c_str(), Kib(peak).c_str());
    }
    if (points.size() >= 2 && points.back().first > points.front().first) {
        const double perSlot = static_cast<double>(points.back().second - points.front().second) /
                               static_cast<double>(points.back().first - points.front().first);
        std::printf("The peak grows by %.1f bytes per slot of the log (the index alone: 4).\n", perSlot);
    }
    return ok;
}

void SetDrainRuns(benchmark::internal::Benchmark* benchmark, const RunOptions& options) {
    benchmark->UseManualTime()->Unit(benchmark::kMillisecond);
    if (options.smoke)
        benchmark->Iterations(1);
    else
        benchmark->Iterations(kDrainIterations)->Repetitions(kDrainRepetitions);
}

std::vector<std::string> RegisterAll(const RunOptions& options) {
    std::vector<std::string> notes;
    const unsigned char guidModes[] = {0, 1};
    const BundleFill fills[] = {BundleFill::Small, BundleFill::Full};
    for (LogShape shape : kShapes) {
        if (options.slotLimit != 0) shape.slotCount = std::min(shape.slotCount, options.slotLimit);
        for (BundleFill fill : fills) {
            for (unsigned char guid : guidModes) {
                for (uint32_t chunkSize : kChunkSizes) {
                    DrainRow row;
                    row.key.drainCase = DrainCase{shape, fill, guid};
                    row.key.chunkSize = chunkSize;
                    row.plan = Bench::PlanChunks(row.key.drainCase, chunkSize);
                    if (row.plan.empty()) {
                        notes.push_back("skipped " + row.key.Label() + ": one frame takes " +
                                        std::to_string(row.key.drainCase.FrameSize()) +
                                        " bytes, more than the chunk; no host drains this log with that chunk size");
                        continue;
                    }
                    g_rows.push_back(row);
                    const std::size_t index = g_rows.size() - 1;
                    for (Store store : {Store::Ours, Store::Limit, Store::Sqlite}) {
                        const std::string name = "drain/" + row.key.Label() + "/" + StoreName(store);
                        g_drainByName[name] = {index, store};
                        auto* benchmark = benchmark::RegisterBenchmark(
                            name.c_str(), [index, store](benchmark::State& state) { RunDrain(state, index, store); });
                        SetDrainRuns(benchmark, options);
                    }
                }
            }
        }
    }

    // The key block in front of the first chunk: the component alone, the
    // references have no key block to deliver.
    if (Bench::KeyBlockCasesAvailable()) {
        LogShape shape = kShapes[0];
        if (options.slotLimit != 0) shape.slotCount = std::min(shape.slotCount, options.slotLimit);
        DrainRow row;
        row.key.drainCase = DrainCase{shape, BundleFill::Full, 1, true};
        row.key.chunkSize = 1024 * 1024;
        row.plan = Bench::PlanChunks(row.key.drainCase, row.key.chunkSize);
        g_rows.push_back(row);
        const std::size_t index = g_rows.size() - 1;
        const std::string name = "drain/" + row.key.Label() + "/ours";
        g_drainByName[name] = {index, Store::Ours};
        auto* benchmark = benchmark::RegisterBenchmark(
            name.c_str(), [index](benchmark::State& state) { RunDrain(state, index, Store::Ours); });
        SetDrainRuns(benchmark, options);
    } else {
        notes.push_back("skipped the key block drain: this build cannot seal a settings document");
    }

    for (LogShape shape : kShapes) {
        if (options.slotLimit != 0) shape.slotCount = std::min(shape.slotCount, options.slotLimit);
        const DrainCase drainCase{shape, BundleFill::Full, 1};
        for (bool cold : {true, false}) {
            const std::string name = "bytes_left/" + drainCase.Name() + (cold ? "/cold" : "/warm");
            auto* benchmark = benchmark::RegisterBenchmark(
                name.c_str(), [drainCase, cold](benchmark::State& state) { RunBytesLeft(state, drainCase, cold); });
            benchmark->Unit(benchmark::kMicrosecond);
            if (cold) benchmark->UseManualTime();
            if (options.smoke) benchmark->Iterations(1);
        }
    }

    std::string keyBlockNote;
    if (!Bench::RegisterKeyBlockBenchmarks(g_fixtures->Root(), options.smoke, keyBlockNote))
        notes.push_back(keyBlockNote);
    return notes;
}

}  // namespace

int main(int argc, char** argv) {
    const RunOptions options = ReadOptions();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    int status = 0;
    try {
        Fixtures fixtures;
        g_fixtures = &fixtures;
        // The component's defaults: no raw chunk copies from a developer's own
        // options file, no trace lines.
        const std::string config = (fixtures.Root() / "config").string();
        std::filesystem::create_directories(config);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        unsetenv("ZODEZAZO_DEBUG_OUTPUT");

        const std::vector<std::string> notes = RegisterAll(options);
        for (const std::string& note : notes) std::printf("%s\n", note.c_str());

        SummaryReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (reporter.failed) status = 1;

        // One more drain per case that ran, for its peak memory.
        std::vector<PeakMemory> peaks(g_rows.size());
        for (std::size_t i = 0; i < g_rows.size(); ++i) {
            if (!Bench::HeapCountingAvailable()) break;
            const DrainRow& row = g_rows[i];
            std::string error;
            if (row.measured.count(Store::Ours) != 0) peaks[i].ours = MeasureOurPeak(row, error);
            if (row.measured.count(Store::Sqlite) != 0) peaks[i].sqlite = MeasureSqlitePeak(row, error);
            if (!error.empty()) {
                std::printf("peak memory drain of %s failed: %s\n", row.key.Label().c_str(), error.c_str());
                status = 1;
            }
        }
        PrintSummary(options, peaks);
        bool anyDrainRan = false;
        for (const DrainRow& row : g_rows) anyDrainRan = anyDrainRan || !row.measured.empty();
        if (anyDrainRan && !PrintMemorySweep(options)) status = 1;
        g_fixtures = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}
