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
// back. A null or empty name gives no mutex (IsValid() is false), and on
// Linux so does a null or empty path.
//
// Windows: CreateMutexA / WaitForSingleObject / ReleaseMutex / CloseHandle.
// The name is the mutex; the guarded file's path is not used.
//
// Linux: the mutex lives beside the file it guards, in the lock file named
// after it plus ".lock" (events_v1.log.lock), made mode 0666 whatever the
// creator's umask, so that processes of every user meet on it as they do on
// Windows' "Global\" objects. It is made under a name of its own in the same
// folder (".lock-" with the creator's process id and a count), given its mode
// and its byte, and only then linked at its name: a creator that dies on the
// way leaves that file behind under its own name, never a file at the lock's
// name that its umask closed to the others. Where such a file is found at
// the name anyway (left by a creator that made it there), its owner's next
// opener widens it. Only those who may create files in the guarded file's
// folder (who may replace the guarded file itself) can make it or put
// anything else in its place, and no logout cleanup touches it: systemd-
// logind's RemoveIPC empties /dev/shm and the System V and POSIX IPC of a
// user who logs out, held or not. It is opened with O_NOFOLLOW | O_NONBLOCK
// and used only when fstat says it is a regular file this process may read
// and write: a link, folder, FIFO or device in its place, or a file closed to
// this user, gives no mutex (IsValid() is false) and is left as it was.
// Whenever no lock file can be made or used (that, or a folder this user may
// not write, or a full disk), one line on the debugger output says so, with
// the lock file's path and the reason; a Wait that has to open the file again
// and cannot fails and says it too.
//
// The lock is an open-file-description lock (F_OFD_SETLK) in two bytes of
// that file: byte 0 is the mutex, byte 1 the turnstile. A waiter takes the
// turnstile, then waits for the mutex while it holds the turnstile, and gives
// the turnstile back once it owns the mutex; an acquisition that finds both
// free takes them in one call. An owner that releases and at once wants the
// mutex again therefore queues behind the waiter instead of overtaking it.
// A waiter first tries for its byte without sleeping, for up to 200 us:
// most holds (a log operation, an application's add) last 5 to 50 us, less
// than a sleeper in another process takes to run again after the release
// (30 to 50 us on this machine), and beside an application adding back to
// back every handover used to cost two such wake-ups (contention benchmark,
// bench/contention_benchmark.cpp: the host's backlog took 4.3 times its time
// alone with 64 KiB chunks before, 2.1 after).
// Then waiting sleeps in poll() on an inotify watch of the lock file: every
// release reads the file's byte (an access event) and a holder that dies
// closes it (a close event), so the release itself wakes the waiter. The
// system tells of a dead holder's close before it drops that holder's lock,
// so a waiter woken then may find the mutex still taken: no sleep lasts
// longer than 10 ms. Where inotify cannot be had (no instance left for this
// user) the wait polls with pauses of 1 to 10 ms instead.
// Why this mechanism: the candidates as bench/named_mutex_benchmark.cpp
// measured them on this machine (15 shared cores). Round trip: an
// uncontended acquisition and release; handoff: from a holder's release to
// the waiter asleep in another process owning the mutex (median / 90th
// percentile); busy writer: another process holds 5 ms, releases and takes
// it again at once for 3 s, while this one makes 2-second waits (obtained,
// median wait).
//   candidate                       round trip  handoff         busy writer
//   flock polled with 1-10 ms       1.0 us      1102 / 1168 us  3 of 4, 359 ms
//     pauses (this layer before)
//   OFD lock + turnstile + inotify  3.6 us      28 / 39 us      140 of 140, 0.5 ms
//     (the handoff to a waiter asleep, past its first 200 us of tries:
//     34 / 45 us with them, 3.0 us round trip)
//   System V semaphore, SEM_UNDO,   1.3 us      17 / 50 us      144 of 144, 0.3 ms
//     semtimedop
//   robust process-shared mutex     0.05 us     40 / 73 us      2 of 3, 956 ms
//     in a file mapped beside
// Over four runs under the busy writer the polled flock obtained 1 of 2 to
// 3 of 4 of its waits and the robust mutex 2 of 3 to 59 of 59; the other two
// obtained every one.
// The polled flock starves the waiter: it wakes on its timer and finds the
// lock taken again. The semaphore is handed to the first waiter by the
// kernel, but its key namespace is machine-wide (anyone can create the key
// first, with a mode that locks everyone out) and RemoveIPC deletes a user's
// semaphores at logout, held or not. The robust mutex is cheapest but not
// fair; any process that can map it can write a live thread's id into it
// and wedge every other one for good; a truncated file makes every access
// raise SIGBUS in the host; and a fairness layer would add shared counters
// that a dying process leaves half-updated. The file lock costs a few
// system calls more (three fcntl, one lstat, one pread a round trip) and
// keeps every property below.
// The file lock keeps what the kernel gives for free: a process that dies
// while holding the mutex releases it (its descriptors close), and the
// kernel holds all the state, so no process can leave anything half-written
// that would wedge the others. The lock file's one byte is only read (and
// written back by the next release when someone has emptied the file).
// What it costs:
//   - a dead owner cannot be told from a clean release, so Wait never reports
//     Abandoned on Linux: the next waiter gets Obtained;
//   - a lock file removed, replaced or renamed away while held (by a user who
//     may write the folder) lets a newcomer make a new one and obtain it at
//     once, while the old holder still holds the old one. Every acquisition,
//     once it has the file's lock, looks whether that file is still the one
//     at the path (one lstat, against the device and inode taken when the
//     file was opened); when not, it closes the old file and queues on the
//     one the path names now. So nobody joins the old holder, and a handle
//     whose file left the path, renamed away under another name, meets the
//     newcomers again at its next acquisition. That lstat is the price: the
//     benchmark's round trip went from 2.3 to 2.9 us on this machine, little
//     beside the file work that every hold of the log's mutex guards;
//   - whoever may open the lock file (with mode 0666, every local user who
//     can reach the folder) can hold the mutex and keep the others waiting,
//     as with any lock that is open to all users.
// Inside one process all handles of one lock file share one entry: the
// thread that owns it, a count of its acquisitions, and the one descriptor
// whose lock is held while the count is above 0. A child made by fork() owns
// nothing of what its parent held (its copies of the descriptors are closed
// at the fork, so a dead parent's lock is not kept alive by the child), and
// its copies of the parent's handles open the file afresh when used.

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
    // Creates or opens the mutex of that name that guards the file at
    // guardedFilePath (not initially owned); on Windows the name alone counts,
    // on Linux the path alone (see above). IsValid() tells whether that worked.
    NamedMutex(const char* name, const char* guardedFilePath);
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

    // The platform's own take and release, which Wait and Release reach
    // through the table of system calls (SystemCalls.h).
    static WaitResult WaitOnSystem(State* state, uint32_t timeoutMilliseconds);
    static void ReleaseOnSystem(State* state);

private:
    State* state_ = nullptr;
};

}  // namespace Platform
