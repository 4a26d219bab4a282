#pragma once
// Faults and recordings through the platform layer's table of system calls,
// in the test's own process and alike on every system: the calls on one
// file (the log) fail, come back short, or are written down, while every
// other file and the lock behave as usual.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LogStoreTestSupport.h"
#include "Platform/FileSystem.h"
#include "Platform/SystemCalls.h"

namespace SeamFaults {

// One write or flush of the target file, in the order it was made.
struct Operation {
    bool flush = false;
    uint64_t offset = 0;
    std::vector<unsigned char> bytes;
};

// What goes wrong on the target file. Counts are calls of that kind on the
// target before the fault starts; -1 leaves that kind alone.
struct Plan {
    std::string target;           // the file the plan is about, by its path
    long failWritesAfter = -1;    // the next writes fail, with writeError
    Platform::FileError writeError = Platform::FileError::IoError;
    bool shortWrites = false;     // a failing write puts its first half down first
    long failReadsAfter = -1;     // reads fail with IoError
    bool shortReads = false;      // a failing read gives half its bytes, then the end
    long failStatusAfter = -1;    // the open file's status fails
    long statusFailures = -1;     // how many times it fails (-1: every time)
    long failTruncate = -1;       // truncations fail
    long failFlushAfter = -1;     // flushes fail
    bool failMutex = false;       // the named mutex's wait fails
    // Run once, at the first status call on the target after it opened
    // (the log replaced between open and status).
    std::function<void()> beforeStatus;
    // Run once, right after the first close of the target (the log
    // replaced between two opens within one hold of the lock).
    std::function<void()> afterClose;
    bool record = false;          // writes and flushes land in operations
    std::vector<Operation> operations;
};

inline Plan*& ActivePlan() {
    static Plan* plan = nullptr;
    return plan;
}

namespace Detail {

struct Counts {
    long writes = 0, reads = 0, statuses = 0, truncations = 0, flushes = 0;
};
inline Counts& Seen() {
    static Counts counts;
    return counts;
}
inline std::vector<int>& TargetFds() {
    static std::vector<int> fds;
    return fds;
}
inline bool IsTarget(int fd) {
    for (int t : TargetFds())
        if (t == fd) return true;
    return false;
}
inline const Platform::SystemCalls& Native() { return Platform::NativeSystemCalls(); }
inline bool Due(long after, long& seen, long times = -1) {
    const long n = seen++;
    return after >= 0 && n >= after && (times < 0 || n < after + times);
}

inline int Open(const char* path, Platform::RegularFile::Access access) {
    const int fd = Native().open(path, access);
    if (fd >= 0 && ActivePlan() && ActivePlan()->target == path) TargetFds().push_back(fd);
    return fd;
}
inline int CreateNew(const char* path, Platform::FilePermissions permissions) {
    const int fd = Native().createNew(path, permissions);
    if (fd >= 0 && ActivePlan() && ActivePlan()->target == path) TargetFds().push_back(fd);
    return fd;
}
inline bool Close(int fd) {
    auto& fds = TargetFds();
    bool target = false;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i] == fd) {
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            target = true;
            break;
        }
    const bool closed = Native().close(fd);
    Plan* plan = ActivePlan();
    if (target && plan && plan->afterClose) {
        auto run = std::move(plan->afterClose);
        plan->afterClose = nullptr;
        run();
    }
    return closed;
}
inline Platform::FileResult Status(int fd, Platform::FileStatus& status, bool& regular) {
    Plan* plan = ActivePlan();
    if (plan && IsTarget(fd)) {
        if (plan->beforeStatus) {
            auto run = std::move(plan->beforeStatus);
            plan->beforeStatus = nullptr;
            run();
        }
        if (Due(plan->failStatusAfter, Seen().statuses, plan->statusFailures)) return Platform::FileError::IoError;
    }
    return Native().status(fd, status, regular);
}
inline Platform::FileResult ReadUpTo(int fd, uint64_t offset, void* destination, std::size_t count,
                                     std::size_t& done) {
    Plan* plan = ActivePlan();
    if (plan && IsTarget(fd) && Due(plan->failReadsAfter, Seen().reads)) {
        if (!plan->shortReads) {
            done = 0;
            return Platform::FileError::IoError;
        }
        // The file seems to end halfway through the read.
        return Native().readUpTo(fd, offset, destination, count / 2, done);
    }
    return Native().readUpTo(fd, offset, destination, count, done);
}
inline Platform::FileResult WriteAt(int fd, uint64_t offset, const void* source, std::size_t count) {
    Plan* plan = ActivePlan();
    if (plan && IsTarget(fd)) {
        if (Due(plan->failWritesAfter, Seen().writes)) {
            if (plan->shortWrites && count > 1) (void)Native().writeAt(fd, offset, source, count / 2);
            return plan->writeError;
        }
        if (plan->record) {
            const auto* bytes = static_cast<const unsigned char*>(source);
            plan->operations.push_back({false, offset, std::vector<unsigned char>(bytes, bytes + count)});
        }
    }
    return Native().writeAt(fd, offset, source, count);
}
inline Platform::FileResult Truncate(int fd, uint64_t length) {
    Plan* plan = ActivePlan();
    if (plan && IsTarget(fd) && Due(plan->failTruncate, Seen().truncations)) return Platform::FileError::IoError;
    return Native().truncate(fd, length);
}
inline Platform::FileResult Flush(int fd) {
    Plan* plan = ActivePlan();
    if (plan && IsTarget(fd)) {
        if (Due(plan->failFlushAfter, Seen().flushes)) return Platform::FileError::IoError;
        if (plan->record) plan->operations.push_back({true, 0, {}});
    }
    return Native().flush(fd);
}
inline Platform::WaitResult WaitMutex(Platform::NamedMutex::State* state, uint32_t timeout) {
    if (ActivePlan() && ActivePlan()->failMutex) return Platform::WaitResult::Failed;
    return Native().waitMutex(state, timeout);
}

}  // namespace Detail

// Puts plan in force for the object's life: the table's file calls check it,
// the others pass straight to the system's.
class Injected {
public:
    explicit Injected(Plan& plan)
        : swapped_(Platform::SystemCalls{&Detail::Open, &Detail::CreateNew, &Detail::Status, &Detail::ReadUpTo,
                                         &Detail::WriteAt, &Detail::Truncate, &Detail::Flush, &Detail::Close,
                                         &Detail::WaitMutex, Platform::NativeSystemCalls().releaseMutex}) {
        Detail::Seen() = {};
        Detail::TargetFds().clear();
        ActivePlan() = &plan;
    }
    ~Injected() {
        ActivePlan() = nullptr;
        Detail::TargetFds().clear();
    }
    Injected(const Injected&) = delete;
    Injected& operator=(const Injected&) = delete;

private:
    Platform::ScopedSystemCalls swapped_;
};

// Every bundle a fresh store, set up as the controller sets it up, hands out
// of the log as it is now, acknowledged chunk by chunk: what the faults left.
inline std::vector<LogStoreTest::Frame> DrainAll(const LogStoreTest::LogFixture& log, uint32_t capacity = 8192) {
    Tracking::CLogIO store;
    log.ClearKeyPending(store);
    std::vector<LogStoreTest::Frame> all;
    for (int round = 0; round < 64; ++round) {
        LogStoreTest::Chunk chunk = LogStoreTest::TakeChunk(store, capacity);
        if (chunk.cookie == nullptr || chunk.frames.empty()) break;
        all.insert(all.end(), chunk.frames.begin(), chunk.frames.end());
        store.AcknowledgeUpload(chunk.cookieText.c_str());
    }
    return all;
}

}  // namespace SeamFaults
