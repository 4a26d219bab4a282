// The named mutex between processes and users on Linux: the lock file, fork,
// a holder's death, the file removed or replaced, other umasks and users.

#include "Platform/NamedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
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

namespace {

using Platform::NamedMutex;
using Platform::NamedMutexFilePath;
using Platform::WaitResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A name no other test uses; its lock file goes with the object.
class UniqueName {
public:
    explicit UniqueName(const std::string& tag = "p") {
        std::random_device random;
        name_ = "zodezazo-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    }
    ~UniqueName() { ::unlink(Path().c_str()); }
    const char* c_str() const { return name_.c_str(); }
    std::string Path() const { return NamedMutexFilePath(name_.c_str()); }

private:
    std::string name_;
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

private:
    T* value_;
};

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// What a fresh handle in a child process gets from Wait(timeout); the child
// gives it back at once.
WaitResult WaitInChild(const char* name, uint32_t timeout) {
    Shared<std::atomic<int>> result;
    Child child([&] {
        NamedMutex mutex(name);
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
    NamedMutex mutex(name.c_str());
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));

    struct Outcome {
        std::atomic<int> result{-1};
        std::atomic<int64_t> elapsed{0};
    };
    Shared<Outcome> outcome;
    Child waiter([&] {
        NamedMutex mine(name.c_str());
        const auto start = Clock::now();
        outcome->result = static_cast<int>(mine.Wait(2000));
        outcome->elapsed = MillisecondsSince(start);
        return 0;
    });
    ASSERT_EQ(0, waiter.Wait());
    EXPECT_EQ(static_cast<int>(WaitResult::Timeout), outcome->result.load());
    EXPECT_GE(outcome->elapsed.load(), 1500);

    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitInChild(name.c_str(), 2000));
}

TEST(PlatformNamedMutexProcesses, ForkedChildOwnsNothingOfWhatItsParentHolds) {
    UniqueName name;
    NamedMutex mutex(name.c_str());
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));

    Child child([&] {
        // Its copy of the parent's handle neither owns nor releases anything.
        if (mutex.Wait(100) != WaitResult::Timeout) return 1;
        mutex.Release();
        NamedMutex fresh(name.c_str());
        if (fresh.Wait(100) != WaitResult::Timeout) return 2;
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name.c_str(), 100)) << "the child's exit released the parent's lock";

    mutex.Release();
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name.c_str(), 50)) << "one acquisition is still held";
    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitInChild(name.c_str(), 2000));
}

TEST(PlatformNamedMutexProcesses, ChildCanUseItsCopyOfAHandleAfterTheParentLetGo) {
    UniqueName name;
    NamedMutex mutex(name.c_str());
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
        NamedMutex mutex(name.c_str());
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        held.Send('h');
        ::pause();
        return 0;
    });
    ASSERT_EQ('h', held.Receive());
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name.c_str(), 50));
    holder.Kill();
    EXPECT_EQ(200 + SIGKILL, holder.Wait());

    NamedMutex mutex(name.c_str());
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(2000)) << "Abandoned is not told apart on Linux";
    mutex.Release();
}

// A holder that forked a helper and then died: the helper, still running,
// must not keep the dead holder's lock.
TEST(PlatformNamedMutexProcesses, LivingForkedHelperDoesNotKeepADeadHoldersLock) {
    UniqueName name;
    Pipe held;
    Shared<std::atomic<pid_t>> helperPid;
    Child holder([&] {
        NamedMutex mutex(name.c_str());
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

    NamedMutex mutex(name.c_str());
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(2000));
    mutex.Release();
    ::kill(helperPid->load(), SIGKILL);
}

TEST(PlatformNamedMutexProcesses, ProcessesExcludeEachOther) {
    UniqueName name;
    struct Counters {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> entries{0};
    };
    Shared<Counters> counters;
    constexpr int kProcesses = 4;
    constexpr int kRounds = 100;
    auto body = [&] {
        NamedMutex mutex(name.c_str());
        for (int i = 0; i < kRounds; ++i) {
            if (mutex.Wait(20000) != WaitResult::Obtained) return 1;
            if (counters->inside.fetch_add(1) != 0) ++counters->overlaps;
            ++counters->entries;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            counters->inside.fetch_sub(1);
            mutex.Release();
        }
        return 0;
    };
    Child a(body), b(body), c(body), d(body);
    EXPECT_EQ(0, a.Wait());
    EXPECT_EQ(0, b.Wait());
    EXPECT_EQ(0, c.Wait());
    EXPECT_EQ(0, d.Wait());
    EXPECT_EQ(0, counters->overlaps.load());
    EXPECT_EQ(kProcesses * kRounds, counters->entries.load());
}

enum class Removal { Unlinked, Replaced };

void PrintTo(Removal removal, std::ostream* os) { *os << (removal == Removal::Unlinked ? "unlinked" : "replaced"); }

class PlatformLockFileGoneTest : public ::testing::TestWithParam<Removal> {};

// Holder H holds the file F1; waiter W has F1 open and waits. F1 is removed
// (or a new file renamed over it); newcomer N then meets on the file now at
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
        NamedMutex mutex(name.c_str());
        if (mutex.Wait(2000) != WaitResult::Obtained) return 1;
        holderReady.Send('h');
        if (letGo.Receive() != 'r') return 2;
        mutex.Release();
        return 0;
    });
    ASSERT_EQ('h', holderReady.Receive());
    Child waiter([&] {
        NamedMutex mutex(name.c_str());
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
    } else {
        const std::string replacement = path + ".new";
        const int fd = ::open(replacement.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(0, ::rename(replacement.c_str(), path.c_str()));
    }

    NamedMutex newcomer(name.c_str());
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

INSTANTIATE_TEST_SUITE_P(Platform, PlatformLockFileGoneTest, ::testing::Values(Removal::Unlinked, Removal::Replaced),
                         [](const ::testing::TestParamInfo<Removal>& info) {
                             return info.param == Removal::Unlinked ? std::string("Unlinked") : std::string("Replaced");
                         });

TEST(PlatformNamedMutexProcesses, LockFileIsOpenToEveryoneWhateverTheCreatorsUmask) {
    UniqueName name;
    Child creator([&] {
        ::umask(077);
        NamedMutex mutex(name.c_str());
        return mutex.IsValid() ? 0 : 1;
    });
    ASSERT_EQ(0, creator.Wait());
    struct stat st{};
    ASSERT_EQ(0, ::stat(name.Path().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0666u, st.st_mode & 07777);
}

TEST(PlatformNamedMutexProcesses, PlantedSymbolicLinkIsRefused) {
    UniqueName name;
    const std::string target = name.Path() + ".target";
    const int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(0, ::symlink(target.c_str(), name.Path().c_str()));

    NamedMutex mutex(name.c_str());
    EXPECT_FALSE(mutex.IsValid());
    struct stat st{};
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "the link's target was changed";
    ::unlink(target.c_str());
}

// Processes of different users meet on one mutex, even when the file is not
// writable for one of them. Needs root, to become those users.
TEST(PlatformNamedMutexProcesses, DifferentUsersShareTheMutex) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    UniqueName name;
    constexpr uid_t kFirstUser = 65534;
    constexpr uid_t kSecondUser = 65533;
    auto become = [](uid_t user) { return ::setgid(user) == 0 && ::setuid(user) == 0; };

    Pipe held, letGo;
    Child first([&] {
        if (!become(kFirstUser)) return 1;
        ::umask(077);
        NamedMutex mutex(name.c_str());
        if (mutex.Wait(2000) != WaitResult::Obtained) return 2;
        held.Send('h');
        if (letGo.Receive() != 'r') return 3;
        mutex.Release();
        return 0;
    });
    ASSERT_EQ('h', held.Receive());

    Pipe timedOut, released;
    Child second([&] {
        if (!become(kSecondUser)) return 1;
        NamedMutex mutex(name.c_str());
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

    // A lock file that this user may only read still serves as the lock.
    ASSERT_EQ(0, ::chmod(name.Path().c_str(), 0644));
    NamedMutex mine(name.c_str());
    ASSERT_EQ(WaitResult::Obtained, mine.Wait(0));
    Child reader([&] {
        if (!become(kSecondUser)) return 1;
        NamedMutex mutex(name.c_str());
        if (!mutex.IsValid()) return 2;
        return mutex.Wait(100) == WaitResult::Timeout ? 0 : 3;
    });
    EXPECT_EQ(0, reader.Wait());
    mine.Release();
}

TEST(PlatformNamedMutexFiles, ShortNameIsSpelledOutSafely) {
    const std::string path = NamedMutexFilePath("Global\\VXEKLogFile_Mutex_/home/u/events_v1.log");
    const std::string fileName = path.substr(path.rfind('/') + 1);
    EXPECT_EQ("zodezazo-mutex-Global%5CVXEKLogFile_Mutex_%2Fhome%2Fu%2Fevents_v1.log", fileName);
    const std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(folder == "/dev/shm" || folder == "/tmp") << folder;
}

TEST(PlatformNamedMutexFiles, DistinctNamesGetDistinctFiles) {
    const std::string longName(300, 'a');
    struct Pair {
        std::string first;
        std::string second;
    };
    const Pair pairs[] = {
        {"a/b", "a%2Fb"},
        {"Events.log", "events.log"},
        {longName + "x", longName + "y"},
        {longName, std::string(299, 'a')},
        {"x#1", "x%231"},
    };
    for (const Pair& pair : pairs) {
        EXPECT_NE(NamedMutexFilePath(pair.first.c_str()), NamedMutexFilePath(pair.second.c_str()))
            << pair.first << " / " << pair.second;
    }
    EXPECT_EQ(NamedMutexFilePath(longName.c_str()), NamedMutexFilePath(longName.c_str()));
}

TEST(PlatformNamedMutexFiles, LongNameIsHashedIntoAShortFileName) {
    // A mutex name as long as the log store makes them: 260 characters.
    std::string name = "Global\\VXEKLogFile_Mutex_/home/user";
    while (name.size() < 240) name += "/folder";
    name += "/components/ek/events_v1.log";
    name.resize(260);
    const std::string path = NamedMutexFilePath(name.c_str());
    const std::string fileName = path.substr(path.rfind('/') + 1);
    EXPECT_LT(fileName.size(), 255u);
    EXPECT_EQ(0u, fileName.rfind("zodezazo-mutex-#", 0)) << fileName;

    NamedMutex mutex(name.c_str());
    ASSERT_TRUE(mutex.IsValid());
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    EXPECT_EQ(WaitResult::Timeout, WaitInChild(name.c_str(), 50));
    mutex.Release();
    ::unlink(path.c_str());
}

TEST(PlatformNamedMutexFiles, NoNameNoFile) {
    EXPECT_EQ("", NamedMutexFilePath(nullptr));
    EXPECT_EQ("", NamedMutexFilePath(""));
}

}  // namespace
