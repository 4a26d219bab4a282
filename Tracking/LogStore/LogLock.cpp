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
    if (!lock_.IsValid()) {
        // Named once, on the first acquisition; a later change of the path
        // keeps the mutex, as the handle is kept for the object's life.
        char name[2 * Platform::kMaxPath];
        if (BuildLogMutexName(logPath_, name, sizeof(name))) lock_ = Platform::NamedMutex(name, logPath_);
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
    if (lockDepth_ <= 0) Platform::DebugOutput("EK: Mutex counter is dropping below 0!\n");
    --lockDepth_;
    lock_.Release();
}

}  // namespace Tracking
