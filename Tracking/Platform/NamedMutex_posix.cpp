#include "Platform/NamedMutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/NamedMutex_posix.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kFilePrefix[] = "zodezazo-mutex-";
// A file name spelled out from the name stays below this length; longer ones
// are hashed. File systems allow 255 bytes.
constexpr std::size_t kMaxSpelledFileName = 200;

constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(10);

bool IsFileNameSafe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

void AppendHex(std::string& out, unsigned value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// FNV-1a with 128 bits: two names that differ share a file only by a
// collision of this hash, which does not happen in practice.
std::string HashedFileName(const std::string& name) {
    using U128 = unsigned __int128;
    const U128 prime = (static_cast<U128>(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
    U128 hash = (static_cast<U128>(0x6C62272E07BB0142ULL) << 64) | 0x62B821756295C58DULL;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= prime;
    }
    std::string out = kFilePrefix;
    out += '#';  // never appears in a spelled-out name, so the two forms cannot meet
    for (int shift = 124; shift >= 0; shift -= 4) AppendHex(out, static_cast<unsigned>(hash >> shift) & 0xF, 1);
    return out;
}

// Spelled out, every byte outside [A-Za-z0-9._-] becomes %XX; this is
// one-to-one, so distinct names give distinct files.
std::string LockFileName(const std::string& name) {
    std::string out = kFilePrefix;
    for (unsigned char c : name) {
        if (IsFileNameSafe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            AppendHex(out, c, 2);
        }
        if (out.size() > kMaxSpelledFileName) return HashedFileName(name);
    }
    return out;
}

// Every process has to pick the same folder, so the choice depends only on
// the machine: /dev/shm (memory, cleaned at boot) wherever it is usable.
const std::string& LockDirectory() {
    static const std::string directory = [] {
        struct stat st{};
        if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
            ::faccessat(AT_FDCWD, "/dev/shm", W_OK | X_OK, AT_EACCESS) == 0)
            return std::string("/dev/shm");
        return std::string("/tmp");
    }();
    return directory;
}

std::string LockFilePath(const std::string& name) { return LockDirectory() + "/" + LockFileName(name); }

// Opens the lock file, creating it when it does not exist. Symbolic links and
// anything but a regular file are refused: in a world-writable folder they
// could have been planted to make us lock (or chmod) someone else's file.
int OpenLockFile(const std::string& path) {
    const int common = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Open an existing file without O_CREAT first: with the kernel's
        // protected_regular setting, O_CREAT on another user's file in a
        // sticky folder fails even where the file's mode allows it.
        int fd = ::open(path.c_str(), O_RDWR | common);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            fd = ::open(path.c_str(), O_RDONLY | common);  // flock needs no write access
        if (fd >= 0) {
            struct stat st{};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        if (errno == EINTR) continue;
        if (errno != ENOENT) return -1;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | common, 0666);
        if (fd >= 0) {
            // The creator's umask must not lock other users out.
            (void)::fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
        // Someone else created it between our two opens: open theirs.
    }
    return -1;
}

// True while path still names the file open on fd.
bool PathNamesFile(int fd, const std::string& path) {
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

// What all handles of one name in one process share. Entries belong to the
// process that made them (pid); a forked child leaves its copies alone.
struct LockEntry {
    LockEntry(std::string entryName, std::string filePath) : name(std::move(entryName)), path(std::move(filePath)) {}
    ~LockEntry() {
        int descriptor = fd.exchange(-1);
        if (descriptor >= 0) ::close(descriptor);
    }
    LockEntry(const LockEntry&) = delete;
    LockEntry& operator=(const LockEntry&) = delete;

    const std::string name;
    const std::string path;
    const pid_t pid = ::getpid();

    // The descriptor whose flock is the lock; -1 after the file was found
    // replaced and before it is opened again. Changed only by the thread that
    // is acquiring the flock (while acquiring is set), with refs at 0, or in
    // a forked child, which closes it.
    std::atomic<int> fd{-1};

    // Guarded by m.
    std::mutex m;
    std::condition_variable cv;
    bool acquiring = false;  // a thread of this process is trying for the flock
    uint32_t count = 0;      // acquisitions of the owner not yet released; flock held while > 0
    std::thread::id owner;
    std::vector<NamedMutex::State*> handles;  // each with its own share of count

    // Guarded by the table's mutex.
    uint32_t refs = 0;
};

struct NamedMutex::State {
    std::string name;
    LockEntry* entry = nullptr;  // null or another process's entry: attach before use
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
// parent's flocks: if the child kept them, a parent that died while holding
// the mutex would not release it while the child lives, and an unlock in the
// child would release the parent's hold. So the child closes them at once.
void AfterForkInChild() {
    if (g_tableLockedForFork) {
        for (auto& item : g_table->entries) {
            int descriptor = item.second->fd.exchange(-1);
            if (descriptor >= 0) ::close(descriptor);
        }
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

// The entry of this process for name, opened (file and all) if needed.
// Called with the table's mutex held; null when the file cannot be opened.
LockEntry* FindOrMakeEntryLocked(LockTable& table, const std::string& name) {
    auto it = table.entries.find(name);
    if (it != table.entries.end() && it->second->pid == ::getpid()) return it->second;
    auto entry = std::make_unique<LockEntry>(name, LockFilePath(name));
    int descriptor = OpenLockFile(entry->path);
    if (descriptor < 0) return nullptr;
    entry->fd = descriptor;
    if (it != table.entries.end()) {
        table.inherited.push_back(it->second);
        it->second = entry.get();
    } else {
        table.entries.emplace(name, entry.get());
    }
    return entry.release();
}

// The entry the handle works with in this process, attaching it anew after a
// fork. Called with the table's mutex held.
LockEntry* AttachLocked(LockTable& table, NamedMutex::State& state) {
    if (state.entry && state.entry->pid == ::getpid()) return state.entry;
    state.entry = nullptr;
    state.holds = 0;  // what the parent held is not the child's
    LockEntry* entry = FindOrMakeEntryLocked(table, state.name);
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

// Gives up the flock; called with entry.m held when count has reached 0.
void UnlockFile(LockEntry& entry) {
    int descriptor = entry.fd.load();
    if (descriptor >= 0) ::flock(descriptor, LOCK_UN);
    entry.owner = std::thread::id();
    entry.cv.notify_all();
}

// Takes the flock for this process, polling until the deadline. Called by the
// one thread that set entry.acquiring.
WaitResult LockFile(LockEntry& entry, bool forever, Clock::time_point deadline) noexcept {
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    for (;;) {
        int descriptor = entry.fd.load();
        if (descriptor < 0) {
            descriptor = OpenLockFile(entry.path);
            if (descriptor < 0) return WaitResult::Failed;
            entry.fd = descriptor;
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            if (PathNamesFile(descriptor, entry.path)) return WaitResult::Obtained;
            // The file was removed or replaced while we waited on it. Others
            // now meet on whatever the path names, so we must too; closing
            // drops our lock on the old file.
            entry.fd = -1;
            ::close(descriptor);
            if (!forever && Clock::now() >= deadline) return WaitResult::Timeout;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return WaitResult::Failed;
        const auto now = Clock::now();
        if (!forever && now >= deadline) return WaitResult::Timeout;
        std::this_thread::sleep_for(forever ? pause : std::min(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kLongestPause));
    }
}

void CloseState(NamedMutex::State* state) {
    LockTable& table = Table();
    {
        std::lock_guard<std::mutex> tableGuard(table.m);
        LockEntry* entry = state->entry;
        if (entry && entry->pid == ::getpid()) {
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
                auto it = table.entries.find(entry->name);
                if (it != table.entries.end() && it->second == entry) table.entries.erase(it);
                delete entry;
            }
        }
    }
    delete state;
}

}  // namespace

NamedMutex::NamedMutex(const char* name) {
    if (!name || !*name) return;
    try {
        auto state = std::make_unique<State>();
        state->name = name;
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

WaitResult NamedMutex::Wait(uint32_t timeoutMilliseconds) {
    if (!state_) return WaitResult::Failed;
    try {
        const bool forever = timeoutMilliseconds == kWaitForever;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        LockEntry* entry = CurrentEntry(*state_);
        if (!entry) return WaitResult::Failed;

        const auto self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(entry->m);
        if (entry->count > 0 && entry->owner == self) {
            if (entry->count == UINT32_MAX) return WaitResult::Failed;
            ++entry->count;
            ++state_->holds;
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
            state_->holds = 1;
        } else {
            entry->cv.notify_all();
        }
        return result;
    } catch (...) {
        return WaitResult::Failed;
    }
}

void NamedMutex::Release() {
    if (!state_) return;
    LockEntry* entry = nullptr;
    {
        LockTable& table = Table();
        std::lock_guard<std::mutex> guard(table.m);
        entry = state_->entry;
        if (!entry || entry->pid != ::getpid()) return;  // a forked child owns nothing
    }
    std::lock_guard<std::mutex> guard(entry->m);
    if (entry->count == 0 || entry->owner != std::this_thread::get_id()) return;
    // The hold comes off this handle's share, or else off another handle of
    // the same name: the owner may release through any of them.
    if (state_->holds > 0) {
        --state_->holds;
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

std::string NamedMutexFilePath(const char* name) {
    if (!name || !*name) return std::string();
    return LockFilePath(name);
}

}  // namespace Platform
