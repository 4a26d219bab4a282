#include "Platform/NamedMutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Platform/NamedMutex_posix.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLockFileSuffix[] = ".lock";

// The two bytes of the lock file that are locked: the mutex, and the
// turnstile a waiter holds while it waits for the mutex.
constexpr off_t kMutexByte = 0;
constexpr off_t kTurnstileByte = 1;

// The byte every release reads, so that waiters see an access event.
constexpr char kLockFileContent = '\n';

// Every lock file's mode whatever its creator's umask: processes of every
// user meet on it.
constexpr mode_t kLockFileMode = 0666;

// What wakes a waiter: a release reads the file (or writes its byte back when
// someone emptied it), a holder that dies closes it, a removal changes its
// link count.
constexpr uint32_t kWakeEvents = IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB;

// Pauses of the wait where no inotify watch can be had; with a watch, the
// longest sleep between two tries (see WaitForByte).
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(10);

// How long a waiter keeps trying for a byte before it sleeps on the watch.
constexpr auto kSpinFor = std::chrono::microseconds(200);

// Every process must arrive at the same lock file, and one process at one
// entry for it whatever its current folder and however the path is spelled
// ("." and ".." parts): the path is made absolute as the log's mutex name is.
std::string LockFilePath(const char* guardedFilePath) {
    char full[PATH_MAX + 1];
    std::string path = GetFullPath(guardedFilePath, full, sizeof full) ? full : guardedFilePath;
    path += kLockFileSuffix;
    return path;
}

// Which file a descriptor has open, taken once when it is opened.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

FileIdentity IdentityOf(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

// Names of files being made into lock files, unique in this process.
std::atomic<uint32_t> g_lockFilesMade{0};

// Makes a lock file at path, whole before anyone can see it: it is made
// under a name of its own in the same folder, given its mode and its byte,
// and only then linked at path. So the name never shows a file that the
// creator's umask closed to other users, not even when the creator dies on
// the way (what it leaves is the file under its own name, which no one
// uses). The link fails with EEXIST when another process put its file at the
// path first. Returns the descriptor, or -1 with errno set.
int CreateLockFile(const std::string& path, FileIdentity& identity) {
    const std::size_t slash = path.rfind('/');
    const int folderLength = slash == std::string::npos ? 0 : static_cast<int>(slash + 1);
    char own[PATH_MAX + 64];
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int length = std::snprintf(own, sizeof own, "%.*s.lock-%ld-%u", folderLength, path.c_str(),
                                         static_cast<long>(::getpid()), g_lockFilesMade.fetch_add(1));
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof own) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = ::open(own, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_CREAT | O_EXCL, kLockFileMode);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;  // a name left by a dead process, or a signal
            return -1;
        }
        (void)::fchmod(fd, kLockFileMode);  // the creator's umask must not lock other users out
        (void)!::pwrite(fd, &kLockFileContent, 1, 0);
        struct stat st{};
        const bool placed = ::fstat(fd, &st) == 0 && ::link(own, path.c_str()) == 0;
        const int error = errno;
        (void)::unlink(own);
        if (!placed) {
            ::close(fd);
            errno = error;
            return -1;
        }
        identity = IdentityOf(st);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// A lock file at the name that is closed to other users, as a creator that
// made it there and died before widening it used to leave, is widened by its
// owner's next opener: no one else may change its mode.
void WidenIfOwned(int fd, const struct stat& st) {
    if ((st.st_mode & kLockFileMode) != kLockFileMode && st.st_uid == ::geteuid())
        (void)::fchmod(fd, (st.st_mode & 07777) | kLockFileMode);
}

// errno's stand-in for a lock's name that holds something other than a
// regular file: the system has no code that says so.
constexpr int kNotARegularFile = -1;

// Without a lock file there is no mutex, and the log store says no more than
// that it has no lock; the operator learns here which file and why.
void SayNoLockFile(const std::string& path, int error) {
    if (!DebugOutputWanted()) return;
    char reason[128];
    const char* because = error == kNotARegularFile ? "something other than a regular file is at its name"
                          : error == ELOOP          ? "a symbolic link is at its name"
                                                    : ::strerror_r(error, reason, sizeof reason);
    char line[PATH_MAX + 256];
    std::snprintf(line, sizeof line, "EK: Unable to make the mutex's lock file %.*s: %s\n", PATH_MAX,
                  path.c_str(), because);
    DebugOutput(line);
}

// Opens the lock file, creating it when it does not exist. O_NOFOLLOW refuses
// a link, O_NONBLOCK keeps a FIFO or device from blocking the open, and
// anything but a regular file is closed again untouched. Returns -1 with
// errno set, or kNotARegularFile in error.
int TryOpenLockFile(const std::string& path, FileIdentity& identity, int& error) {
    const int common = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // An existing file is opened without O_CREAT: with the kernel's
        // protected_regular setting, O_CREAT on another user's file in a
        // sticky folder fails even where the file's mode allows it.
        int fd = ::open(path.c_str(), common);
        if (fd >= 0) {
            struct stat st{};
            const bool known = ::fstat(fd, &st) == 0;
            if (!known || !S_ISREG(st.st_mode)) {
                error = known ? kNotARegularFile : errno;
                ::close(fd);
                return -1;
            }
            WidenIfOwned(fd, st);
            identity = IdentityOf(st);
            return fd;
        }
        error = errno;
        if (error == EINTR) continue;
        if (error != ENOENT) return -1;
        fd = CreateLockFile(path, identity);
        if (fd >= 0) return fd;
        error = errno;
        if (error != EEXIST && error != EINTR) return -1;
        // Someone else created it between our open and our link: open theirs.
    }
    return -1;
}

// The lock file's descriptor, or -1 after one line on the debugger output.
int OpenLockFile(const std::string& path, FileIdentity& identity) {
    int error = 0;
    const int fd = TryOpenLockFile(path, identity, error);
    if (fd < 0) SayNoLockFile(path, error);
    return fd;
}

enum class RangeLock { Taken, Busy, Failed };

RangeLock SetRangeLock(int fd, short type, off_t start, off_t length) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return RangeLock::Taken;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EACCES) ? RangeLock::Busy : RangeLock::Failed;
    }
}

void UnlockRange(int fd, off_t start) { (void)SetRangeLock(fd, F_UNLCK, start, 1); }

// Wakes the waiters: reading the byte is an access event on every watch of
// the file. A file someone emptied gets its byte back (a modify event), so
// that no one can silence the releases for longer than one of them.
void WakeWaiters(int fd) {
    char byte = 0;
    if (::pread(fd, &byte, 1, 0) == 0) (void)!::pwrite(fd, &kLockFileContent, 1, 0);
}

// True while the open file is the one the path names. Others meet on
// whatever the path names, so a file that was removed, renamed away (it
// keeps its link under the new name) or had another renamed over it is no
// longer the mutex. A path that cannot be looked at is not taken on trust:
// opening it again tells what is there. The open file's identity was taken
// at its open, so this costs one lstat.
bool StillAtPath(const std::string& path, FileIdentity held) {
    struct stat named{};
    if (::lstat(path.c_str(), &named) != 0) return false;
    return named.st_dev == held.device && named.st_ino == held.inode;
}

void DrainEvents(int watch) {
    alignas(struct inotify_event) char buffer[4096];
    while (::read(watch, buffer, sizeof buffer) > 0) {
    }
}

// Counts the forks this process descends from: an entry made before the
// latest fork belongs to an ancestor, and the child leaves it alone. Changed
// only in the child's fork handler, when no other thread exists.
std::atomic<uint64_t> g_forkGeneration{0};

}  // namespace

// What all handles of one lock file in one process share.
struct LockEntry {
    explicit LockEntry(std::string filePath) : path(std::move(filePath)) {}
    ~LockEntry() { CloseFile(); }
    LockEntry(const LockEntry&) = delete;
    LockEntry& operator=(const LockEntry&) = delete;

    bool OursInThisProcess() const { return generation == g_forkGeneration.load(std::memory_order_relaxed); }

    // Closes the descriptor and its watch; closing drops the file's locks.
    void CloseFile() {
        for (std::atomic<int>* held : {&fd, &watch}) {
            const int descriptor = held->exchange(-1);
            if (descriptor >= 0) ::close(descriptor);
        }
    }

    const std::string path;
    const uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);

    // The descriptor whose lock is the mutex, and the inotify instance that
    // watches its file (made at the first wait that has to sleep); -1 when
    // not open. Changed only by the thread that is acquiring (while acquiring
    // is set), with refs at 0, or in a forked child, which closes them.
    std::atomic<int> fd{-1};
    std::atomic<int> watch{-1};
    FileIdentity identity;  // of fd's file, changed with fd

    // Guarded by m.
    std::mutex m;
    std::condition_variable cv;
    bool acquiring = false;  // a thread of this process is trying for the file's lock
    uint32_t count = 0;      // acquisitions of the owner not yet released; file lock held while > 0
    std::thread::id owner;
    std::vector<NamedMutex::State*> handles;  // each with its own share of count

    // Guarded by the table's mutex.
    uint32_t refs = 0;
};

struct NamedMutex::State {
    std::string path;            // of the lock file
    LockEntry* entry = nullptr;  // null or an ancestor's entry: attach before use
    uint32_t holds = 0;          // this handle's share of entry->count, guarded by entry->m
};

namespace {

struct LockTable {
    std::mutex m;
    std::unordered_map<std::string, LockEntry*> entries;
    // Entries a forked child found from its parent. Never used nor freed in
    // the child: their mutexes may have been held by threads that no longer
    // exist there.
    std::vector<LockEntry*> inherited;
};

// The table lives while any handle does. It is made on first use and freed
// when the library is unloaded or the process ends with no handle left, so
// that a host which unloads the component loses no memory.
std::mutex g_tableCreation;
LockTable* g_table = nullptr;
bool g_tableLockedForFork = false;

void BeforeFork() {
    g_tableCreation.lock();
    g_tableLockedForFork = g_table != nullptr;
    if (g_tableLockedForFork) g_table->m.lock();
}
void AfterForkInParent() {
    if (g_tableLockedForFork) g_table->m.unlock();
    g_tableCreation.unlock();
}
// The child shares its parent's open file descriptions, and with them the
// parent's locks: if the child kept them, a parent that died while holding
// the mutex would not release it while the child lives, and an unlock in the
// child would release the parent's hold. So the child closes them at once.
void AfterForkInChild() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    if (g_tableLockedForFork) {
        for (auto& item : g_table->entries) item.second->CloseFile();
        g_table->m.unlock();
    }
    g_tableCreation.unlock();
}

LockTable& Table() {
    static const bool forkHandlersInstalled =
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    (void)forkHandlersInstalled;
    std::lock_guard<std::mutex> guard(g_tableCreation);
    if (!g_table) g_table = new LockTable;
    return *g_table;
}

struct LockTableReaper {
    ~LockTableReaper() {
        std::lock_guard<std::mutex> guard(g_tableCreation);
        // Entries a forked child inherited stay: their mutexes may be held by
        // threads that do not exist in the child.
        if (g_table && g_table->entries.empty() && g_table->inherited.empty()) {
            delete g_table;
            g_table = nullptr;
        }
    }
} g_tableReaper;

// The entry of this process for the lock file, opened if needed. Called with
// the table's mutex held; null when the file cannot be opened.
LockEntry* FindOrMakeEntryLocked(LockTable& table, const std::string& path) {
    auto it = table.entries.find(path);
    if (it != table.entries.end() && it->second->OursInThisProcess()) return it->second;
    auto entry = std::make_unique<LockEntry>(path);
    int descriptor = OpenLockFile(entry->path, entry->identity);
    if (descriptor < 0) return nullptr;
    entry->fd = descriptor;
    if (it != table.entries.end()) {
        table.inherited.push_back(it->second);
        it->second = entry.get();
    } else {
        table.entries.emplace(path, entry.get());
    }
    return entry.release();
}

// The entry the handle works with in this process, attaching it anew after a
// fork. Called with the table's mutex held.
LockEntry* AttachLocked(LockTable& table, NamedMutex::State& state) {
    if (state.entry && state.entry->OursInThisProcess()) return state.entry;
    state.entry = nullptr;
    state.holds = 0;  // what the parent held is not the child's
    LockEntry* entry = FindOrMakeEntryLocked(table, state.path);
    if (!entry) return nullptr;
    {
        std::lock_guard<std::mutex> guard(entry->m);
        entry->handles.push_back(&state);
    }
    ++entry->refs;
    state.entry = entry;
    return entry;
}

LockEntry* CurrentEntry(NamedMutex::State& state) {
    LockTable& table = Table();
    std::lock_guard<std::mutex> guard(table.m);
    return AttachLocked(table, state);
}

// Gives up the file's lock; called with entry.m held when count has reached 0.
void UnlockFile(LockEntry& entry) {
    const int descriptor = entry.fd.load();
    if (descriptor >= 0) {
        UnlockRange(descriptor, kMutexByte);
        WakeWaiters(descriptor);
    }
    entry.owner = std::thread::id();
    entry.cv.notify_all();
}

// The inotify watch of the entry's file, made on first need; -1 where the
// system gives none. The watch is set through /proc so that it follows the
// open file, not whatever the path names now.
int WatchOf(LockEntry& entry, int descriptor) {
    int watch = entry.watch.load();
    if (watch >= 0) return watch;
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    if (::inotify_add_watch(watch, self.c_str(), kWakeEvents) < 0 &&
        ::inotify_add_watch(watch, entry.path.c_str(), kWakeEvents | IN_DONT_FOLLOW) < 0) {
        ::close(watch);
        return -1;
    }
    entry.watch = watch;
    return watch;
}

// A pause of a few hundred cycles between two tries of a spinning waiter,
// so that it does not take the file's lock list from the holder's release.
inline void PauseBetweenTries() noexcept {
    for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

// Takes one byte of the lock file, sleeping until a release or the deadline.
// Most holds are shorter than a sleeper takes to wake (a log operation holds
// the mutex for 5 to 50 us; a woken process on this machine runs 30 to 50 us
// after the release), so the waiter first tries without sleeping for a while.
WaitResult WaitForByte(LockEntry& entry, int descriptor, off_t byte, bool forever,
                       Clock::time_point deadline) noexcept {
    Clock::time_point spinUntil = Clock::now() + kSpinFor;
    if (!forever) spinUntil = std::min(spinUntil, deadline);
    do {
        switch (SetRangeLock(descriptor, F_WRLCK, byte, 1)) {
            case RangeLock::Taken: return WaitResult::Obtained;
            case RangeLock::Failed: return WaitResult::Failed;
            case RangeLock::Busy: break;
        }
        PauseBetweenTries();
    } while (Clock::now() < spinUntil);

    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    int watch = entry.watch.load();
    bool watchTried = watch >= 0;
    for (;;) {
        // Events from before this try are spent; a release after it leaves a
        // new one, so none is missed between the try and the sleep.
        if (watch >= 0) DrainEvents(watch);
        switch (SetRangeLock(descriptor, F_WRLCK, byte, 1)) {
            case RangeLock::Taken: return WaitResult::Obtained;
            case RangeLock::Failed: return WaitResult::Failed;
            case RangeLock::Busy: break;
        }
        if (!watchTried) {
            watchTried = true;
            watch = WatchOf(entry, descriptor);
            if (watch >= 0) continue;  // try again now that a release cannot pass unseen
        }
        // A holder that dies closes the file, and the system tells the watch
        // of the close before it drops the dead holder's lock: woken by that,
        // a try can find the byte still taken, with no event left to come.
        // So even with a watch, no sleep outlasts the longest pause.
        int timeoutMs = static_cast<int>(kLongestPause.count());
        if (!forever) {
            const auto now = Clock::now();
            if (now >= deadline) return WaitResult::Timeout;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeoutMs = static_cast<int>(std::min<int64_t>(left, timeoutMs));
        }
        if (watch >= 0) {
            pollfd item{watch, POLLIN, 0};
            (void)::poll(&item, 1, timeoutMs);
        } else {
            std::this_thread::sleep_for(forever ? pause : std::min(pause, deadline - Clock::now()));
            pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kLongestPause));
        }
    }
}

// Takes the mutex byte for this process. Uncontended, mutex and turnstile
// come in one call and the turnstile goes straight back; otherwise the
// caller queues on the turnstile first and waits for the mutex holding it, so
// that an owner who releases and wants it again must queue behind.
WaitResult LockBytes(LockEntry& entry, int descriptor, bool forever, Clock::time_point deadline) noexcept {
    switch (SetRangeLock(descriptor, F_WRLCK, kMutexByte, 2)) {
        case RangeLock::Taken:
            UnlockRange(descriptor, kTurnstileByte);
            return WaitResult::Obtained;
        case RangeLock::Failed: return WaitResult::Failed;
        case RangeLock::Busy: break;
    }
    WaitResult result = WaitForByte(entry, descriptor, kTurnstileByte, forever, deadline);
    if (result != WaitResult::Obtained) return result;
    result = WaitForByte(entry, descriptor, kMutexByte, forever, deadline);
    UnlockRange(descriptor, kTurnstileByte);
    WakeWaiters(descriptor);
    return result;
}

// Takes the lock file's mutex for this process. Called by the one thread
// that set entry.acquiring.
WaitResult LockFile(LockEntry& entry, bool forever, Clock::time_point deadline) noexcept {
    for (;;) {
        int descriptor = entry.fd.load();
        if (descriptor < 0) {
            descriptor = OpenLockFile(entry.path, entry.identity);
            if (descriptor < 0) return WaitResult::Failed;
            entry.fd = descriptor;
        }
        const WaitResult result = LockBytes(entry, descriptor, forever, deadline);
        if (result != WaitResult::Obtained || StillAtPath(entry.path, entry.identity)) return result;
        // The file left the path while we waited on it, or since our last
        // hold. Others now meet on whatever the path names, so we must too;
        // closing drops our lock on the old file.
        entry.CloseFile();
        if (!forever && Clock::now() >= deadline) return WaitResult::Timeout;
    }
}

void CloseState(NamedMutex::State* state) {
    LockTable& table = Table();
    {
        std::lock_guard<std::mutex> tableGuard(table.m);
        LockEntry* entry = state->entry;
        if (entry && entry->OursInThisProcess()) {
            {
                std::lock_guard<std::mutex> guard(entry->m);
                if (state->holds > 0) {
                    entry->count -= std::min(entry->count, state->holds);
                    state->holds = 0;
                    if (entry->count == 0) UnlockFile(*entry);
                }
                auto& handles = entry->handles;
                handles.erase(std::remove(handles.begin(), handles.end(), state), handles.end());
            }
            if (--entry->refs == 0) {
                auto it = table.entries.find(entry->path);
                if (it != table.entries.end() && it->second == entry) table.entries.erase(it);
                delete entry;
            }
        }
    }
    delete state;
}

}  // namespace

NamedMutex::NamedMutex(const char* name, const char* guardedFilePath) {
    if (!name || !*name || !guardedFilePath || !*guardedFilePath) return;
    try {
        auto state = std::make_unique<State>();
        state->path = LockFilePath(guardedFilePath);
        LockTable& table = Table();
        std::lock_guard<std::mutex> guard(table.m);
        if (!AttachLocked(table, *state)) return;
        state_ = state.release();
    } catch (...) {
        // Out of memory: no mutex, as when the system refuses to make one.
    }
}

NamedMutex::~NamedMutex() {
    if (state_) CloseState(state_);
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        if (state_) CloseState(state_);
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

WaitResult NamedMutex::WaitOnSystem(State* state, uint32_t timeoutMilliseconds) {
    if (!state) return WaitResult::Failed;
    try {
        const bool forever = timeoutMilliseconds == kWaitForever;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        LockEntry* entry = CurrentEntry(*state);
        if (!entry) return WaitResult::Failed;

        const auto self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(entry->m);
        if (entry->count > 0 && entry->owner == self) {
            if (entry->count == UINT32_MAX) return WaitResult::Failed;
            ++entry->count;
            ++state->holds;
            return WaitResult::Obtained;
        }
        auto isFree = [entry] { return entry->count == 0 && !entry->acquiring; };
        if (forever)
            entry->cv.wait(lock, isFree);
        else if (!entry->cv.wait_until(lock, deadline, isFree))
            return WaitResult::Timeout;

        entry->acquiring = true;
        lock.unlock();
        const WaitResult result = LockFile(*entry, forever, deadline);
        lock.lock();
        entry->acquiring = false;
        if (result == WaitResult::Obtained) {
            entry->count = 1;
            entry->owner = self;
            state->holds = 1;
        } else {
            entry->cv.notify_all();
        }
        return result;
    } catch (...) {
        return WaitResult::Failed;
    }
}

void NamedMutex::ReleaseOnSystem(State* state) {
    if (!state) return;
    LockEntry* entry = nullptr;
    {
        LockTable& table = Table();
        std::lock_guard<std::mutex> guard(table.m);
        entry = state->entry;
        if (!entry || !entry->OursInThisProcess()) return;  // a forked child owns nothing
    }
    std::lock_guard<std::mutex> guard(entry->m);
    if (entry->count == 0 || entry->owner != std::this_thread::get_id()) return;
    // The hold comes off this handle's share, or else off another handle of
    // the same name: the owner may release through any of them.
    if (state->holds > 0) {
        --state->holds;
    } else {
        for (State* other : entry->handles) {
            if (other->holds > 0) {
                --other->holds;
                break;
            }
        }
    }
    if (--entry->count == 0) UnlockFile(*entry);
}

std::string NamedMutexFilePath(const char* guardedFilePath) {
    if (!guardedFilePath || !*guardedFilePath) return std::string();
    return LockFilePath(guardedFilePath);
}

}  // namespace Platform
