// The reliability tests' helper program: the other processes of a test, each
// a role of the real system.
//
//   host   --base DIR/ --receipts FILE [--run N] [--chunk BYTES] [--max-chunks N]
//          [--until-empty] [--status S] [--reply TEXT] [--module DLL]
//          The upload agent: cycles through IUploadStream on Controller
//          objects, with a receipt of every chunk (ReliabilitySupport.h); on
//          Windows the objects come from the in-process server DLL.
//   writer --log FILE --records FILE [--count N] [--first-seq N] [--pace-us U]
//          [--stop-file FILE] [--guid 0|1] [--listed-order]
//          The application: adds bundles with the writer library (with
//          --listed-order, by a writer of its own that writes change counter,
//          last bundle number, index entry and then the slot, each with its
//          own write, as a simple writer of the format would), never more
//          than the log has free slots (a full log overwrites its oldest
//          bundle by design, which would read as a loss), and records
//          "<number> <seq>" after each one.
//   hold   --log FILE
//          Takes the log's lock through a CLogIO, says "held" on standard
//          output and keeps it until standard input closes; then "released".
//   pending --log FILE
//          Prints the log store's pending count.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Platform/NamedMutex.h"
#include "UploadController/SettingsBesideLog.h"
#include "ReliabilitySupport.h"

namespace {

struct Arguments {
    int argc;
    char** argv;

    const char* Value(const char* name, const char* fallback = nullptr) const {
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
        return fallback;
    }
    bool Flag(const char* name) const {
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    }
    long long Number(const char* name, long long fallback) const {
        const char* value = Value(name);
        return value != nullptr ? std::strtoll(value, nullptr, 10) : fallback;
    }
};

int Host(const Arguments& args) {
    Reliability::CycleOptions options;
    options.base = args.Value("--base", "");
    options.receipts = args.Value("--receipts", "");
    options.module = args.Value("--module", "");
    options.run = static_cast<int>(args.Number("--run", 0));
    options.maxChunk = static_cast<LONG>(args.Number("--chunk", 4096));
    options.maxChunks = static_cast<int>(args.Number("--max-chunks", -1));
    options.untilEmpty = args.Flag("--until-empty");
    options.status = static_cast<LONG>(args.Number("--status", 0));
    options.reply = args.Value("--reply", "OK");
    options.maxCycles = static_cast<int>(args.Number("--max-cycles", options.untilEmpty ? 3000 : 100000000));
    if (options.base.empty()) return 2;
    return Reliability::RunHostCycles(options);
}

bool HasFreeSlot(const char* logPath) {
    Tracking::LogSnapshot snapshot;
    // No log yet: the writer lays it out with free slots.
    if (!Tracking::ReadLogSnapshot(logPath, snapshot)) return access(logPath, F_OK) != 0;
    for (uint32_t number : snapshot.index)
        if (number == 0) return true;
    return false;
}

// A VEK1 bundle added the plain way, under the log's lock; 0 when the log
// cannot be read or written.
uint32_t AddInListedOrder(const char* logPath, const Reliability::Bytes& payload) {
    char name[2 * Platform::kMaxPath];
    if (!Tracking::BuildLogMutexName(logPath, name, sizeof name)) return 0;
    Platform::NamedMutex mutex(name, logPath);
    const Platform::WaitResult wait = mutex.Wait(2000);
    if (wait != Platform::WaitResult::Obtained && wait != Platform::WaitResult::Abandoned) return 0;
    uint32_t number = 0;
    Tracking::LogSnapshot log;
    std::FILE* file = nullptr;
    if (Tracking::ReadLogSnapshot(logPath, log) && !log.index.empty() &&
        (file = std::fopen(logPath, "r+b")) != nullptr) {
        std::setvbuf(file, nullptr, _IONBF, 0);
        uint32_t position = 0;
        while (position < log.index.size() && log.index[position] != 0) ++position;
        if (position == log.index.size()) position = 0;
        const uint32_t next = log.header.lastBundleNumber + 1;
        auto put = [&](uint64_t offset, const unsigned char* bytes, std::size_t count) {
            return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
                   std::fwrite(bytes, 1, count, file) == count;
        };
        Reliability::Bytes slot(Tracking::kSlotPrefixSizeVek1 + payload.size());
        Tracking::SlotPrefix prefix;
        prefix.number = next;
        prefix.payloadLength = static_cast<uint32_t>(payload.size());
        std::memcpy(prefix.recordId, Tracking::kDefaultRecordId, Tracking::kRecordIdSize);
        Tracking::EncodeSlotPrefix(Tracking::GuidMode::Vek1, prefix, slot.data());
        std::memcpy(slot.data() + Tracking::kSlotPrefixSizeVek1, payload.data(), payload.size());
        const Tracking::HeaderWordBytes counter =
            Tracking::EncodeHeaderWord(Tracking::LogHeaderWord::ChangeCounter, log.header.changeCounter + 1);
        bool ok = put(counter.offset, counter.bytes, sizeof counter.bytes);
        const Tracking::HeaderWordBytes last =
            Tracking::EncodeHeaderWord(Tracking::LogHeaderWord::LastBundleNumber, next);
        ok = ok && put(last.offset, last.bytes, sizeof last.bytes);
        unsigned char entry[Tracking::kIndexEntrySize];
        Tracking::EncodeIndexEntry(next, entry);
        ok = ok && put(Tracking::IndexEntryOffset(log.header, position), entry, sizeof entry);
        ok = ok && put(Tracking::SlotOffset(log.header, position), slot.data(), slot.size());
        if (std::fclose(file) == 0 && ok) number = next;
    }
    mutex.Release();
    return number;
}

int Writer(const Arguments& args) {
    const char* logPath = args.Value("--log");
    const char* recordsPath = args.Value("--records");
    if (logPath == nullptr || recordsPath == nullptr) return 2;
    const long long count = args.Number("--count", -1);
    const long long firstSeq = args.Number("--first-seq", 1);
    const long long pace = args.Number("--pace-us", 0);
    const char* stopFile = args.Value("--stop-file");
    const Tracking::GuidMode guid = Tracking::GuidModeFromByte(static_cast<unsigned char>(args.Number("--guid", 1)));
    const bool listedOrder = args.Flag("--listed-order");

    std::FILE* records = std::fopen(recordsPath, "ab");
    if (records == nullptr) return 2;
    Tracking::CLogWriter writer(logPath, guid);
    long long failures = 0;
    long long seq = firstSeq;
    for (long long added = 0; count < 0 || added < count;) {
        if (stopFile != nullptr && access(stopFile, F_OK) == 0) break;
        // Only this process fills slots, so a free slot seen now is still
        // free when the bundle goes in.
        if (!HasFreeSlot(logPath)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const Reliability::Bytes payload = Reliability::MakePayload(static_cast<uint64_t>(seq));
        const uint32_t number = listedOrder ? AddInListedOrder(logPath, payload)
                                            : writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()));
        if (number == 0) {
            // The lock was not had in 2 s, or the file could not be written.
            if (++failures > 50) return 5;
            continue;
        }
        std::fprintf(records, "%u %lld\n", number, seq);
        std::fflush(records);
        ++seq;
        ++added;
        if (pace > 0) std::this_thread::sleep_for(std::chrono::microseconds(pace));
    }
    std::fclose(records);
    return 0;
}

int Hold(const Arguments& args) {
    const char* logPath = args.Value("--log");
    if (logPath == nullptr) return 2;
    Tracking::CLogIO io;
    io.SetLogPath(logPath);
    if (!io.AcquireLogLock()) {
        std::printf("not held\n");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    io.ReleaseLogLock();
    std::printf("released\n");
    return 0;
}

int Pending(const Arguments& args) {
    const char* logPath = args.Value("--log");
    if (logPath == nullptr) return 2;
    Tracking::CLogIO io;
    io.SetLogPath(logPath);
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    std::printf("%d\n", io.GetPendingCount());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s host|writer|hold|pending ...\n", argv[0]);
        return 2;
    }
    const Arguments args{argc, argv};
    const std::string role = argv[1];
    if (role == "host") return Host(args);
    if (role == "writer") return Writer(args);
    if (role == "hold") return Hold(args);
    if (role == "pending") return Pending(args);
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 2;
}
