// The cross-process lock around every access to the event log: one named
// mutex per log path, shared with the application that writes the log.
#include <cstring>

#include "LogStore/LogIO.h"
#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Platform/SystemInfo.h"

namespace Tracking {

namespace {

constexpr uint32_t kLockWaitMilliseconds = 2000;
constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kMutexPrefix[] = "VXEKLogFile_Mutex_";

}  // namespace

bool IsNtVersion5OrLater() {
    const Platform::OsVersion version = Platform::GetOsVersion();
    return version.platformId == Platform::kPlatformWin32Nt && version.majorVersion >= 5;
}

bool BuildLogMutexName(const char* logPath, bool globalNamespace, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = '\0';
    if (logPath == nullptr) return false;

    // Both sides must arrive at the same name for the same file, so the path
    // is made absolute first. Where that is not possible the path as given
    // still names the same file for every process that was given it.
    char fullPath[Platform::kMaxPath + 1];
    const char* path = Platform::GetFullPath(logPath, fullPath, sizeof(fullPath)) ? fullPath : logPath;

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

bool BuildLogMutexName(const char* logPath, char* out, std::size_t capacity) {
    return BuildLogMutexName(logPath, IsNtVersion5OrLater(), out, capacity);
}

bool CLogIO::AcquireLogLock() {
    if (lockDepth_ <= 0) {
        // The lock follows the log: the mutex is named after the path as it
        // is now, so that a store pointed at another log, or given its path
        // only after a first call, meets that log's writers on their lock.
        // Without a path there is no log to guard and nothing to take.
        if (logPath_[0] == '\0') return false;
        char name[2 * Platform::kMaxPath];
        if (!BuildLogMutexName(logPath_, name, sizeof(name))) return false;
        if (!lock_.IsValid() || std::strcmp(name, lockName_) != 0) {
            lock_ = Platform::NamedMutex();
            lockName_[0] = '\0';
            lock_ = Platform::NamedMutex(name);
            if (lock_.IsValid()) std::memcpy(lockName_, name, std::strlen(name) + 1);
        }
        lockDepth_ = 0;
    }
    if (!lock_.IsValid()) return false;

    switch (lock_.Wait(kLockWaitMilliseconds)) {
        case Platform::WaitResult::Obtained:
        // A previous owner died while holding the mutex: it is ours now, and
        // is released like any other acquisition. The log may hold that
        // owner's half-done writes, which the readers treat as they treat
        // any damaged content.
        case Platform::WaitResult::Abandoned:
            ++lockDepth_;
            return true;
        case Platform::WaitResult::Timeout:
        case Platform::WaitResult::Failed:
            break;
    }
    Platform::DebugOutput("EK: Unable to obtain mutex after 2 seconds of waiting!\n");
    return false;
}

void CLogIO::ReleaseLogLock() {
    if (!lock_.IsValid()) return;
    if (lockDepth_ <= 0) {
        // An unbalanced release must not give back a hold that this thread
        // took through another handle of the same name (a writer's, a tool's).
        Platform::DebugOutput("EK: Mutex counter is dropping below 0!\n");
        --lockDepth_;
        return;
    }
    --lockDepth_;
    lock_.Release();
}

}  // namespace Tracking
