// The upload cycle beside a busy application: a host drains a backlog
// through IUploadStream while the application's writer, in a process of its
// own, adds bundles to the same log through the writer library (each add
// takes the log's own lock, as every writer's does). The writer adds back to
// back, and again paced (one add every 500 µs by default); the same drain
// with no writer is the reference. Every step of the host asks what is left
// (BytesLeftToUpload, as a host showing progress does), takes a chunk and
// reads its stream whole, and reports it delivered.
//
// Reported per chunk size and writer mode: p50 / p99 / max of the writer's
// add and of each host call, and the time until every bundle of the backlog
// was acknowledged, with its ratio to the drain alone. The writer alone (no
// host) gives the add's own time. Also a pending count's cost on a full idle
// log: cached, and right after one add by the writer.
//
// The modes take turns: each repetition runs alone, back to back and paced
// on every chunk size, in an order that rotates, so that the load of a
// shared machine falls on all of them alike. Drain times and ratios are
// medians over the repetitions (a ratio is taken within one repetition).
// The call times are pooled over all repetitions before their percentiles
// are taken: a drain with 1 MiB chunks makes only a handful of calls, too
// few for a p99 of its own. The writer's times come back through a block of
// shared memory; only the adds that began while the host was draining count
// for the modes with a host.
//
// Every drain with a writer is checked: no bundle handed out twice, every
// bundle of the backlog acknowledged, and every bundle the writer added
// either acknowledged or still pending in the log afterwards. The writer
// never adds more bundles than the log had free slots when it started, so
// that it never has to overwrite one.
//
// Options:
//   --folder DIR        make the logs below DIR (default: the system's
//                       temporary folder), to measure on that filesystem
//   --slots N           slots of the log (default 16375)
//   --slot-size BYTES   bytes per slot (default 1024); every bundle fills one
//   --backlog N         bundles in the log when the drain starts (default 8192)
//   --chunks LIST       chunk sizes in bytes, comma-separated (default
//                       65536,1048576)
//   --pace US           microseconds between the paced writer's adds (500)
//   --repetitions N     repetitions, at least 5 (default 21)
//   --smoke             small log, one repetition, every check; prints the
//                       table and judges no figure (also ZODEZAZO_BENCH_SMOKE=1)

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchWorkload.h"
#include "ComponentDrain.h"
#include "LogWriter/LogWriter.h"
#include "MountInfo.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bench::BundleFill;
using Bench::DrainCase;

constexpr int kMinRepetitions = 5;

struct RunOptions {
    bool smoke = false;
    std::string folder;
    uint32_t slots = 16375;
    uint32_t slotSize = 1024;
    uint32_t backlog = 8192;
    std::vector<uint32_t> chunkSizes = {64 * 1024, 1024 * 1024};
    uint32_t paceMicroseconds = 500;
    int repetitions = 21;
    // Adds of the writer alone, and samples of each pending count.
    uint32_t aloneAdds = 2000;
    uint32_t countSamples = 200;
};

bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || text[0] == '-' || number < low || number > high) return false;
    value = number;
    return true;
}

// The options that set one whole number of the run.
struct NumberOption {
    const char* name;
    uint64_t low;
    uint64_t high;
    const char* what;
    uint32_t* target;
};

std::array<NumberOption, 4> NumberOptions(RunOptions& options) {
    return {{{"--slots", 2, 16375, "a whole number", &options.slots},
             {"--slot-size", 128, 65535, "a whole number", &options.slotSize},
             {"--backlog", 1, 16374, "a whole number", &options.backlog},
             {"--pace", 1, 1000000, "microseconds", &options.paceMicroseconds}}};
}

bool ReadOptions(int argc, char** argv, RunOptions& options, std::string& error) {
    const char* smoke = std::getenv("ZODEZAZO_BENCH_SMOKE");
    options.smoke = smoke != nullptr && smoke[0] == '1';
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) options.smoke = true;
    if (options.smoke) {
        options.slots = 400;
        options.backlog = 200;
        options.repetitions = 1;
        options.aloneAdds = 50;
        options.countSamples = 5;
    }
    const std::array<NumberOption, 4> numberOptions = NumberOptions(options);
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--smoke") continue;
        std::string value;
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = name + " needs a value";
            return false;
        }
        uint64_t number = 0;
        if (name == "--folder") {
            if (value.empty()) {
                error = "--folder needs a folder";
                return false;
            }
            options.folder = value;
        } else if (const auto option = std::find_if(numberOptions.begin(), numberOptions.end(),
                                                    [&name](const NumberOption& o) { return name == o.name; });
                   option != numberOptions.end()) {
            if (!ParseNumber(value, option->low, option->high, number)) {
                error = name + " takes " + option->what + " from " + std::to_string(option->low) + " to " +
                        std::to_string(option->high) + ", not \"" + value + "\"";
                return false;
            }
            *option->target = static_cast<uint32_t>(number);
        } else if (name == "--repetitions") {
            if (!ParseNumber(value, 1, 1000, number) || (number < kMinRepetitions && !options.smoke)) {
                error = "--repetitions takes a whole number from " + std::to_string(kMinRepetitions) +
                        " to 1000, not \"" + value + "\"";
                return false;
            }
            options.repetitions = static_cast<int>(number);
        } else if (name == "--chunks") {
            options.chunkSizes.clear();
            for (std::size_t start = 0; start <= value.size();) {
                const std::size_t comma = value.find(',', start);
                const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                                        : comma - start);
                if (!ParseNumber(item, 1, 64u * 1024 * 1024, number)) {
                    error = "--chunks takes chunk sizes in bytes, comma-separated, not \"" + value + "\"";
                    return false;
                }
                options.chunkSizes.push_back(static_cast<uint32_t>(number));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    if (options.backlog >= options.slots) {
        error = "the backlog (" + std::to_string(options.backlog) + ") must leave free slots of the " +
                std::to_string(options.slots) + " for the writer";
        return false;
    }
    return true;
}

std::string ChunkLabel(uint32_t chunkSize) {
    if (chunkSize % (1024 * 1024) == 0) return std::to_string(chunkSize / (1024 * 1024)) + "MiB";
    if (chunkSize % 1024 == 0) return std::to_string(chunkSize / 1024) + "KiB";
    return std::to_string(chunkSize) + "B";
}

int64_t Nanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// ---------------------------------------------------------------------------
// The writer process.

enum class WriterMode { None, BackToBack, Paced };

const char* ModeName(WriterMode mode) {
    switch (mode) {
        case WriterMode::None: return "alone";
        case WriterMode::BackToBack: return "back to back";
        case WriterMode::Paced: return "paced";
    }
    return "?";
}

struct AddSample {
    int64_t startNs = 0;
    int64_t durationNs = 0;
    uint32_t number = 0;  // what AddBundle returned; 0 when it wrote nothing
};

// The block the writer fills and the parent reads; made before the fork.
struct WriterBlock {
    static constexpr uint32_t kMaxAdds = 1u << 17;
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
    std::atomic<int> stop{0};
    std::atomic<uint32_t> adds{0};
    AddSample samples[kMaxAdds];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the block is shared between processes");

class SharedWriterBlock {
public:
    SharedWriterBlock() {
        void* memory = ::mmap(nullptr, sizeof(WriterBlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::runtime_error("cannot map the writer's shared block");
        block_ = new (memory) WriterBlock;
    }
    ~SharedWriterBlock() { ::munmap(block_, sizeof(WriterBlock)); }
    SharedWriterBlock(const SharedWriterBlock&) = delete;
    SharedWriterBlock& operator=(const SharedWriterBlock&) = delete;
    WriterBlock& operator*() const { return *block_; }
    WriterBlock* operator->() const { return block_; }

private:
    WriterBlock* block_;
};

// The writer's life in the child: ready, wait for the go, add until told to
// stop or until maxAdds, then leave without running the parent's destructors.
[[noreturn]] void RunWriter(WriterBlock& block, const std::string& logPath, const DrainCase& drainCase,
                            WriterMode mode, uint32_t paceMicroseconds, uint32_t maxAdds) {
    Tracking::CLogWriter writer(logPath.c_str(), drainCase.guidMode);
    std::vector<unsigned char> payload(drainCase.PayloadLength());
    Bench::FillPayload(0xC0DE, payload.data(), static_cast<uint32_t>(payload.size()));
    char recordId[Bench::kRecordIdLength];
    Bench::FillRecordId(0xC0DE, recordId);
    const uint32_t limit = std::min(maxAdds, WriterBlock::kMaxAdds);
    const auto addOne = [&](uint32_t i) {
        const auto start = Clock::now();
        const uint32_t number = writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()), recordId);
        const auto end = Clock::now();
        block.samples[i] = AddSample{Nanoseconds(start), Nanoseconds(end) - Nanoseconds(start), number};
        block.adds.store(i + 1, std::memory_order_release);
    };
    // A writer's first add in its process reads the whole index, once in the
    // process's life; an application's writer has long made it when a host
    // drains. So the first add comes before the drain, and like every add
    // that began before the host started it counts only in the checks.
    uint32_t first = 0;
    if (limit > 0) addOne(first++);
    block.ready.store(1);
    while (block.go.load() == 0 && block.stop.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    const auto pace = std::chrono::microseconds(paceMicroseconds);
    auto next = Clock::now();
    for (uint32_t i = first; i < limit && block.stop.load(std::memory_order_relaxed) == 0; ++i) {
        if (mode == WriterMode::Paced) {
            std::this_thread::sleep_until(next);
            next += pace;
            // A writer that fell behind goes on at its pace, it does not catch up in a burst.
            if (const auto now = Clock::now(); next < now) next = now;
        }
        addOne(i);
    }
    std::fflush(nullptr);
    ::_exit(0);
}

// A writer process on one log, ended with the object.
class WriterProcess {
public:
    WriterProcess(const std::string& logPath, const DrainCase& drainCase, WriterMode mode, uint32_t paceMicroseconds,
                  uint32_t maxAdds) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot fork the writer");
        if (pid_ == 0) RunWriter(*block_, logPath, drainCase, mode, paceMicroseconds, maxAdds);
        while (block_->ready.load() == 0) {
            if (Exited()) throw std::runtime_error("the writer process ended before it was ready");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    ~WriterProcess() {
        if (pid_ > 0) Stop();
    }
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    // Starts the adds and returns once the first one is done.
    void Go() {
        block_->go.store(1);
        while (block_->adds.load(std::memory_order_acquire) == 0) {
            if (Exited()) throw std::runtime_error("the writer process ended before its first add");
            std::this_thread::yield();
        }
    }
    // Lets the writer run until it has made adds adds (or reached its limit).
    void WaitForAdds(uint32_t adds) {
        while (block_->adds.load(std::memory_order_acquire) < adds && !Exited())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Ends the adds and the process; false when it did not end well.
    bool Stop() {
        block_->stop.store(1);
        int status = 0;
        const bool ok = exitStatus_ >= 0 ? exitStatus_ == 0
                                         : ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                                               WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }
    // The adds made, in order.
    std::vector<AddSample> Samples() const {
        const uint32_t count = block_->adds.load(std::memory_order_acquire);
        return std::vector<AddSample>(block_->samples, block_->samples + count);
    }

private:
    bool Exited() {
        if (exitStatus_ >= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return true;
    }

    SharedWriterBlock block_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

// ---------------------------------------------------------------------------
// One drain of the backlog.

struct CallTimes {
    std::vector<double> writerAdd;
    std::vector<double> bytesLeft;
    std::vector<double> getChunk;
    std::vector<double> chunkResult;

    void Append(const CallTimes& other) {
        auto add = [](std::vector<double>& to, const std::vector<double>& from) {
            to.insert(to.end(), from.begin(), from.end());
        };
        add(writerAdd, other.writerAdd);
        add(bytesLeft, other.bytesLeft);
        add(getChunk, other.getChunk);
        add(chunkResult, other.chunkResult);
    }
};

struct DrainRun {
    double drainSeconds = 0;
    // The last UploadChunkResult: on the drain alone it empties the log and
    // cuts it down, which no drain beside a writer does.
    double lastCallSeconds = 0;
    uint32_t writerAddsDuringDrain = 0;
    CallTimes times;
    std::string error;  // empty when every check held
};

// What the host saw of bundle numbers, to find one handed out twice.
class AcknowledgedSet {
public:
    // False when number was acknowledged before.
    bool Add(uint32_t number) {
        if (number >= seen_.size()) seen_.resize(std::max<std::size_t>(number + 1, seen_.size() * 2), 0);
        if (seen_[number] != 0) return false;
        seen_[number] = 1;
        return true;
    }
    bool Contains(uint32_t number) const { return number < seen_.size() && seen_[number] != 0; }

private:
    std::vector<unsigned char> seen_;
};

// After the writer stopped: every bundle it added is acknowledged or still in
// the log, and nothing the host acknowledged is still pending.
std::string CheckAfterDrain(const std::string& logPath, const AcknowledgedSet& acknowledged,
                            const std::vector<AddSample>& adds, uint32_t backlog) {
    Tracking::LogSnapshot snapshot;
    if (!Tracking::ReadLogSnapshot(logPath.c_str(), snapshot)) return "the log cannot be read after the drain";
    std::vector<unsigned char> pending;
    for (uint32_t number : snapshot.index) {
        if (number == 0) continue;
        if (acknowledged.Contains(number))
            return "bundle " + std::to_string(number) + " was acknowledged and is still pending";
        if (number >= pending.size()) pending.resize(number + 1, 0);
        pending[number] = 1;
    }
    for (const AddSample& add : adds) {
        if (add.number == 0) return "the writer could not add a bundle";
        if (add.number <= backlog) return "the writer's bundle got number " + std::to_string(add.number);
        const bool stillPending = add.number < pending.size() && pending[add.number] != 0;
        if (!acknowledged.Contains(add.number) && !stillPending)
            return "bundle " + std::to_string(add.number) + " that the writer added is gone";
    }
    return {};
}

DrainRun DrainBacklog(const Bench::LogFixture& log, uint32_t chunkSize, WriterMode mode, const RunOptions& options) {
    DrainRun run;
    log.Restore();
    const uint32_t backlog = log.BundleCount();
    const uint32_t room = options.slots - backlog;
    std::unique_ptr<WriterProcess> writer;
    if (mode != WriterMode::None)
        writer = std::make_unique<WriterProcess>(log.LogPath(), log.Case(), mode, options.paceMicroseconds, room);

    Bench::ComponentHost host(log.BaseFolder());
    host.ReserveChunkBuffer(chunkSize);
    Bench::ComponentHost::TakenChunk chunk;
    chunk.numbers.reserve(1024);
    AcknowledgedSet acknowledged;
    uint32_t backlogAcknowledged = 0;
    // Room for every call of the drain, so that no sample's append allocates.
    const std::size_t steps = 2 * (backlog + room) + 16;
    run.times.bytesLeft.reserve(steps);
    run.times.getChunk.reserve(steps);
    run.times.chunkResult.reserve(steps);

    if (writer) writer->Go();
    const auto start = Clock::now();
    Clock::time_point end = start;
    while (run.error.empty()) {
        const auto askStart = Clock::now();
        const int32_t left = host.BytesLeft();
        run.times.bytesLeft.push_back(Seconds(Clock::now() - askStart));
        if (left <= 0) {
            run.error = "BytesLeftToUpload gave " + std::to_string(left) + " before the backlog was acknowledged";
            break;
        }
        run.error = host.TakeChunk(chunkSize, chunk);
        run.times.getChunk.push_back(chunk.callSeconds);
        if (!run.error.empty()) break;
        if (chunk.numbers.empty()) {
            run.error = "an empty chunk before the backlog was acknowledged";
            break;
        }
        for (uint32_t number : chunk.numbers) {
            if (number == 0 || !acknowledged.Add(number)) {
                run.error = "bundle " + std::to_string(number) + " was handed out twice";
                break;
            }
            if (number <= backlog) ++backlogAcknowledged;
        }
        if (!run.error.empty()) break;
        double resultSeconds = 0;
        const auto delivered = host.ReportDelivered(chunk.tag, resultSeconds);
        run.times.chunkResult.push_back(resultSeconds);
        if (delivered == Bench::ComponentHost::Delivered::Failed) {
            run.error = "UploadChunkResult failed";
            break;
        }
        if (backlogAcknowledged == backlog) {
            end = Clock::now();
            run.lastCallSeconds = resultSeconds;
            break;
        }
        if (delivered == Bench::ComponentHost::Delivered::NothingLeft) {
            run.error = "nothing was left with " + std::to_string(backlog - backlogAcknowledged) +
                        " bundles of the backlog not acknowledged";
            break;
        }
    }
    run.drainSeconds = Seconds(end - start);

    if (writer) {
        const bool ended = writer->Stop();
        const std::vector<AddSample> adds = writer->Samples();
        const int64_t from = Nanoseconds(start);
        const int64_t to = Nanoseconds(end);
        for (const AddSample& add : adds)
            if (add.startNs >= from && add.startNs <= to) {
                run.times.writerAdd.push_back(static_cast<double>(add.durationNs) * 1e-9);
                ++run.writerAddsDuringDrain;
            }
        if (run.error.empty() && !ended) run.error = "the writer process did not end well";
        if (run.error.empty()) run.error = CheckAfterDrain(log.LogPath(), acknowledged, adds, backlog);
    }
    return run;
}

// The writer alone on the backlog's log: its adds with no host beside it.
std::string WriterAlone(const Bench::LogFixture& log, const RunOptions& options, std::vector<double>& times) {
    log.Restore();
    const uint32_t adds = std::min(options.aloneAdds, options.slots - log.BundleCount());
    WriterProcess writer(log.LogPath(), log.Case(), WriterMode::BackToBack, options.paceMicroseconds, adds);
    writer.Go();
    writer.WaitForAdds(adds);
    if (!writer.Stop()) return "the writer process did not end well";
    const std::vector<AddSample> samples = writer.Samples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].number == 0) return "the writer could not add a bundle";
        // The first add came before the go, as beside a host.
        if (i > 0) times.push_back(static_cast<double>(samples[i].durationNs) * 1e-9);
    }
    return {};
}

// A pending count on a full idle log: asked again with nothing changed, and
// asked right after one add (the writer's, in this process, not timed).
std::string PendingCounts(const Bench::LogFixture& full, const RunOptions& options, std::vector<double>& cached,
                          std::vector<double>& afterAdd) {
    Bench::ComponentHost host(full.BaseFolder());
    const int32_t expected = static_cast<int32_t>(options.slots * options.slotSize);
    if (host.BytesLeft() != expected) return "BytesLeftToUpload did not count the full log";
    Tracking::CLogWriter writer(full.LogPath().c_str(), full.Case().guidMode);
    std::vector<unsigned char> payload(full.Case().PayloadLength());
    Bench::FillPayload(0xFEED, payload.data(), static_cast<uint32_t>(payload.size()));
    for (uint32_t i = 0; i < options.countSamples; ++i) {
        auto start = Clock::now();
        int32_t bytes = host.BytesLeft();
        cached.push_back(Seconds(Clock::now() - start));
        if (bytes != expected) return "BytesLeftToUpload changed on an idle log";
        // On a full log the add takes the oldest bundle's slot: the count stays.
        if (writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())) == 0)
            return "the writer could not add a bundle to the full log";
        start = Clock::now();
        bytes = host.BytesLeft();
        afterAdd.push_back(Seconds(Clock::now() - start));
        if (bytes != expected) return "BytesLeftToUpload after an add gave " + std::to_string(bytes);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Figures.

double Percentile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Micros(const std::vector<double>& values) {
    if (values.empty()) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.0f", Percentile(values, 0.5) * 1e6,
                  Percentile(values, 0.99) * 1e6, Percentile(values, 1.0) * 1e6);
    return text;
}

std::string Fixed(double value, const char* format) {
    if (std::isnan(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

struct Cell {
    std::vector<double> drainSeconds;  // one per repetition
    std::vector<double> ratios;        // to the drain alone of the same repetition
    std::vector<double> lastCalls;     // the last UploadChunkResult of each drain
    std::vector<double> ratiosBeforeLast;  // the same without the last call on either side
    std::vector<double> writerAdds;    // adds during each drain
    CallTimes times;
};

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    std::string error;
    if (!ReadOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zodezazo_contention_bench: %s\n", error.c_str());
        return 2;
    }
    int status = 0;
    try {
        Bench::WorkFolder work(options.folder);
        Bench::UseComponentDefaults(work.Path());

        const DrainCase drainCase{{options.slots, static_cast<uint16_t>(options.slotSize)}, BundleFill::Full, Tracking::GuidMode::Vek1};
        const Bench::LogFixture backlogLog(work.Path() / "backlog", drainCase, nullptr, options.backlog);
        const Bench::LogFixture fullLog(work.Path() / "full", drainCase);
        std::printf("Logs below %s\n", work.Path().string().c_str());
        std::printf("Filesystem: %s\n", Bench::DescribeMountOf(work.Path().string()).c_str());

        const WriterMode modes[] = {WriterMode::None, WriterMode::BackToBack, WriterMode::Paced};
        std::map<std::pair<uint32_t, WriterMode>, Cell> cells;
        std::vector<double> writerAlone;
        std::vector<double> countCached;
        std::vector<double> countAfterAdd;
        std::vector<std::string> failures;
        for (int repetition = 0; repetition < options.repetitions && failures.empty(); ++repetition) {
            for (uint32_t chunkSize : options.chunkSizes) {
                std::map<WriterMode, DrainRun> drains;
                for (std::size_t k = 0; k < std::size(modes); ++k) {
                    const WriterMode mode = modes[(k + static_cast<std::size_t>(repetition)) % std::size(modes)];
                    DrainRun run = DrainBacklog(backlogLog, chunkSize, mode, options);
                    const std::string label = ChunkLabel(chunkSize) + "/" + ModeName(mode);
                    if (!run.error.empty()) {
                        failures.push_back(label + ": " + run.error);
                        continue;
                    }
                    Cell& cell = cells[{chunkSize, mode}];
                    cell.drainSeconds.push_back(run.drainSeconds);
                    cell.lastCalls.push_back(run.lastCallSeconds);
                    cell.writerAdds.push_back(run.writerAddsDuringDrain);
                    cell.times.Append(run.times);
                    drains[mode] = std::move(run);
                }
                const auto alone = drains.find(WriterMode::None);
                for (WriterMode mode : {WriterMode::BackToBack, WriterMode::Paced}) {
                    const auto busy = drains.find(mode);
                    if (busy == drains.end() || alone == drains.end() || alone->second.drainSeconds <= 0) continue;
                    Cell& cell = cells[{chunkSize, mode}];
                    cell.ratios.push_back(busy->second.drainSeconds / alone->second.drainSeconds);
                    const double aloneBefore = alone->second.drainSeconds - alone->second.lastCallSeconds;
                    if (aloneBefore > 0)
                        cell.ratiosBeforeLast.push_back(
                            (busy->second.drainSeconds - busy->second.lastCallSeconds) / aloneBefore);
                }
            }
            if (std::string alone = WriterAlone(backlogLog, options, writerAlone); !alone.empty())
                failures.push_back("writer alone: " + alone);
            if (std::string counts = PendingCounts(fullLog, options, countCached, countAfterAdd); !counts.empty())
                failures.push_back("pending count: " + counts);
            std::fprintf(stderr, "contention: repetition %d of %d done\n", repetition + 1, options.repetitions);
        }

        std::printf(
            "\nA host drains a backlog of %" PRIu32 " bundles (%" PRIu32 "-slot log, %" PRIu32
            "-byte slots, every bundle filling its slot)\n"
            "through IUploadStream, asking BytesLeftToUpload before every chunk and reading every chunk's stream,\n"
            "while a writer process adds bundles to the same log: back to back, or one add every %" PRIu32
            " us. %d repetition(s),\n"
            "the modes taking turns. drain ms: until every bundle of the backlog was acknowledged, median over the\n"
            "repetitions; ratio: to the drain alone of the same repetition, median. last ms: the drain's last\n"
            "UploadChunkResult, which on the drain alone also cuts the emptied log down; \"before last\": the\n"
            "ratio of the drains without their last call, shortening apart. Call times in microseconds,\n"
            "p50 / p99 / max, pooled over the repetitions (n: calls); the writer's adds only while the host\n"
            "drained, and on the rows \"alone\" the writer with no host.\n\n",
            options.backlog, options.slots, options.slotSize, options.paceMicroseconds, options.repetitions);
        double load[3] = {0, 0, 0};
        const int loads = getloadavg(load, 3);
        std::printf("Machine: %ld cores online; load average %s.\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                    loads >= 1 ? Fixed(load[0], "%.2f").c_str() : "unknown");
        std::printf("%-7s %-13s %9s %6s %8s %11s %6s %22s %22s %22s %22s %6s\n", "chunk", "writer", "drain ms",
                    "ratio", "last ms", "before last", "adds", "writer add", "BytesLeftToUpload", "GetUploadChunk",
                    "UploadChunkResult", "n");
        std::vector<std::string> misses;
        const bool judged = !options.smoke && options.slots == 16375 && options.backlog == 8192 &&
                            options.slotSize == 1024;
        for (uint32_t chunkSize : options.chunkSizes) {
            for (WriterMode mode : modes) {
                const auto found = cells.find({chunkSize, mode});
                if (found == cells.end()) continue;
                const Cell& cell = found->second;
                const std::vector<double>& adds = mode == WriterMode::None ? writerAlone : cell.times.writerAdd;
                const std::string writerLabel =
                    mode == WriterMode::Paced ? "every " + std::to_string(options.paceMicroseconds) + "us"
                                              : ModeName(mode);
                std::printf("%-7s %-13s %9s %6s %8s %11s %6s %22s %22s %22s %22s %6zu\n", ChunkLabel(chunkSize).c_str(),
                            writerLabel.c_str(), Fixed(Median(cell.drainSeconds) * 1e3, "%.2f").c_str(),
                            mode == WriterMode::None ? "1" : Fixed(Median(cell.ratios), "%.2f").c_str(),
                            Fixed(Median(cell.lastCalls) * 1e3, "%.2f").c_str(),
                            mode == WriterMode::None ? "1" : Fixed(Median(cell.ratiosBeforeLast), "%.2f").c_str(),
                            mode == WriterMode::None ? "-" : Fixed(Median(cell.writerAdds), "%.0f").c_str(),
                            Micros(adds).c_str(), Micros(cell.times.bytesLeft).c_str(),
                            Micros(cell.times.getChunk).c_str(), Micros(cell.times.chunkResult).c_str(),
                            cell.times.getChunk.size());
                if (!judged || mode == WriterMode::None) continue;
                const std::string where = ChunkLabel(chunkSize) + "/" + writerLabel;
                if (mode == WriterMode::BackToBack && !(Median(cell.ratios) <= 2.0))
                    misses.push_back(where + ": the backlog took " + Fixed(Median(cell.ratios), "%.2f") +
                                     " times its time alone (> 2)");
                // The paced writer adds about ten times a drain: its p99 is
                // its slowest add, the one that met the emptied log's final
                // shortening. It is shown, and judged only back to back.
                if (const double p99 = Percentile(cell.times.writerAdd, 0.99);
                    mode == WriterMode::BackToBack && !(p99 <= 60e-6))
                    misses.push_back(where + ": the writer's add p99 " + Fixed(p99 * 1e6, "%.1f") + " us (> 60)");
            }
        }
        const double cachedMedian = Median(countCached);
        const double afterMedian = Median(countAfterAdd);
        std::printf(
            "\nPending count (BytesLeftToUpload) on a full idle log of %" PRIu32
            " bundles, microseconds p50 / p99 / max (n = %zu each):\n"
            "  cached:             %s\n  right after an add: %s\n  after an add / cached, medians: %s\n",
            options.slots, countCached.size(), Micros(countCached).c_str(), Micros(countAfterAdd).c_str(),
            Fixed(afterMedian / cachedMedian, "%.2f").c_str());
        if (judged && !(afterMedian / cachedMedian <= 1.5))
            misses.push_back("a pending count right after an add takes " + Fixed(afterMedian / cachedMedian, "%.2f") +
                             " times the cached one (> 1.5)");

        if (!failures.empty()) {
            std::printf("\nChecks failed:\n");
            for (const std::string& failure : failures) std::printf("  %s\n", failure.c_str());
            status = 1;
        } else {
            std::printf("\nChecks: no bundle handed out twice, the whole backlog acknowledged, every bundle the\n"
                        "writer added acknowledged or still pending.\n");
        }
        if (!judged) {
            std::printf("Targets not judged (smoke pass, or not the 16375 x 1 KiB log with its 8192-bundle backlog).\n");
        } else if (misses.empty()) {
            std::printf("Targets: met.\n");
        } else {
            std::printf("Targets missed:\n");
            for (const std::string& miss : misses) std::printf("  %s\n", miss.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zodezazo_contention_bench: %s\n", e.what());
        status = 1;
    }
    return status;
}
