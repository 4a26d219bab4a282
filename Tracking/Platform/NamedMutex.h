#pragma once
// A named system mutex shared by every process and user of the machine.
//
// Semantics (the same on every platform): one name is one lock machine-wide;
// ownership belongs to a thread, and the owning thread may acquire it again
// (each acquisition needs its own Release), also through another handle of the
// same name; other threads and processes wait. When the owner dies while
// holding it, the next waiter obtains it. Release by a thread that does not
// own the mutex does nothing. The handle is closed with the object; closing a
// handle through which its thread still holds the mutex gives those holds
// back. A null or empty name gives no mutex (IsValid() is false).
//
// Windows: CreateMutexA / WaitForSingleObject / ReleaseMutex / CloseHandle.
//
// Linux: a lock file held with flock(). The file is "zodezazo-mutex-" plus
// the name spelled with file-name-safe characters (other bytes as %XX), or,
// for a long name, "zodezazo-mutex-#" plus a 128-bit hash of it, in /dev/shm
// (in /tmp where /dev/shm is not usable). Why this mechanism rather than a
// robust mutex in shared memory:
//   - the kernel drops a flock when the last descriptor of its open file goes
//     away, so a process that dies while holding the mutex releases it, and
//     nothing has to detect or repair its death;
//   - any user can open the file (it is made mode 0666 whatever the creator's
//     umask), so processes of different users meet on one lock, like
//     Windows' "Global\" objects;
//   - no shared state exists that a dying process could leave half-written.
// What it costs:
//   - a dead owner cannot be told from a clean release, so Wait never reports
//     Abandoned on Linux: the next waiter gets Obtained;
//   - if the lock file is removed or replaced while held, the holder keeps a
//     lock on a file that nobody else can reach, and a newcomer creates a new
//     file and obtains that at once. A waiter that had opened the old file
//     notices the change after it obtains the old lock, and then queues on
//     the new file, so waiters never join the old holder; nothing can stop the
//     newcomer. Nobody removes the files in normal use.
// Inside one process all handles of a name share one entry: the thread that
// owns it, a count of its acquisitions, and the one descriptor whose flock is
// held while the count is above 0. A child made by fork() owns nothing of
// what its parent held, and its copies of the parent's handles open the file
// afresh when used.

#include <cstdint>

namespace Platform {

// Wait without a time limit (Windows' INFINITE).
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

enum class WaitResult {
    Obtained,   // the caller now owns the mutex (once more)
    Abandoned,  // the caller owns it; the previous owner died while holding it
    Timeout,    // not obtained within the wait
    Failed,     // the wait itself failed
};

class NamedMutex {
public:
    NamedMutex() = default;
    // Creates or opens the mutex of that name (not initially owned).
    // IsValid() tells whether that worked.
    explicit NamedMutex(const char* name);
    ~NamedMutex();
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool IsValid() const { return state_ != nullptr; }
    // Waits at most timeoutMilliseconds (kWaitForever: no limit; 0: one try).
    WaitResult Wait(uint32_t timeoutMilliseconds);
    void Release();

    struct State;  // defined by the platform file

private:
    State* state_ = nullptr;
};

}  // namespace Platform
