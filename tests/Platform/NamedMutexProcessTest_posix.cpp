// The named mutex between processes and users on Linux: the lock file, fork,
// a holder's death, the file removed or replaced, other umasks and users.

#include "Platform/NamedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/NamedMutex_posix.h"
#include "TestSupport.h"

namespace {

using Platform::NamedMutex;
using Platform::NamedMutexFilePath;
using Platform::WaitResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A name and a guarded file no other test uses; the guarded file's folder,
// with the lock file in it, goes with the object.
class UniqueName {
public:
    explicit UniqueName(const std::string& tag = "p") {
        std::random_device random;
        name_ = "zodezazo-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(random());
        guarded_ = folder_ / (tag + ".log");
    }
    const char* c_str() const { return name_.c_str(); }
    const char* guarded() const { return guarded_.c_str(); }
    NamedMutex Open() const { return NamedMutex(name_.c_str(), guarded_.c_str()); }
    std::string Path() const { return NamedMutexFilePath(guarded_.c_str()); }
    std::string Folder() const { return folder_.path().string(); }

private:
    TestSupport::TempDir folder_;
    std::string name_;
    std::string guarded_;
};

// A child process that runs body and exits with its result; killed and
// reaped with the object if still running.
class Child {
public:
    template <typename Body>
    explicit Child(Body body) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int code = 100;
            try {
                code = body();
            } catch (...) {
            }
            ::_exit(code);
        }
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    void Kill() { ::kill(pid_, SIGKILL); }
    // The exit code, or 200 + the signal that ended it.
    int Wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 200 + WTERMSIG(status);
        return 255;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// One-byte messages between processes.
class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void Send(char c) { (void)!::write(fds_[1], &c, 1); }
    // The next byte, or 0 when none came within the time.
    char Receive(int timeoutMs = 10000) {
        pollfd item{fds_[0], POLLIN, 0};
        if (::poll(&item, 1, timeoutMs) != 1) return 0;
        char c = 0;
        return ::read(fds_[0], &c, 1) == 1 ? c : 0;
    }

private:
    int fds_[2];
};

// A T that parent and children all see.
template <typename T>
class Shared {
public:
    Shared() {
        void* memory = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        value_ = memory == MAP_FAILED ? nullptr : new (memory) T();
    }
    ~Shared() {
        if (value_) {
            value_->~T();
            ::munmap(value_, sizeof(T));
        }
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

private:
    T* value_;
};

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// What the debugger output got when no lock file could be made: one line,
// in the log store's manner, that names the lock file's path.
testing::AssertionResult SaysNoLockFileOnce(const std::string& output, const std::string& lockPath) {
    if (TestSupport::CountOccurrences(output, "\n") != 1 || output.back() != '\n')
        return testing::AssertionFailure() << "not one line: \"" << output << "\"";
    if (output.rfind("EK: ", 0) != 0 || output.find(lockPath) == std::string::npos)
        return testing::AssertionFailure() << "does not name " << lockPath << ": \"" << output << "\"";
    return testing::AssertionSuccess();
}

constexpr uid_t kFirstUser = 65534;
constexpr uid_t kSecondUser = 65533;

bool BecomeUser(uid_t user) { return ::setgid(user) == 0 && ::setuid(user) == 0; }

// Text that a child hands back to its parent.
struct SharedText {
    char text[8192] = {};
    void Set(const std::string& value) { value.copy(text, sizeof text - 1); }
    std::string Get() const { return std::string(text); }
};

// What a fresh handle in a child process gets from Wait(timeout); the child
// gives it back at once.
WaitResult WaitInChild(const UniqueName& name, uint32_t timeout) {
    Shared<std::atomic<int>> result;
    Child child([&] {
        NamedMutex mutex = name.Open();
        const WaitResult got = mutex.Wait(timeout);
        result->store(static_cast<int>(got));
        if (got == WaitResult::Obtained) mutex.Release();
        return 0;
    });
    if (child.Wait() != 0) return WaitResult::Failed;
    return static_cast<WaitResult>(result->load());
}

TEST(PlatformNamedMutexProcesses, SecondProcessWaitsOutTheTwoSecondsThenObtainsAfterRelease) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));

    struct Outcome {
        std::atomic<int> result{-1};
        std::atomic<int64_t> elapsed{0};
    };
    Shared<Outcome> outcome;
    Child waiter([&] {
        NamedMutex mine = name.Open();
        const auto start = Clock::now();
        outcome->result = static_cast<int>(mine.Wait(2000));
        outcome->elapsed = MillisecondsSince(start);
        return 0;
    });
    ASSERT_EQ(0, waiter.Wait());
    EXPECT_EQ(static_cast<int>(WaitResult::Timeout), outcome->result.load());
    EXPECT_GE(outcome->elapsed.load(), 1500);

    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitInChild(name, 2000));
}

TEST(PlatformNamedMutexProcesses, ForkedChildOwnsNothingOfWhatItsParentHolds) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));

    Child child([&] {
        // Its copy of the parent's handle neither owns nor releases anything.
        if (mutex.Wait(100) != WaitResult::Timeout) return 1;
        mutex.Release();
        NamedMutex fresh = name.Open();
        if (fresh.Wait(100) != WaitResult::Timeout) return 2;
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name, 100)) << "the child's exit released the parent's lock";

    mutex.Release();
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name, 50)) << "one acquisition is still held";
    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitInChild(name, 2000));
}

TEST(PlatformNamedMutexProcesses, ChildCanUseItsCopyOfAHandleAfterTheParentLetGo) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    Child child([&] {
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        mutex.Wait(0);  // recursion works on the reopened file too
        mutex.Release();
        mutex.Release();
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(0));
    mutex.Release();
}

TEST(PlatformNamedMutexProcesses, HolderKilledWhileHoldingFreesTheMutex) {
    UniqueName name;
    Pipe held;
    Child holder([&] {
        NamedMutex mutex = name.Open();
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        held.Send('h');
        ::pause();
        return 0;
    });
    ASSERT_EQ('h', held.Receive());
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name, 50));
    holder.Kill();
    EXPECT_EQ(200 + SIGKILL, holder.Wait());

    NamedMutex mutex = name.Open();
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(2000)) << "Abandoned is not told apart on Linux";
    mutex.Release();
}

// A waiter already asleep in its wait is woken by what ends the hold,
// whatever that is: a release, the holder's death, or a release after
// someone emptied the lock file (the byte that every release reads is gone).
// A wake that did not come would leave the waiter to its 30-second timeout.
//
// A holder's death closes its lock file, and the system tells the watchers
// of the close before it drops the dead holder's lock: a waiter woken then
// finds the mutex still taken, and nothing wakes it again. The last case
// makes that order certain: a wake while the hold lasts, then the hold ends
// (a plain unlock of the bytes) with no wake behind it, and a second later
// the holder takes the bytes again where they are still free: a waiter that
// slept through the end finds them taken at its deadline.
enum class HoldEnd { Released, Killed, ReleasedAfterTheFileWasEmptied, EndedAfterItsWake };

void PrintTo(HoldEnd end, std::ostream* os) {
    *os << (end == HoldEnd::Released                         ? "released"
            : end == HoldEnd::Killed                         ? "killed"
            : end == HoldEnd::ReleasedAfterTheFileWasEmptied ? "emptied, released"
                                                             : "ended after its wake");
}

// Holds the mutex's bytes of the lock file as a holder of the protocol does,
// lets them go without the read by which a release wakes the waiters, and
// when told, takes them again if they are free.
bool HoldBytesAndLetGoUnannounced(const UniqueName& name, Pipe& held, Pipe& letGo) {
    NamedMutex created = name.Open();  // makes the lock file
    const int fd = ::open(name.Path().c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 2;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
    held.Send('h');
    if (letGo.Receive(30000) != 'r') return false;
    lock.l_type = F_UNLCK;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
    if (letGo.Receive(30000) != 'g') return false;
    lock.l_type = F_WRLCK;
    (void)::fcntl(fd, F_OFD_SETLK, &lock);
    ::pause();  // the descriptor stays open: its close would be a wake
    return true;
}

class PlatformNamedMutexWake : public ::testing::TestWithParam<HoldEnd> {};

TEST_P(PlatformNamedMutexWake, SleepingWaiterObtainsTheMutexWhenTheHoldEnds) {
    UniqueName name;
    Pipe held, letGo, waiting;
    Child holder([&] {
        if (GetParam() == HoldEnd::EndedAfterItsWake) return HoldBytesAndLetGoUnannounced(name, held, letGo) ? 0 : 3;
        NamedMutex mutex = name.Open();
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        held.Send('h');
        if (letGo.Receive(30000) != 'r') return 2;
        mutex.Release();
        ::pause();  // stays alive: only the release may wake the waiter
        return 0;
    });
    ASSERT_EQ('h', held.Receive());
    Shared<std::atomic<int>> result;
    Child waiter([&] {
        NamedMutex mutex = name.Open();
        waiting.Send('w');
        result->store(static_cast<int>(mutex.Wait(GetParam() == HoldEnd::EndedAfterItsWake ? 3000 : 30000)));
        return 0;
    });
    ASSERT_EQ('w', waiting.Receive());
    std::this_thread::sleep_for(milliseconds(100));  // the waiter is asleep by now

    switch (GetParam()) {
        case HoldEnd::Released: letGo.Send('r'); break;
        case HoldEnd::Killed: holder.Kill(); break;
        case HoldEnd::ReleasedAfterTheFileWasEmptied:
            ASSERT_EQ(0, ::truncate(name.Path().c_str(), 0));
            std::this_thread::sleep_for(milliseconds(50));
            letGo.Send('r');
            break;
        case HoldEnd::EndedAfterItsWake: {
            char byte = 0;
            const int reader = ::open(name.Path().c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = ::pread(reader, &byte, 1, 0);  // a wake while the hold lasts
            ASSERT_EQ(1, got);
            std::this_thread::sleep_for(milliseconds(50));  // the waiter is asleep again
            ::close(reader);  // a wake too, still while the hold lasts
            std::this_thread::sleep_for(milliseconds(50));
            letGo.Send('r');
            std::this_thread::sleep_for(milliseconds(1000));
            letGo.Send('g');
            break;
        }
    }
    EXPECT_EQ(0, waiter.Wait());
    EXPECT_EQ(static_cast<int>(WaitResult::Obtained), result->load());
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformNamedMutexWake,
                         ::testing::Values(HoldEnd::Released, HoldEnd::Killed, HoldEnd::ReleasedAfterTheFileWasEmptied,
                                           HoldEnd::EndedAfterItsWake),
                         [](const ::testing::TestParamInfo<HoldEnd>& info) {
                             switch (info.param) {
                                 case HoldEnd::Released: return std::string("Released");
                                 case HoldEnd::Killed: return std::string("Killed");
                                 case HoldEnd::ReleasedAfterTheFileWasEmptied:
                                     return std::string("ReleasedAfterTheFileWasEmptied");
                                 default: return std::string("EndedAfterItsWake");
                             }
                         });

// The application's writer at its busiest: it holds the mutex 5 ms, releases
// it and takes it again at once, for 4 s. Each of the component's 50 waits of
// 2 s, spread over that time, must obtain the mutex: a waiter is never
// overtaken for good by an owner who comes straight back.
TEST(PlatformNamedMutexProcesses, BusyWriterCannotStarveTheComponentsWaits) {
    UniqueName name;
    struct Tally {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> writerRounds{0};
        std::atomic<int> writerTimeouts{0};
        std::atomic<bool> writing{false};
    };
    Shared<Tally> tally;
    Child writer([&] {
        NamedMutex mutex = name.Open();
        const auto end = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < end) {
            if (mutex.Wait(2000) != WaitResult::Obtained) {
                ++tally->writerTimeouts;
                continue;
            }
            if (tally->inside.fetch_add(1) != 0) ++tally->overlaps;
            tally->writing = true;
            std::this_thread::sleep_for(milliseconds(5));
            tally->inside.fetch_sub(1);
            mutex.Release();
            ++tally->writerRounds;
        }
        tally->writing = false;
        return 0;
    });
    while (!tally->writing.load()) std::this_thread::sleep_for(milliseconds(1));

    NamedMutex mutex = name.Open();
    int obtained = 0;
    int whileWriting = 0;
    for (int i = 0; i < 50; ++i) {
        if (mutex.Wait(2000) == WaitResult::Obtained) {
            ++obtained;
            if (tally->writing.load()) ++whileWriting;
            if (tally->inside.fetch_add(1) != 0) ++tally->overlaps;
            tally->inside.fetch_sub(1);
            mutex.Release();
        }
        std::this_thread::sleep_for(milliseconds(60));
    }
    EXPECT_EQ(0, writer.Wait());
    EXPECT_EQ(50, obtained) << "waits of 2 s that the busy writer starved";
    EXPECT_EQ(50, whileWriting) << "the writer was not busy throughout";
    EXPECT_EQ(0, tally->overlaps.load());
    EXPECT_EQ(0, tally->writerTimeouts.load());
    EXPECT_GE(tally->writerRounds.load(), 100) << "the writer hardly ran";
}

// A holder that forked a helper and then died: the helper, still running,
// must not keep the dead holder's lock.
TEST(PlatformNamedMutexProcesses, LivingForkedHelperDoesNotKeepADeadHoldersLock) {
    UniqueName name;
    Pipe held;
    Shared<std::atomic<pid_t>> helperPid;
    Child holder([&] {
        NamedMutex mutex = name.Open();
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::pause();
            ::_exit(0);
        }
        helperPid->store(helper);
        held.Send('h');
        ::pause();
        return 0;
    });
    ASSERT_EQ('h', held.Receive());
    holder.Kill();
    holder.Wait();
    ASSERT_GT(helperPid->load(), 0);
    ASSERT_EQ(0, ::kill(helperPid->load(), 0)) << "the helper is still alive";

    NamedMutex mutex = name.Open();
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(2000));
    mutex.Release();
    ::kill(helperPid->load(), SIGKILL);
}

// Entries into the mutex by several processes, and how many of them found
// someone else inside.
struct EntryCounters {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
};

// Enters the mutex rounds times, staying 200 us inside each time; false when
// a wait did not obtain it.
bool EnterRepeatedly(NamedMutex& mutex, EntryCounters& counters, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (mutex.Wait(20000) != WaitResult::Obtained) return false;
        if (counters.inside.fetch_add(1) != 0) ++counters.overlaps;
        ++counters.entries;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        counters.inside.fetch_sub(1);
        mutex.Release();
    }
    return true;
}

TEST(PlatformNamedMutexProcesses, ProcessesExcludeEachOther) {
    UniqueName name;
    Shared<EntryCounters> counters;
    constexpr int kProcesses = 4;
    constexpr int kRounds = 100;
    auto body = [&] {
        NamedMutex mutex = name.Open();
        return EnterRepeatedly(mutex, *counters, kRounds) ? 0 : 1;
    };
    Child a(body), b(body), c(body), d(body);
    EXPECT_EQ(0, a.Wait());
    EXPECT_EQ(0, b.Wait());
    EXPECT_EQ(0, c.Wait());
    EXPECT_EQ(0, d.Wait());
    EXPECT_EQ(0, counters->overlaps.load());
    EXPECT_EQ(kProcesses * kRounds, counters->entries.load());
}

enum class Removal { Unlinked, Replaced, RenamedAway };

const char* RemovalName(Removal removal) {
    return removal == Removal::Unlinked ? "Unlinked" : removal == Removal::Replaced ? "Replaced" : "RenamedAway";
}
void PrintTo(Removal removal, std::ostream* os) { *os << RemovalName(removal); }

class PlatformLockFileGoneTest : public ::testing::TestWithParam<Removal> {};

// Holder H holds the file F1; waiter W has F1 open and waits. F1 is removed
// (or a new file renamed over it, or F1 renamed to another name in the
// folder, where it keeps its link); newcomer N then meets on the file now at
// the path and obtains it. When H lets go, W gets F1's lock, but F1 is no
// longer the mutex: W must queue behind N, not join it.
TEST_P(PlatformLockFileGoneTest, WaiterOnTheOldFileQueuesBehindTheNewcomer) {
    UniqueName name;
    const std::string path = name.Path();
    struct Scene {
        std::atomic<int> newcomerInside{0};
        std::atomic<int> waiterResult{-1};
        std::atomic<int> newcomerInsideWhenWaiterEntered{-1};
    };
    Shared<Scene> scene;
    Pipe holderReady, letGo, waiterReady;

    Child holder([&] {
        NamedMutex mutex = name.Open();
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        holderReady.Send('h');
        if (letGo.Receive() != 'r') return 2;
        mutex.Release();
        return 0;
    });
    ASSERT_EQ('h', holderReady.Receive());
    Child waiter([&] {
        NamedMutex mutex = name.Open();
        waiterReady.Send('w');
        const WaitResult result = mutex.Wait(10000);
        scene->newcomerInsideWhenWaiterEntered = scene->newcomerInside.load();
        scene->waiterResult = static_cast<int>(result);
        if (result == WaitResult::Obtained) mutex.Release();
        return 0;
    });
    ASSERT_EQ('w', waiterReady.Receive());
    std::this_thread::sleep_for(milliseconds(50));

    if (GetParam() == Removal::Unlinked) {
        ASSERT_EQ(0, ::unlink(path.c_str()));
    } else if (GetParam() == Removal::RenamedAway) {
        ASSERT_EQ(0, ::rename(path.c_str(), (path + ".moved").c_str()));
    } else {
        const std::string replacement = path + ".new";
        const int fd = ::open(replacement.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(0, ::rename(replacement.c_str(), path.c_str()));
    }

    NamedMutex newcomer = name.Open();
    ASSERT_EQ(WaitResult::Obtained, newcomer.Wait(1000)) << "the newcomer meets on the file now at the path";
    scene->newcomerInside = 1;
    letGo.Send('r');
    EXPECT_EQ(0, holder.Wait());
    std::this_thread::sleep_for(milliseconds(300));  // the waiter now has the old file's lock
    scene->newcomerInside = 0;
    newcomer.Release();

    EXPECT_EQ(0, waiter.Wait());
    EXPECT_EQ(static_cast<int>(WaitResult::Obtained), scene->waiterResult.load());
    EXPECT_EQ(0, scene->newcomerInsideWhenWaiterEntered.load()) << "waiter and newcomer held it at once";
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformLockFileGoneTest,
                         ::testing::Values(Removal::Unlinked, Removal::Replaced, Removal::RenamedAway),
                         [](const ::testing::TestParamInfo<Removal>& info) { return std::string(RemovalName(info.param)); });

// A handle keeps its lock file open from one acquisition to the next. Once
// that file has been renamed away (here by the handle's own process, while
// it held it), newcomers meet on a new file at the path: the handle must
// join them there at its next acquisition, not go on locking the file that
// no longer has the name. Two processes, each entering 100 times, are never
// inside at once.
TEST(PlatformNamedMutexProcesses, HandleWhoseFileWasRenamedAwayMeetsNewcomersAtThePath) {
    UniqueName name;
    const std::string path = name.Path();
    Shared<EntryCounters> counters;
    constexpr int kRounds = 100;
    Pipe moved, start;
    Child renamer([&] {
        NamedMutex mutex = name.Open();
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        if (::rename(path.c_str(), (path + ".moved").c_str()) != 0) return 2;
        mutex.Release();
        moved.Send('m');
        if (start.Receive() != 's') return 3;
        return EnterRepeatedly(mutex, *counters, kRounds) ? 0 : 4;
    });
    ASSERT_EQ('m', moved.Receive());
    Child newcomer([&] {
        NamedMutex mutex = name.Open();  // makes the new file at the path
        start.Send('s');
        return EnterRepeatedly(mutex, *counters, kRounds) ? 0 : 1;
    });
    EXPECT_EQ(0, renamer.Wait());
    EXPECT_EQ(0, newcomer.Wait());
    EXPECT_EQ(2 * kRounds, counters->entries.load());
    EXPECT_EQ(0, counters->overlaps.load()) << "the renamed file and the new one were locked at once";
}

TEST(PlatformNamedMutexProcesses, LockFileIsOpenToEveryoneWhateverTheCreatorsUmask) {
    UniqueName name;
    Child creator([&] {
        ::umask(077);
        NamedMutex mutex = name.Open();
        return mutex.IsValid() ? 0 : 1;
    });
    ASSERT_EQ(0, creator.Wait());
    struct stat st{};
    ASSERT_EQ(0, ::stat(name.Path().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0666u, st.st_mode & 07777);
}

// A lock file at the name that only its owner may open, as a creator killed
// between making the file at its name and widening it used to leave: the
// owner's next opener widens it, so that other users get in again.
TEST(PlatformNamedMutexProcesses, OwnersOpenerWidensALockFileClosedToOthers) {
    UniqueName name;
    {
        const int fd = ::open(name.Path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    NamedMutex mutex = name.Open();
    ASSERT_TRUE(mutex.IsValid());
    struct stat st{};
    ASSERT_EQ(0, ::stat(name.Path().c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 07777);

    if (::geteuid() != 0) return;  // another user's process needs root to start
    ASSERT_EQ(0, ::chmod(name.Folder().c_str(), 0777));
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    Pipe timedOut;
    Child other([&] {
        if (!BecomeUser(kSecondUser)) return 1;
        NamedMutex theirs = name.Open();
        if (!theirs.IsValid()) return 2;
        if (theirs.Wait(100) != WaitResult::Timeout) return 3;
        timedOut.Send('t');
        return theirs.Wait(5000) == WaitResult::Obtained ? 0 : 4;
    });
    ASSERT_EQ('t', timedOut.Receive()) << "the other user's process did not wait on the same file";
    mutex.Release();
    EXPECT_EQ(0, other.Wait());
}

// Something other than a lock file at the lock's path gives no mutex: the
// link is not followed (its target keeps its mode and content), the FIFO
// does not block the open, and the thing is left in place. Once it is gone
// the mutex works.
struct Planted {
    const char* name;
    void (*plant)(const std::string& lockPath, const std::string& target);
};
void PrintTo(const Planted& planted, std::ostream* os) { *os << planted.name; }

const Planted kPlanted[] = {
    {"SymbolicLink", [](const std::string& lock, const std::string& target) {
         ASSERT_EQ(0, ::symlink(target.c_str(), lock.c_str()));
     }},
    {"DanglingLink", [](const std::string& lock, const std::string& target) {
         ASSERT_EQ(0, ::symlink((target + ".absent").c_str(), lock.c_str()));
     }},
    {"Folder", [](const std::string& lock, const std::string&) { ASSERT_EQ(0, ::mkdir(lock.c_str(), 0777)); }},
    {"Fifo", [](const std::string& lock, const std::string&) { ASSERT_EQ(0, ::mkfifo(lock.c_str(), 0666)); }},
};

class PlatformLockPathPlanted : public ::testing::TestWithParam<Planted> {};

TEST_P(PlatformLockPathPlanted, GivesNoMutexAndLeavesItAsItWas) {
    UniqueName name;
    const std::string target = name.Folder() + "/someone-elses-file";
    {
        const int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, ::write(fd, "mine", 4));
        ::close(fd);
    }
    GetParam().plant(name.Path(), target);
    struct stat before{};
    ASSERT_EQ(0, ::lstat(name.Path().c_str(), &before));

    TestSupport::DebugCapture capture;
    NamedMutex mutex = name.Open();
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_EQ(WaitResult::Failed, mutex.Wait(0));
    EXPECT_TRUE(SaysNoLockFileOnce(capture.Text(), name.Path()));

    struct stat after{};
    ASSERT_EQ(0, ::lstat(name.Path().c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    struct stat targetStat{};
    ASSERT_EQ(0, ::stat(target.c_str(), &targetStat));
    EXPECT_EQ(0600u, targetStat.st_mode & 07777) << "the link's target was changed";
    EXPECT_EQ("mine", TestSupport::ReadFileText(target));
    EXPECT_NE(0, ::lstat((target + ".absent").c_str(), &after)) << "created through a dangling link";

    std::error_code ec;
    std::filesystem::remove(name.Path(), ec);
    NamedMutex fresh = name.Open();
    ASSERT_EQ(WaitResult::Obtained, fresh.Wait(0));
    fresh.Release();
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformLockPathPlanted, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// Processes of different users, in a folder both may write, meet on one
// mutex under umask 077. Needs root, to become those users.
TEST(PlatformNamedMutexProcesses, DifferentUsersShareTheMutex) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    UniqueName name;
    ASSERT_EQ(0, ::chmod(name.Folder().c_str(), 0777));

    Pipe held, letGo;
    Child first([&] {
        if (!BecomeUser(kFirstUser)) return 1;
        ::umask(077);
        NamedMutex mutex = name.Open();
        if (mutex.Wait(2000) != WaitResult::Obtained) return 2;
        held.Send('h');
        if (letGo.Receive() != 'r') return 3;
        mutex.Release();
        return 0;
    });
    ASSERT_EQ('h', held.Receive());

    Pipe timedOut, released;
    Child second([&] {
        if (!BecomeUser(kSecondUser)) return 1;
        ::umask(077);
        NamedMutex mutex = name.Open();
        if (!mutex.IsValid()) return 2;
        if (mutex.Wait(200) != WaitResult::Timeout) return 3;
        timedOut.Send('t');
        if (released.Receive() != 'r') return 4;
        if (mutex.Wait(2000) != WaitResult::Obtained) return 5;
        mutex.Release();
        return 0;
    });
    ASSERT_EQ('t', timedOut.Receive()) << "the other user's process did not wait";
    letGo.Send('r');
    EXPECT_EQ(0, first.Wait());
    released.Send('r');
    EXPECT_EQ(0, second.Wait());
}

// Only who may write the guarded file's folder can make the lock file or put
// anything in its place: a user who may not gets no mutex and leaves no file.
// A file of another user's, closed to this one, at the lock's path (put there
// by someone who may write the folder) is left alone and gives no mutex.
TEST(PlatformNamedMutexProcesses, LockPathIsOnlyForThoseWhoMayWriteTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    UniqueName name;
    ASSERT_EQ(0, ::chown(name.Folder().c_str(), kFirstUser, kFirstUser));
    ASSERT_EQ(0, ::chmod(name.Folder().c_str(), 0755));
    Shared<SharedText> said;
    Child stranger([&] {
        if (!BecomeUser(kSecondUser)) return 1;
        TestSupport::DebugCapture capture;
        NamedMutex mutex = name.Open();
        said->Set(capture.Text());
        return !mutex.IsValid() && mutex.Wait(0) == WaitResult::Failed ? 0 : 2;
    });
    EXPECT_EQ(0, stranger.Wait());
    EXPECT_TRUE(SaysNoLockFileOnce(said->Get(), name.Path())) << "the folder the stranger may not write";
    struct stat st{};
    EXPECT_NE(0, ::lstat(name.Path().c_str(), &st)) << "the stranger made the lock file";

    const int fd = ::open(name.Path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(0, ::chown(name.Path().c_str(), kSecondUser, kSecondUser));
    Child owner([&] {
        if (!BecomeUser(kFirstUser)) return 1;
        NamedMutex mutex = name.Open();
        return mutex.IsValid() ? 2 : 0;
    });
    EXPECT_EQ(0, owner.Wait());
    ASSERT_EQ(0, ::lstat(name.Path().c_str(), &st));
    EXPECT_EQ(kSecondUser, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0, st.st_size);

    // Once the folder's owner removes it, the mutex works again.
    Child again([&] {
        if (!BecomeUser(kFirstUser)) return 1;
        if (::unlink(name.Path().c_str()) != 0) return 2;
        NamedMutex mutex = name.Open();
        if (mutex.Wait(0) != WaitResult::Obtained) return 3;
        mutex.Release();
        return 0;
    });
    EXPECT_EQ(0, again.Wait());
}

TEST(PlatformNamedMutexFiles, LockFileLiesBesideTheGuardedFile) {
    EXPECT_EQ("/home/u/components/ek/events_v1.log.lock", NamedMutexFilePath("/home/u/components/ek/events_v1.log"));
    EXPECT_EQ("/events.log.lock", NamedMutexFilePath("/events.log"));
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    for (const char* spelling : {"ek/events.log", "./ek/events.log", "ek//events.log", "ek/x/../events.log"})
        EXPECT_EQ(std::string(cwd) + "/ek/events.log.lock", NamedMutexFilePath(spelling)) << spelling;
    EXPECT_EQ("", NamedMutexFilePath(nullptr));
    EXPECT_EQ("", NamedMutexFilePath(""));
}

// One lock file is one mutex in the process, whatever path leads to it: a
// relative path opens the same entry, so the owner acquires again through it.
TEST(PlatformNamedMutexFiles, RelativeAndAbsolutePathsOfOneFileAreOneMutex) {
    UniqueName name;
    char previous[4096];
    ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
    ASSERT_EQ(0, ::chdir(name.Folder().c_str()));
    const std::string relative = std::filesystem::path(name.guarded()).filename().string();
    NamedMutex viaRelative(name.c_str(), relative.c_str());
    ASSERT_EQ(0, ::chdir(previous));
    NamedMutex viaAbsolute = name.Open();

    ASSERT_EQ(WaitResult::Obtained, viaAbsolute.Wait(0));
    EXPECT_EQ(WaitResult::Obtained, viaRelative.Wait(0)) << "the owner's second acquisition";
    viaAbsolute.Release();
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name, 50));
    viaRelative.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitInChild(name, 2000));
}

// Without a name or a path there is nothing to make, and nothing is said; a
// path in a folder that does not exist is a lock file that cannot be made.
TEST(PlatformNamedMutexFiles, NoNameOrNoPathGivesNoMutex) {
    UniqueName name;
    TestSupport::DebugCapture capture;
    NamedMutex noPath(name.c_str(), nullptr);
    NamedMutex emptyPath(name.c_str(), "");
    NamedMutex noName(nullptr, name.guarded());
    EXPECT_EQ("", capture.Text());
    const std::string inMissing = name.Folder() + "/missing/events.log";
    NamedMutex inMissingFolder(name.c_str(), inMissing.c_str());
    EXPECT_TRUE(SaysNoLockFileOnce(capture.Text(), NamedMutexFilePath(inMissing.c_str())));
    for (NamedMutex* mutex : {&noPath, &emptyPath, &noName, &inMissingFolder}) {
        EXPECT_FALSE(mutex->IsValid());
        EXPECT_EQ(WaitResult::Failed, mutex->Wait(0));
    }
    struct stat st{};
    EXPECT_NE(0, ::lstat(name.Path().c_str(), &st)) << "a lock file was made without a name";
}

}  // namespace
