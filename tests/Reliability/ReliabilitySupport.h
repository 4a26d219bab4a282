#pragma once
// What the reliability tests and their helper program share: payloads that
// name their own sequence number, the host's upload cycle with a receipt of
// every chunk, the ledger that tells lost and duplicated bundles apart, child
// processes (environment, umask, user), and the structural check of a log.
// No test framework here: the helper program links it too. What each system
// does its own way (child processes, the receipt file, how the host gets its
// Controller) has a body per system: ReliabilitySupport_posix.cpp, _win.cpp.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ComRuntime/Com.h"
#include "LogFormat/LogFormat.h"
#include "UploadController/UploadStream.h"

namespace Reliability {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------
// Payloads. Bundle numbers are the log's; the writer's sequence number goes
// inside the payload ("seq=<n>;" then filler that depends on n), so a
// receiver can tell which addition a bundle came from and that its bytes are
// whole.
Bytes MakePayload(uint64_t seq);
bool ParsePayload(const unsigned char* payload, std::size_t length, uint64_t& seq);

struct ReceivedFrame {
    uint32_t number = 0;  // 0: the key block
    uint64_t seq = 0;
};

// Splits a chunk into its frames (the key block first when present, then
// frames of the GUID mode) and checks each payload. False with a reason when
// the chunk is not a run of whole, well-formed frames.
bool ParseChunk(const Bytes& chunk, Tracking::GuidMode guidMode, std::vector<ReceivedFrame>& frames,
                std::string& error);

// ---------------------------------------------------------------------------
// Receipts: the host's record of what reached the server. Before it reports
// a chunk's status, the host appends "S <run> <chunk> n:seq,..." (the server
// has the chunk); after UploadChunkResult returns, "A <run> <chunk> <hr>".
// Each line is one write to a file opened for appending, so a killed host
// leaves whole lines (a cut last line is ignored). At the start of each
// cycle the host also appends "B <run> <bytes>" (what BytesLeftToUpload
// said), and "E <run> <hr>" when a GetUploadChunk gives no chunk.
struct ChunkReceipt {
    int run = 0;
    int chunk = 0;
    std::vector<ReceivedFrame> frames;
    bool acknowledged = false;  // the A line is there
    uint32_t result = 0;        // UploadChunkResult's HRESULT
};

struct CycleReceipt {
    int run = 0;
    long bytesLeft = 0;          // BytesLeftToUpload at the start of the cycle
    std::optional<uint32_t> noChunkResult;  // of the GetUploadChunk that gave no chunk
};

struct Receipts {
    std::vector<ChunkReceipt> chunks;
    std::vector<CycleReceipt> cycles;  // B lines, in order
    std::vector<std::string> faults;  // X lines: a chunk the host found malformed
};
Receipts ReadReceipts(const std::string& path);

// The writer's record: "<number> <seq>" per bundle added, appended after
// AddBundle returned the number.
std::map<uint32_t, uint64_t> ReadWriterRecords(const std::string& path);

struct LedgerReport {
    std::vector<std::string> problems;
    std::size_t added = 0;       // bundles in the writer's record
    std::size_t received = 0;    // distinct bundles received
    std::size_t duplicates = 0;  // receptions beyond the first
    std::size_t pending = 0;     // added, not received, still in the log
};

// Checks that every bundle added was received or is still pending (none
// lost), that every bundle received was added with the payload received
// (none invented or mixed up; with final, also none missing from the
// record), and, unless duplicates are allowed, that a bundle comes again only
// after a chunk that was never acknowledged: the one in flight when its host
// died, the last of its run.
LedgerReport CheckLedger(const std::map<uint32_t, uint64_t>& added, const Receipts& receipts,
                         const std::set<uint32_t>& pending, bool final, bool allowDuplicates);

// ---------------------------------------------------------------------------
// The host's cycle, driven through IUploadStream on a Controller object, as
// the upload agent drives it: Initialize with the base folder,
// BytesLeftToUpload, then GetUploadChunk and UploadChunkResult until nothing
// is left; then a new object for the next cycle.
struct CycleOptions {
    std::string base;        // the base folder, ending in its separator
    std::string module;      // Windows: the in-process server whose Controller is driven
    std::string receipts;    // receipt file
    int run = 0;             // written into the receipts
    LONG maxChunk = 4096;
    LONG status = 0;         // the upload status reported for every chunk
    std::string reply = "OK";
    int maxChunks = -1;      // stop after this many chunks; -1: no limit
    bool untilEmpty = false; // stop when a cycle ends with nothing left
    int idleMicroseconds = 1000;  // pause between cycles
    int maxCycles = 100000;
};
// 0: done (or the chunk limit reached); 3: a malformed chunk (an X line
// says why); 4: untilEmpty did not end within maxCycles; 6: no Controller
// could be had.
int RunHostCycles(const CycleOptions& options);

// A new Controller's IUploadStream, or null. Linux: the component linked into
// this program. Windows: the in-process server options.module, loaded with
// LoadLibrary and asked through its DllGetClassObject, as a host's COM
// runtime does.
IUploadStream* CreateController(const CycleOptions& options);

// A file that takes whole lines: each Append is one write to the file opened
// for appending, so a process killed in the middle leaves every earlier line
// whole and at most a cut last one. Nothing is written when the path is empty
// or the file cannot be opened.
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    void Append(const std::string& line);

private:
    intptr_t handle_;  // a descriptor, or a Windows file handle
};

// ---------------------------------------------------------------------------
// The log, checked after the fact.
std::set<uint32_t> PendingNumbers(const std::string& logPath);
// The same under the log's own lock, so that a writer in the middle of a
// bundle is not seen half done. False when the lock cannot be had.
bool PendingNumbersUnderLock(const std::string& logPath, std::set<uint32_t>& pending);
// The faults `zodezazo log verify` reports, found with the writer library's
// readers: an unusable header, an index that does not fit the file, a pending
// slot that is cut, holds another number or a payload that does not fit.
std::vector<std::string> StructuralProblems(const std::string& logPath, Tracking::GuidMode guidMode);
// The same under the log's lock, for a log that a writer may be changing.
std::vector<std::string> StructuralProblemsUnderLock(const std::string& logPath, Tracking::GuidMode guidMode);

// ---------------------------------------------------------------------------
// Child processes. On Windows a child gets no umask or user of its own
// (Start refuses both), Kill ends it with TerminateProcess whatever the
// signal, and its status is its exit code, which DescribeStatus tells apart
// from such a kill.
struct ChildOptions {
    std::vector<std::string> args;                            // args[0] is the program
    std::vector<std::pair<std::string, std::string>> env;     // set (empty value: still set)
    std::vector<std::string> unsetEnv;
    int umask = -1;     // -1: inherited
    int uid = -1;       // -1: inherited; else also the group of the same number
    bool pipeStdin = false;
    bool captureOutput = false;  // stdout and stderr into one pipe
};

class Child {
public:
    Child();
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const ChildOptions& options);
    pid_t Pid() const;
    void Kill(int signal);
    // Waits at most timeoutMs; on timeout the child is killed and false
    // returned. status as waitpid gives it.
    bool Wait(int timeoutMs, int& status);
    bool Running();
    // One line of the child's output (without its line end); false on end
    // of output or timeout.
    bool ReadLine(int timeoutMs, std::string& line);
    // Everything the child writes until it closes its output.
    std::string ReadAll(int timeoutMs);
    void CloseStdin();

private:
    // Moves the first whole line of buffered (without its line end) to line.
    static bool TakeLine(std::string& buffered, std::string& line);

    struct Process;  // what each system keeps of a running child
    std::unique_ptr<Process> process_;
};

// "exit 0", "exit 3", "signal 9".
std::string DescribeStatus(int status);

// Runs a program to its end with its output captured; false on timeout.
bool RunProgram(const ChildOptions& options, int timeoutMs, int& status, std::string& output);

}  // namespace Reliability
