#include "ReliabilitySupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Platform/NamedMutex.h"
#include "ComRuntime/BstrText.h"
#include "Platform/TextConversion.h"
#include "Util/ByteOrder.h"
#include "UploadController/SettingsBesideLog.h"

namespace Reliability {

namespace {

constexpr std::size_t kPayloadBase = 40;
constexpr std::size_t kPayloadSpread = 150;

// Since 37 and 150 share no factor, 150 consecutive sequence numbers give 150 different lengths
// from 40 to 189: seq 1 gives 77, seq 2 gives 114, seq 150 is back at 40.
std::size_t PayloadLength(uint64_t seq) { return kPayloadBase + static_cast<std::size_t>((seq * 37) % kPayloadSpread); }

// The cast keeps the low eight bits. For seq 1 the first filler byte is at i = 6: 131 + 42 = 173.
unsigned char Filler(uint64_t seq, std::size_t i) { return static_cast<unsigned char>(seq * 131 + i * 7); }

std::string PayloadHead(uint64_t seq) { return "seq=" + std::to_string(seq) + ";"; }

}  // namespace

Bytes MakePayload(uint64_t seq) {
    const std::string head = PayloadHead(seq);
    Bytes payload(PayloadLength(seq));
    // The head always fits: "seq=", at most 20 digits and ";" make 25 bytes, below the minimum
    // length of 40.
    std::memcpy(payload.data(), head.data(), head.size());
    for (std::size_t i = head.size(); i < payload.size(); ++i) payload[i] = Filler(seq, i);
    return payload;
}

// Reads the number from the head, then recomputes length and filler from it, so a cut payload or
// one mixed from two additions is refused. seq is written only on success.
bool ParsePayload(const unsigned char* payload, std::size_t length, uint64_t& seq) {
    // Six bytes is the shortest possible head, "seq=0;".
    if (length < 6 || std::memcmp(payload, "seq=", 4) != 0) return false;
    std::size_t i = 4;
    uint64_t value = 0;
    // Stopping at index 24 allows 20 digits, the width of the largest 64-bit number.
    for (; i < length && payload[i] >= '0' && payload[i] <= '9' && i < 24; ++i) value = value * 10 + (payload[i] - '0');
    // Refuses a head with no digits, one that reaches the end of the payload, and one whose number
    // is not closed by a semicolon.
    if (i == 4 || i >= length || payload[i] != ';') return false;
    if (length != PayloadLength(value)) return false;
    for (std::size_t k = i + 1; k < length; ++k)
        if (payload[k] != Filler(value, k)) return false;
    seq = value;
    return true;
}

bool ParseChunk(const Bytes& chunk, Tracking::GuidMode guidMode, std::vector<ReceivedFrame>& frames,
                std::string& error) {
    frames.clear();
    std::size_t at = 0;
    while (at < chunk.size()) {
        if (chunk.size() - at < 4) {
            error = "a cut frame at " + std::to_string(at);
            return false;
        }
        const unsigned char* frame = chunk.data() + at;
        const bool vek1 = std::memcmp(frame, "VEK1", 4) == 0;
        const bool vek0 = std::memcmp(frame, "VEK0", 4) == 0;
        const std::size_t prefix = vek1 ? Tracking::kFramePrefixSizeVek1 : Tracking::kFramePrefixSizeVek0;
        if ((!vek0 && !vek1) || chunk.size() - at < prefix) {
            error = "no frame at " + std::to_string(at);
            return false;
        }
        Tracking::FramePrefix decoded;
        Tracking::DecodeFramePrefix(vek1 ? Tracking::GuidMode::Vek1 : Tracking::GuidMode::Vek0, frame, decoded);
        const uint32_t number = decoded.number;
        const uint32_t length = decoded.payloadLength;
        if (chunk.size() - at - prefix < length) {
            error = "frame of bundle " + std::to_string(number) + " runs past the chunk";
            return false;
        }
        ReceivedFrame received;
        received.number = number;
        if (number == 0) {
            // The key block: VEK0-framed, first, in both modes.
            if (!vek0 || !frames.empty()) {
                error = "a key block that is not the first VEK0 frame";
                return false;
            }
        } else {
            if (vek1 != (guidMode == Tracking::GuidMode::Vek1)) {
                error = "frame of bundle " + std::to_string(number) + " in the other GUID mode's form";
                return false;
            }
            if (!ParsePayload(frame + prefix, length, received.seq)) {
                error = "bundle " + std::to_string(number) + " has a damaged payload";
                return false;
            }
        }
        frames.push_back(received);
        at += prefix + length;
    }
    return true;
}

// ---------------------------------------------------------------------------

Receipts ReadReceipts(const std::string& path) {
    Receipts receipts;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::pair<int, int>, std::size_t> where;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut by a kill: never acted on
        const std::string raw = text.substr(start, end - start);
        std::istringstream line(raw);
        start = end + 1;
        std::string kind;
        int run = 0;
        int chunk = 0;
        line >> kind >> run >> chunk;
        if (kind == "S") {
            ChunkReceipt receipt;
            receipt.run = run;
            receipt.chunk = chunk;
            std::string list;
            line >> list;
            std::istringstream items(list);
            std::string item;
            while (std::getline(items, item, ',')) {
                ReceivedFrame frame;
                const std::size_t colon = item.find(':');
                frame.number = static_cast<uint32_t>(std::stoul(item.substr(0, colon)));
                frame.seq = colon == std::string::npos ? 0 : std::stoull(item.substr(colon + 1));
                receipt.frames.push_back(frame);
            }
            where[{run, chunk}] = receipts.chunks.size();
            receipts.chunks.push_back(std::move(receipt));
        } else if (kind == "A") {
            std::string result;
            line >> result;
            auto it = where.find({run, chunk});
            if (it != where.end()) {
                receipts.chunks[it->second].acknowledged = true;
                receipts.chunks[it->second].result = static_cast<uint32_t>(std::stoul(result, nullptr, 16));
            }
        } else if (kind == "B") {
            // "B <run> <bytes>": the second number is the byte count.
            CycleReceipt cycle;
            cycle.run = run;
            cycle.bytesLeft = chunk;
            receipts.cycles.push_back(cycle);
        } else if (kind == "E") {
            // "E <run> <hr>": the cycle's GetUploadChunk that handed out nothing.
            std::string result;
            std::istringstream(raw) >> kind >> run >> result;
            if (!receipts.cycles.empty() && !result.empty())
                receipts.cycles.back().noChunkResult = static_cast<uint32_t>(std::stoul(result, nullptr, 16));
        } else if (kind == "X") {
            receipts.faults.push_back(raw);
        }
    }
    return receipts;
}

// An unterminated last line is dropped, since a cut "12 345" could read as a valid but wrong "12
// 3". Lines that do not parse are skipped, and a number recorded twice keeps its later sequence
// number.
std::map<uint32_t, uint64_t> ReadWriterRecords(const std::string& path) {
    std::map<uint32_t, uint64_t> records;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        std::istringstream line(text.substr(start, end - start));
        start = end + 1;
        uint32_t number = 0;
        uint64_t seq = 0;
        if (line >> number >> seq) records[number] = seq;
    }
    return records;
}

// Builds the list of chunks each bundle arrived in, then checks it from both sides: repeats among
// the received, and gaps among the added.
LedgerReport CheckLedger(const std::map<uint32_t, uint64_t>& added, const Receipts& receipts,
                         const std::set<uint32_t>& pending, bool final, bool allowDuplicates) {
    LedgerReport report;
    report.added = added.size();
    for (const std::string& fault : receipts.faults) report.problems.push_back("the host found: " + fault);

    // The last chunk of each run: the only one that may lack its A line.
    std::map<int, int> lastChunkOfRun;
    for (const ChunkReceipt& chunk : receipts.chunks)
        lastChunkOfRun[chunk.run] = std::max(lastChunkOfRun[chunk.run], chunk.chunk);

    // The pointers refer into receipts.chunks, which is not changed here. Each list keeps the
    // order of the receipt file, which the duplicate check relies on.
    std::map<uint32_t, std::vector<const ChunkReceipt*>> receivedIn;
    for (const ChunkReceipt& chunk : receipts.chunks) {
        // A host reports one chunk before it fetches the next, so a missing A line is explained by
        // its death only on the run's highest chunk number.
        if (!chunk.acknowledged && chunk.chunk != lastChunkOfRun[chunk.run])
            report.problems.push_back("run " + std::to_string(chunk.run) + " chunk " + std::to_string(chunk.chunk) +
                                      " was never acknowledged, yet its host went on");
        for (const ReceivedFrame& frame : chunk.frames) {
            // The key block is not a bundle, and it may come with many chunks without being a
            // duplicate.
            if (frame.number == 0) continue;
            receivedIn[frame.number].push_back(&chunk);
            auto it = added.find(frame.number);
            if (it == added.end()) {
                // Before the final check this is tolerated: a writer may have been stopped after
                // adding the bundle but before recording it.
                if (final) report.problems.push_back("bundle " + std::to_string(frame.number) + " was received but never added");
            } else if (it->second != frame.seq) {
                report.problems.push_back("bundle " + std::to_string(frame.number) + " came with the payload of addition " +
                                          std::to_string(frame.seq) + ", added as " + std::to_string(it->second));
            }
        }
    }
    report.received = receivedIn.size();

    for (const auto& [number, chunks] : receivedIn) {
        // Repeats are counted even when they are allowed. A bundle received in an unacknowledged
        // chunk and then an acknowledged one counts as one duplicate and no problem; with both
        // acknowledged, the first is reported.
        report.duplicates += chunks.size() - 1;
        if (allowDuplicates) continue;
        // Every reception but the last must come from a chunk that was never
        // acknowledged.
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
            if (chunks[i]->acknowledged)
                report.problems.push_back("bundle " + std::to_string(number) + " came again after run " +
                                          std::to_string(chunks[i]->run) + " chunk " + std::to_string(chunks[i]->chunk) +
                                          " acknowledged it");
        }
    }

    for (const auto& [number, seq] : added) {
        // Receipt is tested before pending. A bundle that was sent but is still in the log, as
        // after a host died before its report, counts as received and not as pending.
        if (receivedIn.count(number) != 0) continue;
        if (pending.count(number) != 0) {
            ++report.pending;
            continue;
        }
        report.problems.push_back("bundle " + std::to_string(number) + " (addition " + std::to_string(seq) +
                                  ") was neither received nor pending: lost");
    }
    if (final && report.pending != 0)
        report.problems.push_back(std::to_string(report.pending) + " bundles still pending after the final drain");
    return report;
}

// ---------------------------------------------------------------------------

namespace {

// Holds one COM reference and releases it at the end of the scope. The address of p is handed to
// calls that return an interface.
template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p != nullptr) p->Release();
    }
};

struct FreedBstr {
    BSTR b = nullptr;
    // SysFreeString accepts null, so a string that was never filled in needs no test.
    ~FreedBstr() { SysFreeString(b); }
};

// Copies the whole stream into memory. A null stream or a failed Stat gives empty bytes, which the
// cycle treats as no chunk.
Bytes StreamContent(IStream* stream) {
    Bytes bytes;
    STATSTG stat{};
    if (stream == nullptr || FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return bytes;
    bytes.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    // Rewinds first, so the copy does not depend on where the stream's position was left.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    // Trims to what was really read, so a short read leaves no zero bytes at the end.
    bytes.resize(read);
    return bytes;
}

std::string Narrow(BSTR text) {
    std::string out;
    Platform::BstrToAnsi(text, SysStringLen(text), out);
    return out;
}

// Gives eight lower-case digits without "0x", the form ReadReceipts parses: 0x80004005 becomes
// "80004005".
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    return text;
}

enum class CycleEnd { NothingLeft, NoChunk, ChunkLimit, Malformed, NoController };

CycleEnd RunOneCycle(const CycleOptions& options, AppendFile& receipts, int& chunks) {
    Released<IUploadStream> object;
    object.p = CreateController(options);
    if (object.p == nullptr) return CycleEnd::NoController;
    FreedBstr reserved;
    reserved.b = ComRuntime::AnsiToBstr(options.base.c_str());
    object.p->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved.b);
    LONG bytes = 0;
    object.p->BytesLeftToUpload(&bytes);
    receipts.Append("B " + std::to_string(options.run) + " " + std::to_string(bytes));

    CycleEnd end = CycleEnd::NoChunk;
    for (;;) {
        if (options.maxChunks >= 0 && chunks >= options.maxChunks) {
            end = CycleEnd::ChunkLimit;
            break;
        }
        Released<IStream> content;
        FreedBstr tag;
        FreedBstr headers;
        FreedBstr query;
        const HRESULT got = object.p->GetUploadChunk(options.maxChunk, &content.p, &tag.b, &headers.b, &query.b, nullptr);
        const Bytes chunk = StreamContent(content.p);
        if (FAILED(got) || chunk.empty()) {
            receipts.Append("E " + std::to_string(options.run) + " " + Hex(got));
            break;
        }

        const int number = chunks++;
        std::vector<ReceivedFrame> frames;
        std::string error;
        // The GUID mode: the feature file is absent in these installations, so 1.
        if (!ParseChunk(chunk, Tracking::GuidMode::Vek1, frames, error)) {
            receipts.Append("X " + std::to_string(options.run) + " " + std::to_string(number) + " " + error);
            return CycleEnd::Malformed;
        }
        std::string list;
        std::string expectedTag;
        for (const ReceivedFrame& frame : frames) {
            if (!list.empty()) list += ',', expectedTag += ',';
            list += std::to_string(frame.number) + ":" + std::to_string(frame.seq);
            expectedTag += std::to_string(frame.number);
        }
        if (Narrow(tag.b) != expectedTag) {
            receipts.Append("X " + std::to_string(options.run) + " " + std::to_string(number) + " tag " +
                            Narrow(tag.b) + " names other frames than " + expectedTag);
            return CycleEnd::Malformed;
        }
        // The server has the chunk now; what follows only tells the store.
        receipts.Append("S " + std::to_string(options.run) + " " + std::to_string(number) + " " + list);

        Released<IStream> reply;
        CreateStreamOnHGlobal(nullptr, TRUE, &reply.p);
        if (reply.p != nullptr && !options.reply.empty()) {
            ULONG written = 0;
            reply.p->Write(options.reply.data(), static_cast<ULONG>(options.reply.size()), &written);
        }
        const HRESULT result = object.p->UploadChunkResult(tag.b, options.status, reply.p, nullptr);
        receipts.Append("A " + std::to_string(options.run) + " " + std::to_string(number) + " " + Hex(result));
        if (result == E_UPLOAD_NOTHING_LEFT) {
            end = CycleEnd::NothingLeft;
            break;
        }
    }
    object.p->Terminate();
    return end;
}

}  // namespace

int RunHostCycles(const CycleOptions& options) {
    AppendFile receipts(options.receipts);
    int chunks = 0;
    for (int cycle = 0; cycle < options.maxCycles; ++cycle) {
        switch (RunOneCycle(options, receipts, chunks)) {
            case CycleEnd::Malformed:
                return 3;
            case CycleEnd::NoController:
                return 6;
            case CycleEnd::ChunkLimit:
                return 0;
            case CycleEnd::NothingLeft:
            case CycleEnd::NoChunk:
                if (options.untilEmpty) {
                    // Done once a fresh look finds nothing at all to send.
                    Tracking::CLogIO probe;
                    char logPath[Platform::kMaxPath];
                    std::snprintf(logPath, sizeof logPath, "%scomponents/ek/events_v1.log", options.base.c_str());
                    probe.SetLogPath(logPath);
                    probe.SetSettingsSource(&Tracking::SettingsBesideLog());
                    if (probe.GetPendingCount() == 0) return 0;
                }
                break;
        }
        if (options.idleMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(options.idleMicroseconds));
    }
    return options.untilEmpty ? 4 : 0;
}

// ---------------------------------------------------------------------------

std::set<uint32_t> PendingNumbers(const std::string& logPath) {
    std::set<uint32_t> pending;
    Tracking::LogSnapshot snapshot;
    // A log that cannot be read gives the same empty set as one with nothing pending.
    if (!Tracking::ReadLogSnapshot(logPath.c_str(), snapshot)) return pending;
    // A zero index entry marks a slot without a pending bundle.
    for (uint32_t number : snapshot.index)
        if (number != 0) pending.insert(number);
    return pending;
}

namespace {

// Runs look under the log's lock, as every reader of the log does.
template <class Look>
bool UnderLogLock(const std::string& logPath, Look look) {
    char name[2 * Platform::kMaxPath];
    if (!Tracking::BuildLogMutexName(logPath.c_str(), name, sizeof name)) return false;
    Platform::NamedMutex mutex(name, logPath.c_str());
    const Platform::WaitResult result = mutex.Wait(2000);
    // An abandoned mutex, left by a holder that died, counts as held too; refusing it would make
    // the log unreadable after just the kills these helpers perform.
    if (result != Platform::WaitResult::Obtained && result != Platform::WaitResult::Abandoned) return false;
    look();
    mutex.Release();
    return true;
}

}  // namespace

// On false, pending keeps its old content. True says only that the lock was held, as an unreadable
// log still yields an empty set.
bool PendingNumbersUnderLock(const std::string& logPath, std::set<uint32_t>& pending) {
    return UnderLogLock(logPath, [&] { pending = PendingNumbers(logPath); });
}

std::vector<std::string> StructuralProblemsUnderLock(const std::string& logPath, Tracking::GuidMode guidMode) {
    std::vector<std::string> problems;
    if (!UnderLogLock(logPath, [&] { problems = StructuralProblems(logPath, guidMode); }))
        problems.push_back("the log's lock could not be had to look at the log");
    return problems;
}

std::vector<std::string> StructuralProblems(const std::string& logPath, Tracking::GuidMode guidMode) {
    std::vector<std::string> problems;
    Tracking::LogSnapshot snapshot;
    if (!Tracking::ReadLogSnapshot(logPath.c_str(), snapshot)) {
        problems.push_back("header or index cannot be read");
        return problems;
    }
    if (!Tracking::IsUsableLogHeader(snapshot.header)) problems.push_back("unusable header");
    std::map<uint32_t, uint32_t> firstSlot;
    for (uint32_t position = 0; position < snapshot.index.size(); ++position) {
        const uint32_t number = snapshot.index[position];
        if (number == 0) continue;
        const std::string where = "slot " + std::to_string(position) + " (bundle " + std::to_string(number) + ")";
        if (!firstSlot.emplace(number, position).second) problems.push_back(where + ": number in two slots");
        if (number > snapshot.header.lastBundleNumber) problems.push_back(where + ": above the last bundle number");
        Tracking::StoredBundle bundle;
        if (!Tracking::ReadStoredBundle(logPath.c_str(), guidMode, position, bundle))
            problems.push_back(where + ": the slot does not hold a whole bundle");
        else if (bundle.number != number)
            problems.push_back(where + ": the slot holds bundle " + std::to_string(bundle.number));
    }
    return problems;
}

// ---------------------------------------------------------------------------

bool Child::TakeLine(std::string& buffered, std::string& line) {
    const std::size_t end = buffered.find('\n');
    if (end == std::string::npos) return false;
    line = buffered.substr(0, end);
    buffered.erase(0, end + 1);
    return true;
}

bool RunProgram(const ChildOptions& options, int timeoutMs, int& status, std::string& output) {
    ChildOptions captured = options;
    captured.captureOutput = true;
    Child child;
    if (!child.Start(captured)) return false;
    // Output is drained before waiting, because a child blocked on a full pipe would never exit.
    // Each step has its own timeoutMs, so the whole may take twice that long.
    output = child.ReadAll(timeoutMs);
    return child.Wait(timeoutMs, status);
}

}  // namespace Reliability
