// The cross-process lock around every access to the event log: one named
// mutex per log path, shared with the application that writes the log.
#include "LogStore/LogLock.h"

#include <cstring>
#include <new>

#include "Platform/DebugOutput.h"
#include "Platform/SystemInfo.h"

namespace Tracking {

namespace {

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kMutexPrefix[] = "VXEKLogFile_Mutex_";

// The one place where the log's mutex is made, from its name and the path of
// the log it guards. A platform layer that runs out of memory makes no mutex
// rather than throwing through the store.
Platform::NamedMutex OpenLogMutex(const char* name, const char* logPath) {
    try {
        return Platform::NamedMutex(name, logPath);
    } catch (const std::bad_alloc&) {
        return Platform::NamedMutex();
    }
}

// Both sides must arrive at the same name for the same file, so the path
// is made absolute first. Where that is not possible the path as given
// still names the same file for every process that was given it.
const char* NamingPath(const char* logPath, char (&fullPath)[Platform::kMaxPath + 1]) {
    return Platform::GetFullPath(logPath, fullPath, sizeof(fullPath)) ? fullPath : logPath;
}

// The name for the path NamingPath chose.
bool BuildMutexNameFor(const char* path, bool globalNamespace, char* out, std::size_t capacity) {
    char name[2 * Platform::kMaxPath];
    std::size_t length = 0;
    auto append = [&](const char* text) {
        for (; *text != '\0' && length < kMaxLogMutexName; ++text) name[length++] = *text;
    };
    if (globalNamespace) append(kGlobalPrefix);
    const std::size_t prefixLength = length;
    append(kMutexPrefix);
    append(path);
    name[length] = '\0';

    // A path separator would name a folder in the system's object namespace;
    // the prefix keeps its own backslash, which selects the global one.
    for (std::size_t i = prefixLength; i < length; ++i)
        if (name[i] == Platform::kPathSeparator) name[i] = '*';

    if (length + 1 > capacity) return false;
    std::memcpy(out, name, length + 1);
    return true;
}

}  // namespace

bool IsNtVersion5OrLater() {
    const Platform::OsVersion version = Platform::GetOsVersion();
    return version.platformId == Platform::kPlatformWin32Nt && version.majorVersion >= 5;
}

bool BuildLogMutexName(const char* logPath, bool globalNamespace, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = '\0';
    if (logPath == nullptr) return false;
    char fullPath[Platform::kMaxPath + 1];
    return BuildMutexNameFor(NamingPath(logPath, fullPath), globalNamespace, out, capacity);
}

bool BuildLogMutexName(const char* logPath, char* out, std::size_t capacity) {
    return BuildLogMutexName(logPath, IsNtVersion5OrLater(), out, capacity);
}

LogLockResult CLogLock::Acquire(const char* logPath) {
    if (depth_ <= 0) {
        // The lock follows the log: the mutex is named after the path as it
        // is now, so that a store pointed at another log, or given its path
        // only after a first call, meets that log's writers on their lock.
        // Without a path there is no log to guard and nothing to take.
        depth_ = 0;
        if (logPath == nullptr || logPath[0] == '\0') return LogLockResult::NoLock;
        // A path that is already absolute names the same mutex every time;
        // the name is built again only for another path, or a relative one,
        // which the current directory can give another meaning.
        if (!mutex_.IsValid() || openedFor_[0] == '\0' || std::strcmp(logPath, openedFor_) != 0) {
            // One absolute path serves the name and the check below.
            char fullPath[Platform::kMaxPath + 1];
            const char* namingPath = NamingPath(logPath, fullPath);
            char name[sizeof(name_)];
            if (!BuildMutexNameFor(namingPath, IsNtVersion5OrLater(), name, sizeof(name)))
                return LogLockResult::NoLock;
            if (!mutex_.IsValid() || std::strcmp(name, name_) != 0) {
                mutex_ = Platform::NamedMutex();
                name_[0] = '\0';
                mutex_ = OpenLogMutex(name, logPath);
                if (mutex_.IsValid()) std::memcpy(name_, name, std::strlen(name) + 1);
            }
            RememberAbsolutePath(logPath, namingPath == fullPath ? fullPath : nullptr);
        }
    }
    if (!mutex_.IsValid()) return LogLockResult::NoLock;

    Platform::WaitResult result = Platform::WaitResult::Failed;
    try {
        result = mutex_.Wait(kLogLockWaitMilliseconds);
    } catch (const std::bad_alloc&) {
        result = Platform::WaitResult::Failed;
    }
    switch (result) {
        case Platform::WaitResult::Obtained:
        // A previous owner died while holding the mutex: it is ours now, and
        // is released like any other acquisition. The log may hold that
        // owner's half-done writes, which the readers treat as they treat
        // any damaged content.
        case Platform::WaitResult::Abandoned:
            ++depth_;
            return LogLockResult::Obtained;
        case Platform::WaitResult::Timeout:
        case Platform::WaitResult::Failed:
            break;
    }
    if (reportTimeouts_) Platform::DebugOutput("EK: Unable to obtain mutex after 2 seconds of waiting!\n");
    return LogLockResult::TimedOut;
}

void CLogLock::RememberAbsolutePath(const char* logPath, const char* fullPath) {
    openedFor_[0] = '\0';
    if (!mutex_.IsValid() || fullPath == nullptr || std::strcmp(fullPath, logPath) != 0) return;
    std::memcpy(openedFor_, fullPath, std::strlen(fullPath) + 1);
}

void CLogLock::Release() {
    if (!mutex_.IsValid()) return;
    if (depth_ <= 0) {
        if (reportTimeouts_) Platform::DebugOutput("EK: Mutex counter is dropping below 0!\n");
        --depth_;
        return;
    }
    --depth_;
    mutex_.Release();
}

}  // namespace Tracking
