#include "ReliabilitySupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"
#include "Util/ByteOrder.h"
#include "UploadController/SettingsBesideLog.h"

extern char** environ;

namespace Reliability {

namespace {

constexpr std::size_t kPayloadBase = 40;
constexpr std::size_t kPayloadSpread = 150;

std::size_t PayloadLength(uint64_t seq) { return kPayloadBase + static_cast<std::size_t>((seq * 37) % kPayloadSpread); }

unsigned char Filler(uint64_t seq, std::size_t i) { return static_cast<unsigned char>(seq * 131 + i * 7); }

std::string PayloadHead(uint64_t seq) { return "seq=" + std::to_string(seq) + ";"; }

}  // namespace

Bytes MakePayload(uint64_t seq) {
    const std::string head = PayloadHead(seq);
    Bytes payload(PayloadLength(seq));
    std::memcpy(payload.data(), head.data(), head.size());
    for (std::size_t i = head.size(); i < payload.size(); ++i) payload[i] = Filler(seq, i);
    return payload;
}

bool ParsePayload(const unsigned char* payload, std::size_t length, uint64_t& seq) {
    if (length < 6 || std::memcmp(payload, "seq=", 4) != 0) return false;
    std::size_t i = 4;
    uint64_t value = 0;
    for (; i < length && payload[i] >= '0' && payload[i] <= '9' && i < 24; ++i) value = value * 10 + (payload[i] - '0');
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
        } else if (kind == "X") {
            receipts.faults.push_back(raw);
        }
    }
    return receipts;
}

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

LedgerReport CheckLedger(const std::map<uint32_t, uint64_t>& added, const Receipts& receipts,
                         const std::set<uint32_t>& pending, bool final, bool allowDuplicates) {
    LedgerReport report;
    report.added = added.size();
    for (const std::string& fault : receipts.faults) report.problems.push_back("the host found: " + fault);

    // The last chunk of each run: the only one that may lack its A line.
    std::map<int, int> lastChunkOfRun;
    for (const ChunkReceipt& chunk : receipts.chunks)
        lastChunkOfRun[chunk.run] = std::max(lastChunkOfRun[chunk.run], chunk.chunk);

    std::map<uint32_t, std::vector<const ChunkReceipt*>> receivedIn;
    for (const ChunkReceipt& chunk : receipts.chunks) {
        if (!chunk.acknowledged && chunk.chunk != lastChunkOfRun[chunk.run])
            report.problems.push_back("run " + std::to_string(chunk.run) + " chunk " + std::to_string(chunk.chunk) +
                                      " was never acknowledged, yet its host went on");
        for (const ReceivedFrame& frame : chunk.frames) {
            if (frame.number == 0) continue;
            receivedIn[frame.number].push_back(&chunk);
            auto it = added.find(frame.number);
            if (it == added.end()) {
                if (final) report.problems.push_back("bundle " + std::to_string(frame.number) + " was received but never added");
            } else if (it->second != frame.seq) {
                report.problems.push_back("bundle " + std::to_string(frame.number) + " came with the payload of addition " +
                                          std::to_string(frame.seq) + ", added as " + std::to_string(it->second));
            }
        }
    }
    report.received = receivedIn.size();

    for (const auto& [number, chunks] : receivedIn) {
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

class ReceiptFile {
public:
    explicit ReceiptFile(const std::string& path)
        : fd_(path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}
    ~ReceiptFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReceiptFile(const ReceiptFile&) = delete;
    ReceiptFile& operator=(const ReceiptFile&) = delete;

    // One write per line: a kill leaves it whole or cut, never interleaved.
    void Append(const std::string& line) {
        if (fd_ < 0) return;
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p != nullptr) p->Release();
    }
};

struct FreedBstr {
    BSTR b = nullptr;
    ~FreedBstr() { SysFreeString(b); }
};

Bytes StreamContent(IStream* stream) {
    Bytes bytes;
    STATSTG stat{};
    if (stream == nullptr || FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return bytes;
    bytes.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    bytes.resize(read);
    return bytes;
}

std::string Narrow(BSTR text) {
    std::string out;
    Platform::BstrToAnsi(text, SysStringLen(text), out);
    return out;
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    return text;
}

enum class CycleEnd { NothingLeft, NoChunk, ChunkLimit, Malformed };

CycleEnd RunOneCycle(const CycleOptions& options, ReceiptFile& receipts, int& chunks) {
    Released<IUploadStream> object;
    if (Tracking::CComObjectStandalone<Tracking::CController>::CreateInstance(
            IID_IUploadStream, reinterpret_cast<void**>(&object.p)) != S_OK)
        return CycleEnd::NoChunk;
    FreedBstr reserved;
    reserved.b = ComRuntime::AnsiToBstr(options.base.c_str());
    object.p->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved.b);
    LONG bytes = 0;
    object.p->BytesLeftToUpload(&bytes);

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
        if (FAILED(got) || content.p == nullptr) break;
        const Bytes chunk = StreamContent(content.p);
        if (chunk.empty()) break;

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
    ReceiptFile receipts(options.receipts);
    int chunks = 0;
    for (int cycle = 0; cycle < options.maxCycles; ++cycle) {
        switch (RunOneCycle(options, receipts, chunks)) {
            case CycleEnd::Malformed:
                return 3;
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
    if (!Tracking::ReadLogSnapshot(logPath.c_str(), snapshot)) return pending;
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
    if (result != Platform::WaitResult::Obtained && result != Platform::WaitResult::Abandoned) return false;
    look();
    mutex.Release();
    return true;
}

}  // namespace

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

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (outputFd_ >= 0) ::close(outputFd_);
}

bool Child::Start(const ChildOptions& options) {
    if (options.args.empty()) return false;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) != options.unsetEnv.end();
        for (const auto& [key, value] : options.env) replaced = replaced || key == name;
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [key, value] : options.env) environment.push_back(key + "=" + value);

    std::vector<char*> argv;
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return false;
    if (options.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return false;

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (options.pipeStdin) ::dup2(in[0], 0);
        if (options.captureOutput) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
        }
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        if (options.uid >= 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.uid)) != 0 ||
                ::setuid(static_cast<uid_t>(options.uid)) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    if (options.pipeStdin) {
        ::close(in[0]);
        stdinFd_ = in[1];
    }
    if (options.captureOutput) {
        ::close(out[1]);
        outputFd_ = out[0];
    }
    return true;
}

void Child::Kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

bool Child::Running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0 ? true : (reaped_ = true, false);
}

bool Child::Wait(int timeoutMs, int& status) {
    status = 0;
    if (pid_ <= 0 || reaped_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return true;
        }
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool Child::ReadLine(int timeoutMs, std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        if (outputFd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd poller{outputFd_, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Child::ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (outputFd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd poller{outputFd_, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string all;
    all.swap(buffered_);
    return all;
}

void Child::CloseStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

bool RunProgram(const ChildOptions& options, int timeoutMs, int& status, std::string& output) {
    ChildOptions captured = options;
    captured.captureOutput = true;
    Child child;
    if (!child.Start(captured)) return false;
    output = child.ReadAll(timeoutMs);
    return child.Wait(timeoutMs, status);
}

}  // namespace Reliability
