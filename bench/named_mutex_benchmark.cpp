// The cross-process lock's candidates, measured side by side on this
// machine: the platform layer's named mutex and the mechanisms it was chosen
// over. For each one:
//   round trip   an uncontended acquisition and release, in one process;
//   handoff      from the holder's release, in another process, to the
//                waiter that was asleep in its wait owning the lock;
//   busy writer  another process holds the lock 5 ms, releases it and takes it
//                again at once, for 3 s, while this one makes 2-second waits
//                (each followed by a pause of 20 ms): how many obtained it,
//                and the median wait.
// The figures go to standard output, one line per candidate, medians.
//
// Usage: zodezazo_mutex_bench [--folder DIR] [--smoke]
//        zodezazo_mutex_bench --round-trips N [--folder DIR]
// The second form only runs N round trips of the platform layer's mutex, so
// that a whole-process timer can compare builds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/NamedMutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One lock, as each process opens it.
class Lock {
public:
    virtual ~Lock() = default;
    virtual bool Acquire(uint32_t timeoutMs) = 0;
    virtual void Release() = 0;
};

struct Candidate {
    const char* name;
    // Made once in the parent, before any process opens the lock.
    std::function<bool(const std::string& guarded)> prepare;
    std::function<std::unique_ptr<Lock>(const std::string& guarded)> open;
    std::function<void(const std::string& guarded)> cleanUp;
};

// The platform layer's named mutex.
class LayerLock : public Lock {
public:
    explicit LayerLock(const std::string& guarded) : mutex_("bench", guarded.c_str()) {}
    bool Acquire(uint32_t timeoutMs) override { return mutex_.Wait(timeoutMs) == Platform::WaitResult::Obtained; }
    void Release() override { mutex_.Release(); }

private:
    Platform::NamedMutex mutex_;
};

// flock() polled with pauses of 1 to 10 ms, as the layer did before.
class PolledFlock : public Lock {
public:
    explicit PolledFlock(const std::string& guarded)
        : fd_(::open((guarded + ".flock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
    ~PolledFlock() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Acquire(uint32_t timeoutMs) override {
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        auto pause = std::chrono::duration_cast<Clock::duration>(milliseconds(1));
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            std::this_thread::sleep_for(std::min(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(milliseconds(10)));
        }
    }
    void Release() override { ::flock(fd_, LOCK_UN); }

private:
    int fd_;
};

// A System V semaphore of value 1, SEM_UNDO, waited for with semtimedop. It
// is made private before the processes fork, so that no key of another run
// can meet it; the children inherit its id.
int g_semaphore = -1;

class SysVSemaphore : public Lock {
public:
    bool Acquire(uint32_t timeoutMs) override {
        sembuf down{0, -1, SEM_UNDO};
        timespec timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
        return ::semtimedop(g_semaphore, &down, 1, &timeout) == 0;
    }
    void Release() override {
        sembuf up{0, 1, SEM_UNDO};
        ::semop(g_semaphore, &up, 1);
    }
};

// A robust process-shared mutex in a file mapped beside the guarded one, no
// fairness layer.
class RobustMutex : public Lock {
public:
    explicit RobustMutex(const std::string& guarded) {
        const int fd = ::open((guarded + ".robust").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* memory = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (memory != MAP_FAILED) mutex_ = static_cast<pthread_mutex_t*>(memory);
    }
    ~RobustMutex() override {
        if (mutex_) ::munmap(mutex_, sizeof(pthread_mutex_t));
    }
    bool Acquire(uint32_t timeoutMs) override {
        if (!mutex_) return false;
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int result = ::pthread_mutex_timedlock(mutex_, &deadline);
        if (result == EOWNERDEAD) return ::pthread_mutex_consistent(mutex_) == 0;
        return result == 0;
    }
    void Release() override { ::pthread_mutex_unlock(mutex_); }

private:
    pthread_mutex_t* mutex_ = nullptr;
};

bool MakeRobustMutex(const std::string& guarded) {
    const int fd = ::open((guarded + ".robust").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::ftruncate(fd, sizeof(pthread_mutex_t)) != 0) return false;
    void* memory = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (memory == MAP_FAILED) return false;
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool made = ::pthread_mutex_init(static_cast<pthread_mutex_t*>(memory), &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    ::munmap(memory, sizeof(pthread_mutex_t));
    return made;
}

bool MakeSemaphore(const std::string&) {
    g_semaphore = ::semget(IPC_PRIVATE, 1, 0600);
    return g_semaphore >= 0 && ::semctl(g_semaphore, 0, SETVAL, 1) == 0;
}

void RemoveSemaphore(const std::string&) {
    if (g_semaphore >= 0) ::semctl(g_semaphore, 0, IPC_RMID);
    g_semaphore = -1;
}

template <typename T>
T* SharedValue() {
    void* memory = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : new (memory) T();
}

int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double RoundTripNanoseconds(Lock& lock, int count) {
    std::vector<double> batches;
    for (int batch = 0; batch < 5; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            lock.Acquire(2000);
            lock.Release();
        }
        batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count);
    }
    return Median(batches);
}

template <typename Body>
pid_t Fork(Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The holder's release to the waiter's ownership, in microseconds: the
// median and the 90th percentile.
struct Handoff {
    double median = 0;
    double p90 = 0;
};

Handoff MeasureHandoff(const Candidate& candidate, const std::string& guarded, int rounds) {
    struct Stage {
        std::atomic<int> round{-1};    // the round the holder holds for
        std::atomic<int> waiting{-1};  // the round the waiter is about to wait in
        std::atomic<int> done{-1};     // the round the waiter finished
        std::atomic<int64_t> releasedAt{0};
    };
    Stage* stage = SharedValue<Stage>();
    const pid_t holder = Fork([&] {
        auto lock = candidate.open(guarded);
        for (int round = 0; round < rounds; ++round) {
            if (!lock->Acquire(10000)) return 1;
            stage->round = round;
            while (stage->waiting.load() != round) std::this_thread::yield();
            std::this_thread::sleep_for(milliseconds(2));  // the waiter is asleep by now
            stage->releasedAt = NowNanoseconds();
            lock->Release();
            while (stage->done.load() != round) std::this_thread::yield();
        }
        return 0;
    });
    std::vector<double> latencies;
    auto lock = candidate.open(guarded);
    for (int round = 0; round < rounds; ++round) {
        while (stage->round.load() != round) std::this_thread::yield();
        stage->waiting = round;
        if (lock->Acquire(10000)) {
            latencies.push_back((NowNanoseconds() - stage->releasedAt.load()) / 1000.0);
            lock->Release();
        }
        stage->done = round;
    }
    Reap(holder);
    ::munmap(stage, sizeof(Stage));
    Handoff result;
    result.median = Median(latencies);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) result.p90 = latencies[latencies.size() * 9 / 10];
    return result;
}

struct Fairness {
    int obtained = 0;
    int attempts = 0;
    double medianWaitMs = 0;
};

Fairness MeasureBusyWriter(const Candidate& candidate, const std::string& guarded, int seconds) {
    std::atomic<bool>* writing = SharedValue<std::atomic<bool>>();
    const pid_t writer = Fork([&] {
        auto lock = candidate.open(guarded);
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (!lock->Acquire(2000)) continue;
            writing->store(true);
            std::this_thread::sleep_for(milliseconds(5));
            lock->Release();
        }
        writing->store(false);
        return 0;
    });
    while (!writing->load()) std::this_thread::yield();
    Fairness result;
    auto lock = candidate.open(guarded);
    std::vector<double> waits;
    while (writing->load()) {
        ++result.attempts;
        const auto start = Clock::now();
        const bool obtained = lock->Acquire(2000);
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (obtained) {
            ++result.obtained;
            lock->Release();
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    result.medianWaitMs = Median(waits);
    Reap(writer);
    ::munmap(writing, sizeof(std::atomic<bool>));
    return result;
}

std::string MakeFolder(const std::string& parent) {
    std::string pattern = parent + "/zodezazo-mutex-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

void RemoveFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

}  // namespace

int main(int argc, char** argv) {
    std::string parent = "/tmp";
    long roundTrips = 0;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--folder" && i + 1 < argc) {
            parent = argv[++i];
        } else if (arg == "--round-trips" && i + 1 < argc) {
            roundTrips = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--smoke") {
            smoke = true;
        } else {
            std::fprintf(stderr, "usage: %s [--folder DIR] [--smoke] | --round-trips N [--folder DIR]\n", argv[0]);
            return 2;
        }
    }
    const std::string folder = MakeFolder(parent);
    if (folder.empty()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", parent.c_str());
        return 1;
    }
    const std::string guarded = folder + "/events_v1.log";

    if (roundTrips > 0) {
        int failures = 0;
        {
            LayerLock lock(guarded);
            for (long i = 0; i < roundTrips; ++i) {
                if (!lock.Acquire(2000)) ++failures;
                lock.Release();
            }
        }
        RemoveFolder(folder);
        return failures == 0 ? 0 : 1;
    }

    const Candidate candidates[] = {
        {"flock polled 1-10 ms (before)", [](const std::string&) { return true; },
         [](const std::string& g) { return std::make_unique<PolledFlock>(g); }, [](const std::string&) {}},
        {"OFD lock + turnstile + inotify (layer)", [](const std::string&) { return true; },
         [](const std::string& g) { return std::make_unique<LayerLock>(g); }, [](const std::string&) {}},
        {"System V semaphore, SEM_UNDO", MakeSemaphore,
         [](const std::string&) { return std::make_unique<SysVSemaphore>(); }, RemoveSemaphore},
        {"robust pshared mutex, mapped file", MakeRobustMutex,
         [](const std::string& g) { return std::make_unique<RobustMutex>(g); }, [](const std::string&) {}},
    };
    const int roundTripCount = smoke ? 1000 : 200000;
    const int handoffRounds = smoke ? 5 : 200;
    const int busySeconds = smoke ? 1 : 3;
    std::printf("%-40s %14s %22s %30s\n", "candidate", "round trip ns", "handoff us (p50/p90)",
                "busy writer: obtained, wait");
    int status = 0;
    for (const Candidate& candidate : candidates) {
        if (!candidate.prepare(guarded)) {
            candidate.cleanUp(guarded);
            std::printf("%-40s could not be made\n", candidate.name);
            status = 1;
            continue;
        }
        auto lock = candidate.open(guarded);
        const double roundTrip = RoundTripNanoseconds(*lock, roundTripCount);
        lock.reset();
        const Handoff handoff = MeasureHandoff(candidate, guarded, handoffRounds);
        const Fairness fairness = MeasureBusyWriter(candidate, guarded, busySeconds);
        candidate.cleanUp(guarded);
        char handoffText[64];
        std::snprintf(handoffText, sizeof handoffText, "%.0f / %.0f", handoff.median, handoff.p90);
        char fairText[64];
        std::snprintf(fairText, sizeof fairText, "%d of %d, %.1f ms", fairness.obtained, fairness.attempts,
                      fairness.medianWaitMs);
        std::printf("%-40s %14.0f %22s %30s\n", candidate.name, roundTrip, handoffText, fairText);
        std::fflush(stdout);
    }
    RemoveFolder(folder);
    return status;
}
