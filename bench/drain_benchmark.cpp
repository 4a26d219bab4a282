// The upload cycle's throughput: a full event log drained through
// IUploadStream, from BytesLeftToUpload to E_UPLOAD_NOTHING_LEFT, the host
// reading every chunk from its stream, beside references that move the same
// bundles in the same chunks: the floor (the least a store can do while it
// keeps the rules of every call, RuleFloor.h), the limit (the least I/O of
// the cycle, no rules at all), SQLite in WAL mode at two durabilities, and
// LMDB as it is and with a compacting copy at the end (the peers). Every
// store but plain LMDB gives its space back once it is empty, as the
// component cuts its emptied log: SQLite with VACUUM, LMDB by its compacting
// copy. After the drains, the bytes-left and key block benchmarks run, and a
// summary gives per case the medians and their spread, the ratios to the
// references, the heap's high-water mark during one drain, and the bytes each
// store keeps on disk after it.
//
// The stores take turns: each repetition runs every store of a case once (a
// few drains, their mean), in an order that rotates, so that the load of a
// shared machine falls on all of them alike; ratios are taken within a
// repetition, and the table gives medians over the repetitions.
//
// Options (before any of the benchmark library's own):
//   --folder DIR       make the logs below DIR (default: the system's
//                      temporary folder), to measure on that filesystem
//   --repetitions N    repetitions of every store, at least 7 (default 11)
//   --drains N         drains per store and repetition (default 2)
//   --cases TEXT       only the drain cases whose name contains TEXT
//                      (e.g. 16375x1KiB/full)
//   --stores LIST      only these stores, comma-separated (ours, floor,
//                      flock-floor, limit, sqlite-normal, sqlite-off, lmdb,
//                      lmdb-compact), e.g. to profile one of them alone;
//                      ratios need both of their stores
// Environment:
//   ZODEZAZO_BENCH_SMOKE=1   one drain of every store on small logs, every
//                            chunk of ours checked byte for byte (the test
//                            suite's run; no figure is judged)
//   ZODEZAZO_BENCH_SLOTS=N   at most N slots per log (any run)
//
// Every drain restores its store first (a copy of up to 64 MiB, not timed).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "LmdbPeer.h"
#include "MountInfo.h"
#include "RuleFloor.h"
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
constexpr int kMinRepetitions = 7;
constexpr int kDefaultRepetitions = 11;
constexpr int kDefaultDrains = 2;

struct RunOptions {
    bool smoke = false;
    uint32_t slotLimit = 0;  // 0: the shapes as they are
    int repetitions = kDefaultRepetitions;
    int drains = kDefaultDrains;
    std::string folder;  // empty: the system's temporary folder
    std::string cases;   // empty: every drain case
    std::string stores;  // empty: every store
};

// Takes this program's own options out of argv, leaving the benchmark
// library's. False, with error set, for an option it cannot use.
bool ReadOptions(int& argc, char** argv, RunOptions& options, std::string& error) {
    const char* smoke = std::getenv("ZODEZAZO_BENCH_SMOKE");
    options.smoke = smoke != nullptr && smoke[0] == '1';
    if (options.smoke) {
        options.slotLimit = kSmokeSlots;
        options.repetitions = 1;
        options.drains = 1;
    }
    if (const char* slots = std::getenv("ZODEZAZO_BENCH_SLOTS"); slots != nullptr && *slots != '\0') {
        const unsigned long value = std::strtoul(slots, nullptr, 10);
        if (value >= 1 && value <= 16375) options.slotLimit = static_cast<uint32_t>(value);
    }
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string name = argument;
        std::string value;
        bool hasValue = false;
        if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            hasValue = true;
        }
        if (name != "--folder" && name != "--repetitions" && name != "--drains" && name != "--cases" &&
            name != "--stores") {
            argv[kept++] = argv[i];
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (name == "--cases") {
            options.cases = value;
            continue;
        }
        if (name == "--stores") {
            options.stores = value;
            continue;
        }
        if (name == "--folder") {
            if (value.empty()) {
                error = "--folder needs a folder";
                return false;
            }
            options.folder = value;
            continue;
        }
        char* end = nullptr;
        const long number = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || number < 1 || number > 1000) {
            error = name + " takes a whole number from 1 to 1000, not \"" + value + "\"";
            return false;
        }
        if (name == "--repetitions") {
            if (number < kMinRepetitions && !options.smoke) {
                error = "--repetitions must be at least " + std::to_string(kMinRepetitions) +
                        " for a median worth quoting";
                return false;
            }
            options.repetitions = static_cast<int>(number);
        } else {
            options.drains = static_cast<int>(number);
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

std::string ChunkLabel(uint32_t chunkSize) {
    return chunkSize >= 1024 * 1024 ? std::to_string(chunkSize / (1024 * 1024)) + "MiB"
                                    : std::to_string(chunkSize / 1024) + "KiB";
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The files of every case, made on first use and kept for the whole run.
class Fixtures {
public:
    explicit Fixtures(const std::string& parent) : work_(parent) {}
    const std::filesystem::path& Root() const { return work_.Path(); }
    std::string LockPath() const { return (work_.Path() / "floor.lock").string(); }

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
    Bench::LmdbPeer& Lmdb(const DrainCase& drainCase) {
        auto& slot = lmdbPeers_[drainCase.Name()];
        if (!slot) slot = std::make_unique<Bench::LmdbPeer>(work_.Path(), drainCase);
        return *slot;
    }

private:
    Bench::WorkFolder work_;
    std::map<std::string, std::unique_ptr<Bench::LogFixture>> logs_;
    std::map<std::string, std::unique_ptr<Bench::SqlitePeer>> peers_;
    std::map<std::string, std::unique_ptr<Bench::LmdbPeer>> lmdbPeers_;
};

Fixtures* g_fixtures = nullptr;

enum class Store { Ours, Floor, FlockFloor, Limit, SqliteNormal, SqliteOff, Lmdb, LmdbCompact };
constexpr Store kAllStores[] = {Store::Ours,         Store::Floor,     Store::FlockFloor, Store::Limit,
                                Store::SqliteNormal, Store::SqliteOff, Store::Lmdb,       Store::LmdbCompact};
const char* StoreName(Store store) {
    switch (store) {
        case Store::Ours: return "ours";
        case Store::Floor: return "floor";
        case Store::FlockFloor: return "flock-floor";
        case Store::Limit: return "limit";
        case Store::SqliteNormal: return "sqlite-normal";
        case Store::SqliteOff: return "sqlite-off";
        case Store::Lmdb: return "lmdb";
        case Store::LmdbCompact: return "lmdb-compact";
    }
    return "?";
}

// The names of a comma-separated list of stores; none for an empty list.
std::vector<std::string> StoreNames(const std::string& list) {
    std::vector<std::string> names;
    for (std::size_t start = 0; !list.empty();) {
        const std::size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// Whether the list names the store; an empty list names all.
bool Chosen(const std::string& list, Store store) {
    const std::vector<std::string> names = StoreNames(list);
    return names.empty() || std::find(names.begin(), names.end(), StoreName(store)) != names.end();
}

// The first name of the list that is no store; empty when all are.
std::string UnknownStore(const std::string& list) {
    for (const std::string& name : StoreNames(list)) {
        const bool known = std::any_of(std::begin(kAllStores), std::end(kAllStores),
                                       [&name](Store store) { return name == StoreName(store); });
        if (!known) return name.empty() ? "(empty)" : name;
    }
    return {};
}

struct DrainKey {
    DrainCase drainCase;
    uint32_t chunkSize = 0;
    std::string Label() const { return drainCase.Name() + "/chunk" + ChunkLabel(chunkSize); }
};

// What a store keeps on disk right after a drain (the store still open):
// the log, or the database file and, for SQLite, its write-ahead log.
struct DiskBytes {
    uint64_t main = 0;
    uint64_t wal = 0;
    bool known = false;
};

// One store's repetitions of one case: the mean time per drain of each, and
// of its last call where the store has one (for the peers: VACUUM, the
// compacting copy); what it kept on disk after its last drain.
struct Samples {
    std::vector<double> seconds;
    std::vector<double> finalSeconds;
    DiskBytes kept;
    std::string error;  // the first failure; the store runs no more for the case
};

struct DrainRow {
    DrainKey key;
    std::vector<uint32_t> plan;
    std::vector<Store> stores;
    std::map<Store, Samples> samples;
};

std::vector<DrainRow> g_rows;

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

// Every frame of a chunk as the case's bundles give it, the key block (its
// bytes not compared) first where the tag names it.
Bench::ComponentHost::ChunkCheck FrameCheck(const DrainCase& drainCase, uint32_t keyBlockBytes) {
    return [drainCase, keyBlockBytes](const unsigned char* chunk, uint64_t length,
                                      const std::vector<uint32_t>& numbers) -> std::string {
        std::vector<unsigned char> payload(drainCase.PayloadLength());
        std::vector<unsigned char> frame(drainCase.FrameSize());
        uint64_t at = 0;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const uint32_t number = numbers[i];
            if (number == 0) {
                if (i != 0 || keyBlockBytes == 0) return "the tag names the key block out of place";
                at += keyBlockBytes;
                continue;
            }
            Bench::FillPayload(number, payload.data(), static_cast<uint32_t>(payload.size()));
            char recordId[Bench::kRecordIdLength];
            Bench::FillRecordId(number, recordId);
            const uint32_t size = Bench::WriteFrame(frame.data(), drainCase.guidMode, number, recordId, payload.data(),
                                                    static_cast<uint32_t>(payload.size()));
            if (at + size > length || std::memcmp(chunk + at, frame.data(), size) != 0)
                return "the frame of bundle " + std::to_string(number) + " is not the bundle as written";
            at += size;
        }
        if (at != length) return "the chunk holds " + std::to_string(length - at) + " bytes its tag does not name";
        return {};
    };
}

// One drain of the store, restored first; only the drain itself is timed.
DrainTally TimedDrain(const DrainRow& row, Store store, bool checkChunks, double& seconds, DiskBytes& kept) {
    const DrainCase& drainCase = row.key.drainCase;
    const bool sqlite = store == Store::SqliteNormal || store == Store::SqliteOff;
    const bool lmdb = store == Store::Lmdb || store == Store::LmdbCompact;
    Bench::LogFixture* log = sqlite || lmdb ? nullptr : &g_fixtures->Log(drainCase);
    Bench::SqlitePeer* peer = sqlite ? &g_fixtures->Peer(drainCase) : nullptr;
    Bench::LmdbPeer* lmdbPeer = lmdb ? &g_fixtures->Lmdb(drainCase) : nullptr;
    kept = DiskBytes{};
    DrainTally tally;
    Clock::time_point start;
    Clock::time_point end;
    switch (store) {
        case Store::Ours: {
            log->Restore();
            Bench::ComponentHost host(log->BaseFolder());
            const auto check = checkChunks ? FrameCheck(drainCase, log->KeyBlockBytes()) : nullptr;
            host.ReserveChunkBuffer(row.key.chunkSize);
            start = Clock::now();
            tally = host.Drain(row.key.chunkSize, row.plan.size() + 2, check);
            end = Clock::now();
            break;
        }
        case Store::Floor:
        case Store::FlockFloor: {
            log->Restore();
            std::vector<unsigned char> posted(row.key.chunkSize);
            start = Clock::now();
            tally = Bench::DrainAtFloor(
                *log, row.plan, row.key.chunkSize,
                store == Store::Floor ? Bench::FloorLock::LogLock : Bench::FloorLock::PrivateFlock,
                g_fixtures->LockPath(), posted);
            end = Clock::now();
            break;
        }
        case Store::Limit:
            log->Restore();
            start = Clock::now();
            tally = Bench::DrainAtLimit(*log, row.plan, row.key.chunkSize);
            end = Clock::now();
            break;
        case Store::SqliteNormal:
        case Store::SqliteOff:
            peer->RestoreAndOpen(store == Store::SqliteOff ? Bench::SqlitePeer::Durability::Off
                                                           : Bench::SqlitePeer::Durability::Normal);
            start = Clock::now();
            tally = peer->Drain(row.key.chunkSize);
            end = Clock::now();
            kept = DiskBytes{peer->DatabaseBytes(), peer->WalBytes(), true};
            peer->Close();
            break;
        case Store::Lmdb:
        case Store::LmdbCompact:
            lmdbPeer->RestoreAndOpen();
            start = Clock::now();
            tally = lmdbPeer->Drain(row.key.chunkSize, store == Store::LmdbCompact
                                                           ? Bench::LmdbPeer::SpaceReturn::CompactingCopy
                                                           : Bench::LmdbPeer::SpaceReturn::None);
            end = Clock::now();
            kept = DiskBytes{lmdbPeer->DataBytes(), 0, true};
            lmdbPeer->Close();
            break;
    }
    if (log != nullptr) {
        std::error_code missing;
        const auto size = std::filesystem::file_size(log->LogPath(), missing);
        if (!missing) kept = DiskBytes{size, 0, true};
    }
    seconds = Seconds(end - start);
    // Byte for byte what the frames of the case add up to (the references
    // read slots and frame nothing), and the key block exactly once where
    // the case asks for it.
    const uint64_t keyBlockBytes = store == Store::Ours ? log->KeyBlockBytes() : 0;
    const uint64_t expectedBytes = drainCase.TotalFrameBytes() + keyBlockBytes;
    const bool frames = store == Store::Ours || sqlite || lmdb;
    if (frames && tally.Ok() && tally.bytes != expectedBytes)
        tally.error = std::string(StoreName(store)) + " handed out " + std::to_string(tally.bytes) +
                      " bytes of frames, not " + std::to_string(expectedBytes);
    if (tally.Ok() && tally.keyBlocks != (keyBlockBytes != 0 ? 1u : 0u))
        tally.error = std::to_string(tally.keyBlocks) + " chunks opened with a key block";
    if (tally.Ok()) tally.error = CheckTally(tally, row);
    return tally;
}

// One repetition of one store on one case: drains of it, their mean.
void RunRepetition(DrainRow& row, Store store, const RunOptions& options) {
    Samples& samples = row.samples[store];
    if (!samples.error.empty()) return;
    double total = 0;
    double finalTotal = 0;
    try {
        for (int drain = 0; drain < options.drains; ++drain) {
            double seconds = 0;
            const DrainTally tally = TimedDrain(row, store, options.smoke, seconds, samples.kept);
            if (!tally.Ok()) {
                samples.error = tally.error;
                return;
            }
            total += seconds;
            finalTotal += tally.finalCallSeconds;
        }
    } catch (const std::exception& e) {
        samples.error = e.what();
        return;
    }
    samples.seconds.push_back(total / options.drains);
    samples.finalSeconds.push_back(finalTotal / options.drains);
}

// Every repetition of every store of every case, the stores of a case
// taking turns.
bool RunDrains(const RunOptions& options) {
    for (int repetition = 0; repetition < options.repetitions; ++repetition) {
        for (DrainRow& row : g_rows) {
            const std::size_t count = row.stores.size();
            for (std::size_t k = 0; k < count; ++k)
                RunRepetition(row, row.stores[(k + static_cast<std::size_t>(repetition)) % count], options);
        }
        std::fprintf(stderr, "drains: repetition %d of %d done\n", repetition + 1, options.repetitions);
    }
    bool ok = true;
    for (const DrainRow& row : g_rows)
        for (const auto& [store, samples] : row.samples)
            if (!samples.error.empty()) {
                std::printf("drain/%s/%s failed: %s\n", row.key.Label().c_str(), StoreName(store),
                            samples.error.c_str());
                ok = false;
            }
    return ok;
}

// The median of values and half their interquartile range.
struct Spread {
    double median = 0;
    double halfIqr = 0;
    bool known = false;
};

double Quantile(const std::vector<double>& sorted, double q) {
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.median = Quantile(values, 0.5);
    spread.halfIqr = (Quantile(values, 0.75) - Quantile(values, 0.25)) / 2;
    spread.known = true;
    return spread;
}

// Ratios of two stores' times within each repetition, where both ran.
std::vector<double> PairedRatios(const DrainRow& row, Store top, Store bottom) {
    std::vector<double> ratios;
    const auto a = row.samples.find(top);
    const auto b = row.samples.find(bottom);
    if (a == row.samples.end() || b == row.samples.end() || !a->second.error.empty() || !b->second.error.empty())
        return ratios;
    const std::size_t n = std::min(a->second.seconds.size(), b->second.seconds.size());
    for (std::size_t i = 0; i < n; ++i)
        if (b->second.seconds[i] > 0) ratios.push_back(a->second.seconds[i] / b->second.seconds[i]);
    return ratios;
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

// Notes whether any benchmark of the library failed.
class FailureReporter : public benchmark::ConsoleReporter {
public:
    FailureReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) failed = true;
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
    host.ReserveChunkBuffer(row.key.chunkSize);
    Bench::ResetHeapPeak();
    const int64_t before = Bench::LiveHeapBytes();
    const DrainTally tally = host.Drain(row.key.chunkSize, row.plan.size() + 2);
    const int64_t peak = Bench::HeapPeakBytes() - before;
    if (!tally.Ok()) error = tally.error;
    return peak;
}

int64_t MeasureSqlitePeak(const DrainRow& row, std::string& error) {
    Bench::SqlitePeer& peer = g_fixtures->Peer(row.key.drainCase);
    peer.RestoreAndOpen(Bench::SqlitePeer::Durability::Off);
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

// "16.90±0.42": a median and half the interquartile range.
std::string WithSpread(const Spread& spread, double scale, const char* format) {
    if (!spread.known) return "-";
    return Fixed(spread.median * scale, format) + "±" + Fixed(spread.halfIqr * scale, format);
}

bool IsFullTargetCase(const DrainRow& row, const RunOptions& options) {
    return options.slotLimit == 0 && row.key.drainCase.shape.slotCount == 16375 &&
           row.key.drainCase.shape.slotSize == 1024 && !row.key.drainCase.keyBlock;
}

// What a store kept on disk after its last drain of the row, in KiB.
std::string KeptKib(const DrainRow& row, Store store, bool wal) {
    const auto found = row.samples.find(store);
    if (found == row.samples.end() || !found->second.error.empty() || !found->second.kept.known) return "-";
    return Kib(static_cast<int64_t>(wal ? found->second.kept.wal : found->second.kept.main));
}

void PrintSummary(const RunOptions& options, const std::vector<PeakMemory>& peaks, bool onTmpfs) {
    std::printf(
        "\nDrain of a full log through IUploadStream, the host reading every chunk stream. Milliseconds per\n"
        "drain: the median of %d repetitions of %d drains each, ± half the interquartile range; the stores\n"
        "of a case take turns in every repetition. \"final\": the last UploadChunkResult alone (ours) and the\n"
        "floor's last acknowledgement and count; both include the shortening of the emptied log to its\n"
        "first slot, and both are part of the drain's time. \"floor\" takes the log's own lock, as its writers\n"
        "do, checks the log's identity in every locked operation, reads the raw-copy option for every chunk\n"
        "and copies every chunk out as the host does; \"flock\" is the same floor with a private flock that\n"
        "no writer takes (for comparison only). Both SQLite drains end with VACUUM; \"lmdb-c\" is LMDB ending\n"
        "with a compacting copy that replaces its file, \"lmdb\" LMDB keeping its file as it is.\n"
        "Ratios: medians of ours / reference within a repetition. Targets, 16375 x 1 KiB: ours / floor <= 1.2\n"
        "on every case; off tmpfs also ours / lmdb-c < 1 and ours / sqlite-off <= 0.5 (on tmpfs both are\n"
        "reported, not judged). Peak: the heap's high-water mark during one drain above what was alive\n"
        "before it (every block of the malloc family at its usable size, operator new and stdio included;\n"
        "SQLite at synchronous=OFF).\n\n",
        options.repetitions, options.drains);
    double load[3] = {0, 0, 0};
    const int loads = getloadavg(load, 3);
    std::printf("Machine: %ld cores online; load average %s.\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                loads >= 1 ? Fixed(load[0], "%.2f").c_str() : "unknown");
    std::printf("%-40s %6s %13s %12s %13s %12s %13s %13s %14s %13s %13s %13s %10s %10s %11s %11s %10s %10s %9s %10s\n",
                "case", "chunks", "ours ms", "final ms", "floor ms", "floor final", "flock ms", "limit ms",
                "sqlite-nm ms", "sqlite-off ms", "lmdb ms", "lmdb-c ms", "/floor", "/flock", "/sqlite-off",
                "/sqlite-nm", "/lmdb", "/lmdb-c", "peak KiB", "sqlite KiB");
    bool targetsMet = true;
    std::vector<std::string> misses;
    for (std::size_t i = 0; i < g_rows.size(); ++i) {
        const DrainRow& row = g_rows[i];
        auto spreadOf = [&](Store store, bool final) {
            auto found = row.samples.find(store);
            if (found == row.samples.end() || !found->second.error.empty()) return Spread{};
            return SpreadOf(final ? found->second.finalSeconds : found->second.seconds);
        };
        auto ms = [&](Store store, bool final = false) { return WithSpread(spreadOf(store, final), 1e3, "%.2f"); };
        const Spread toFloor = SpreadOf(PairedRatios(row, Store::Ours, Store::Floor));
        const Spread toFlock = SpreadOf(PairedRatios(row, Store::Ours, Store::FlockFloor));
        const Spread toOff = SpreadOf(PairedRatios(row, Store::Ours, Store::SqliteOff));
        const Spread toNormal = SpreadOf(PairedRatios(row, Store::Ours, Store::SqliteNormal));
        const Spread toLmdb = SpreadOf(PairedRatios(row, Store::Ours, Store::Lmdb));
        const Spread toCompact = SpreadOf(PairedRatios(row, Store::Ours, Store::LmdbCompact));
        auto ratio = [](const Spread& spread) { return WithSpread(spread, 1, "%.2f"); };
        std::printf("%-40s %6zu %13s %12s %13s %12s %13s %13s %14s %13s %13s %13s %10s %10s %11s %11s %10s %10s %9s %10s\n",
                    row.key.Label().c_str(), row.plan.size(), ms(Store::Ours).c_str(), ms(Store::Ours, true).c_str(),
                    ms(Store::Floor).c_str(), ms(Store::Floor, true).c_str(), ms(Store::FlockFloor).c_str(),
                    ms(Store::Limit).c_str(), ms(Store::SqliteNormal).c_str(), ms(Store::SqliteOff).c_str(),
                    ms(Store::Lmdb).c_str(), ms(Store::LmdbCompact).c_str(), ratio(toFloor).c_str(),
                    ratio(toFlock).c_str(), ratio(toOff).c_str(), ratio(toNormal).c_str(), ratio(toLmdb).c_str(),
                    ratio(toCompact).c_str(), Kib(peaks[i].ours).c_str(), Kib(peaks[i].sqlite).c_str());

        if (!IsFullTargetCase(row, options)) continue;
        auto judge = [&](const Spread& spread, double bound, bool strict, const char* what) {
            const bool met = spread.known && (strict ? spread.median < bound : spread.median <= bound);
            if (!met) {
                targetsMet = false;
                misses.push_back(row.key.Label() + ": ours / " + what + " " +
                                 (spread.known ? Fixed(spread.median, "%.2f") : std::string("not measured")) +
                                 (strict ? " >= " : " > ") + Fixed(bound, "%.2f"));
            }
        };
        judge(toFloor, 1.2, false, "floor");
        if (!onTmpfs) {
            judge(toCompact, 1.0, true, "lmdb-compact");
            judge(toOff, 0.5, false, "sqlite-off");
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

    std::printf(
        "\nSpace kept on disk right after a drain (KiB, the store still open), and the step that gives it back\n"
        "(ms, median): ours and the floor cut the emptied log to its first slot in their last call; SQLite\n"
        "vacuums (its WAL apart); LMDB keeps its file, lmdb-c replaces it by a compacted copy.\n\n");
    std::printf("%-40s %10s %10s %12s %12s %12s %12s %10s %10s %12s\n", "case", "ours", "floor", "sqlite-off",
                "sqlite WAL", "VACUUM ms", "sqlite-nm", "lmdb", "lmdb-c", "compact ms");
    for (const DrainRow& row : g_rows) {
        auto finalMs = [&](Store store) {
            auto found = row.samples.find(store);
            if (found == row.samples.end() || !found->second.error.empty()) return std::string("-");
            return WithSpread(SpreadOf(found->second.finalSeconds), 1e3, "%.2f");
        };
        std::printf("%-40s %10s %10s %12s %12s %12s %12s %10s %10s %12s\n", row.key.Label().c_str(),
                    KeptKib(row, Store::Ours, false).c_str(), KeptKib(row, Store::Floor, false).c_str(),
                    KeptKib(row, Store::SqliteOff, false).c_str(), KeptKib(row, Store::SqliteOff, true).c_str(),
                    finalMs(Store::SqliteOff).c_str(), KeptKib(row, Store::SqliteNormal, false).c_str(),
                    KeptKib(row, Store::Lmdb, false).c_str(), KeptKib(row, Store::LmdbCompact, false).c_str(),
                    finalMs(Store::LmdbCompact).c_str());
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
        row.key.drainCase = DrainCase{{count, 1024}, BundleFill::Full, Tracking::GuidMode::Vek1};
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

// The drain cases, with the stores that run each.
std::vector<std::string> AddDrainRows(const RunOptions& options) {
    std::vector<std::string> notes;
    const Tracking::GuidMode guidModes[] = {Tracking::GuidMode::Vek0, Tracking::GuidMode::Vek1};
    const BundleFill fills[] = {BundleFill::Small, BundleFill::Full};
    for (LogShape shape : kShapes) {
        if (options.slotLimit != 0) shape.slotCount = std::min(shape.slotCount, options.slotLimit);
        for (BundleFill fill : fills) {
            for (Tracking::GuidMode guid : guidModes) {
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
                    for (Store store : kAllStores)
                        if (Chosen(options.stores, store)) row.stores.push_back(store);
                    if (row.stores.empty() || row.key.Label().find(options.cases) == std::string::npos) continue;
                    g_rows.push_back(row);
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
        row.key.drainCase = DrainCase{shape, BundleFill::Full, Tracking::GuidMode::Vek1, true};
        row.key.chunkSize = 1024 * 1024;
        if (!Chosen(options.stores, Store::Ours) || row.key.Label().find(options.cases) == std::string::npos)
            return notes;
        const uint32_t keyBlockBytes = g_fixtures->Log(row.key.drainCase).KeyBlockBytes();
        row.plan = Bench::PlanChunks(row.key.drainCase, row.key.chunkSize, keyBlockBytes);
        row.stores = {Store::Ours};
        g_rows.push_back(row);
    } else {
        notes.push_back("skipped the key block drain: this build cannot seal a settings document");
    }
    return notes;
}

// The benchmarks of single calls, run by the benchmark library after the
// drains.
std::vector<std::string> RegisterCallBenchmarks(const RunOptions& options) {
    std::vector<std::string> notes;
    for (LogShape shape : kShapes) {
        if (options.slotLimit != 0) shape.slotCount = std::min(shape.slotCount, options.slotLimit);
        const DrainCase drainCase{shape, BundleFill::Full, Tracking::GuidMode::Vek1};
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
    RunOptions options;
    std::string optionError;
    if (!ReadOptions(argc, argv, options, optionError)) {
        std::fprintf(stderr, "zodezazo_drain_bench: %s\n", optionError.c_str());
        return 2;
    }
    if (const std::string unknown = UnknownStore(options.stores); !unknown.empty()) {
        std::fprintf(stderr, "zodezazo_drain_bench: --stores: no store is called %s\n", unknown.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    int status = 0;
    try {
        Fixtures fixtures(options.folder);
        g_fixtures = &fixtures;
        std::printf("Logs below %s\n", fixtures.Root().string().c_str());
        const std::string mount = Bench::DescribeMountOf(fixtures.Root().string());
        const bool onTmpfs = mount.rfind("tmpfs", 0) == 0;
        std::printf("Filesystem: %s\n", mount.c_str());
        Bench::UseComponentDefaults(fixtures.Root());

        std::vector<std::string> notes = AddDrainRows(options);
        const std::vector<std::string> callNotes = RegisterCallBenchmarks(options);
        notes.insert(notes.end(), callNotes.begin(), callNotes.end());
        for (const std::string& note : notes) std::printf("%s\n", note.c_str());

        if (!RunDrains(options)) status = 1;

        FailureReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (reporter.failed) status = 1;

        // One more drain per case, for its peak memory.
        std::vector<PeakMemory> peaks(g_rows.size());
        for (std::size_t i = 0; i < g_rows.size(); ++i) {
            if (!Bench::HeapCountingAvailable()) break;
            const DrainRow& row = g_rows[i];
            std::string error;
            peaks[i].ours = MeasureOurPeak(row, error);
            if (row.samples.count(Store::SqliteOff) != 0) peaks[i].sqlite = MeasureSqlitePeak(row, error);
            if (!error.empty()) {
                std::printf("peak memory drain of %s failed: %s\n", row.key.Label().c_str(), error.c_str());
                status = 1;
            }
        }
        PrintSummary(options, peaks, onTmpfs);
        if (!g_rows.empty() && !PrintMemorySweep(options)) status = 1;
        g_fixtures = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}
