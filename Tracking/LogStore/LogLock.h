#pragma once
// The cross-process lock around every access to the event log: one named
// mutex per log path, shared by the log store, the application's writer and
// the tools. CLogLock is the lock of whichever log its holder works on; a
// CScopedLogLock holds it for one operation.

#include <cstddef>
#include <cstdint>

#include "Platform/FileSystem.h"
#include "Platform/NamedMutex.h"

namespace Tracking {

// How long an operation waits for the log's lock.
inline constexpr uint32_t kLogLockWaitMilliseconds = 2000;

// Whether the system is an NT-family system of major version 5 or later,
// whose named objects take the "Global\" prefix to be seen by every user.
bool IsNtVersion5OrLater();

// Name of the named mutex that guards the log at logPath; shared by the log
// store and every writer so that both meet on one lock.
// The name is "Global\" (on NT 5 or later) + "VXEKLogFile_Mutex_" + the
// absolute log path, cut to 260 characters, with every path separator after
// the prefix turned into "*". False when out cannot hold it.
bool BuildLogMutexName(const char* logPath, char* out, std::size_t capacity);
// The same with the namespace chosen by the caller.
bool BuildLogMutexName(const char* logPath, bool globalNamespace, char* out, std::size_t capacity);
// Longest mutex name, terminator excluded.
inline constexpr std::size_t kMaxLogMutexName = 260;

enum class LogLockResult {
    Obtained,  // held (once more)
    TimedOut,  // another process held it for the whole wait, or the wait failed
    NoLock,    // no path, or no mutex could be opened for it
};

class CLogLock {
public:
    // reportTimeouts: the log store's two messages ("EK: Unable to obtain
    // mutex..." and "EK: Mutex counter is dropping below 0!") go to the
    // debugger output; the application's side writes none.
    explicit CLogLock(bool reportTimeouts = false) : reportTimeouts_(reportTimeouts) {}
    CLogLock(const CLogLock&) = delete;
    CLogLock& operator=(const CLogLock&) = delete;

    // Takes the lock of the log at logPath, waiting at most 2 s. Recursive:
    // each Obtained needs its own Release. At depth 0 the mutex is the one
    // of logPath as it is now, so the lock follows the log; an empty path
    // takes no lock.
    LogLockResult Acquire(const char* logPath);
    // Gives back one acquisition. At depth 0 or below it only lowers the
    // depth (and says so): it must not give back a hold that this thread
    // took through another handle of the same name.
    void Release();
    int32_t Depth() const { return depth_; }
    bool HasMutex() const { return mutex_.IsValid(); }

private:
    Platform::NamedMutex mutex_;
    // Keeps logPath as the path mutex_ serves when it is absolute already:
    // when it is fullPath, the absolute path made of it (null when none
    // could be made).
    void RememberAbsolutePath(const char* logPath, const char* fullPath);

    char name_[2 * Platform::kMaxPath] = {};  // the name mutex_ was opened with
    // The absolute path whose mutex mutex_ is, or empty.
    char openedFor_[Platform::kMaxPath + 1] = {};
    int32_t depth_ = 0;
    bool reportTimeouts_;
};

// Holds a CLogLock for the life of the object, when it could be had.
class CScopedLogLock {
public:
    CScopedLogLock(CLogLock& lock, const char* logPath) : lock_(lock), result_(lock.Acquire(logPath)) {}
    ~CScopedLogLock() {
        if (Owned()) lock_.Release();
    }
    CScopedLogLock(const CScopedLogLock&) = delete;
    CScopedLogLock& operator=(const CScopedLogLock&) = delete;

    bool Owned() const { return result_ == LogLockResult::Obtained; }
    LogLockResult Result() const { return result_; }

private:
    CLogLock& lock_;
    LogLockResult result_;
};

}  // namespace Tracking
