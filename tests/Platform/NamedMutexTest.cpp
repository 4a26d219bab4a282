// The named mutex between threads of one process: ownership by thread,
// recursion, handles of one name, timed waits.

#include "Platform/NamedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Platform::NamedMutex;
using Platform::WaitResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What names a mutex: on Windows its name, on Linux the file it guards.
struct MutexId {
    std::string name;
    std::string guarded;
    // Each call gives a separate handle, so a test that wants two handles of one mutex calls this
    // twice on the same id.
    NamedMutex Open() const { return NamedMutex(name.c_str(), guarded.c_str()); }
};

// A name and a guarded file that no other test, nor another run of this one,
// uses; the guarded file's folder (and a lock file in it) goes with it.
class UniqueName : public MutexId {
public:
    explicit UniqueName(const char* tag = "m") {
        std::random_device random;
        // Two random draws are joined to the tag, so two runs at the same time, or two tests in
        // one run, do not end up contending for one mutex.
        name = std::string("zodezazo-test-") + tag + "-" + std::to_string(random()) + std::to_string(random());
        // This is assigned in the body because the base part, with its strings, is built before
        // folder_ exists.
        guarded = folder_ / (std::string(tag) + ".log");
    }
    // Callers append a file name straight to the result, so it has to end in a separator; joining
    // an empty name gives that.
    std::string Folder() const { return folder_ / ""; }

private:
    // The tests declare their UniqueName before any handle, so the handles close first and the
    // folder is destroyed after them.
    TestSupport::TempDir folder_;
};

struct Attempt {
    WaitResult result;
    milliseconds elapsed;
};

// Wait() on another thread, through its own handle of the name; what it got
// is given back at once.
Attempt WaitOnOtherThread(const MutexId& name, uint32_t timeout) {
    // The thread writes into this local by reference. It is joined before the return, so the
    // reference stays valid and the result can be read without a lock.
    Attempt attempt{WaitResult::Failed, milliseconds(0)};
    std::thread([&] {
        NamedMutex mutex = name.Open();
        const auto start = Clock::now();
        attempt.result = mutex.Wait(timeout);
        // The cast drops the fraction: a wait of 499.9 ms is reported as 499.
        attempt.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        // Only a successful wait leaves something to release. Giving it back here lets the caller
        // probe the mutex repeatedly without a probe disturbing the next one.
        if (attempt.result == WaitResult::Obtained) mutex.Release();
    }).join();
    return attempt;
}

// The same through a handle that this thread shares.
WaitResult WaitOnOtherThreadThrough(NamedMutex& mutex, uint32_t timeout) {
    // Handle and mutex are the same as the caller's and only the thread differs, so a Timeout from
    // here means that ownership follows the thread and not the handle.
    WaitResult result = WaitResult::Failed;
    std::thread([&] {
        result = mutex.Wait(timeout);
        if (result == WaitResult::Obtained) mutex.Release();
    }).join();
    return result;
}

// A thread that owns the mutex until LetGo().
class HoldingThread {
public:
    // The constructor returns only after the new thread has finished its Wait(), so result() can
    // be read straight away. Opening, waiting and releasing all happen on that one thread, since
    // only the owner can release.
    explicit HoldingThread(const UniqueName& name) : name_(name) {
        thread_ = std::thread([this] {
            NamedMutex mutex = name_.Open();
            // The wait is bounded, and held_ is set whatever the result. A mutex that cannot be
            // obtained therefore shows up in result() instead of blocking the constructor for
            // good.
            result_ = mutex.Wait(5000);
            held_.set_value();
            letGo_.get_future().wait();
            if (result_ == WaitResult::Obtained) mutex.Release();
        });
        held_.get_future().wait();
    }
    // Destroying a std::thread that is still joinable ends the program, so a test that leaves
    // early through an ASSERT depends on this call.
    ~HoldingThread() { LetGo(); }
    WaitResult result() const { return result_; }
    void LetGo() {
        // After the join the thread is no longer joinable, so a second call, such as the
        // destructor's after an explicit one, does nothing. Without the check, setting the promise
        // twice would throw.
        if (thread_.joinable()) {
            letGo_.set_value();
            thread_.join();
        }
    }

private:
    // Only a reference is kept, so the UniqueName must outlive this object.
    const UniqueName& name_;
    std::promise<void> held_;
    std::promise<void> letGo_;
    WaitResult result_ = WaitResult::Failed;
    std::thread thread_;
};

TEST(PlatformNamedMutexThreads, OwnerAcquiresAgainAndReleasesOnceForEachAcquisition) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    ASSERT_TRUE(mutex.IsValid());
    // Three holds are taken without waiting. Two releases leave 3 - 2 = 1, which still shuts out
    // the other thread; the third brings the count to zero.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    mutex.Release();
    mutex.Release();
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 50).result) << "one acquisition is still held";
    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 2000).result);
}

TEST(PlatformNamedMutexThreads, OtherThreadWaitsUntilItsTimeout) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(2000));
    const Attempt attempt = WaitOnOtherThread(name, 500);
    EXPECT_EQ(WaitResult::Timeout, attempt.result);
    // The bound is 100 ms below the timeout asked for, which leaves room for coarse timers. There
    // is no upper bound, as a busy machine may wake the thread late.
    EXPECT_GE(attempt.elapsed.count(), 400);
    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
}

TEST(PlatformNamedMutexThreads, WaiterObtainsOnlyAfterTheOwnerReleases) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(2000));
    std::atomic<bool> released{false};
    std::atomic<bool> sawRelease{false};
    std::thread waiter([&] {
        NamedMutex mine = name.Open();
        // A waiter let in too early, during the sleep below, would read released as false, and the
        // test would fail.
        if (mine.Wait(Platform::kWaitForever) == WaitResult::Obtained) {
            sawRelease = released.load();
            mine.Release();
        }
    });
    // The sleep gives the waiter time to block in Wait(). If it starts later than that the test
    // still passes, but without having exercised a blocked wait.
    std::this_thread::sleep_for(milliseconds(100));
    // The flag must be set before Release(). In the other order the waiter could obtain the mutex
    // and read false although the mutex worked correctly.
    released = true;
    mutex.Release();
    waiter.join();
    EXPECT_TRUE(sawRelease);
}

TEST(PlatformNamedMutexThreads, SharedHandleStillBelongsToTheThreadThatAcquired) {
    UniqueName name;
    NamedMutex mutex = name.Open();
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThreadThrough(mutex, 50));
    mutex.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThreadThrough(mutex, 0));
}

TEST(PlatformNamedMutexThreads, AnotherHandleOfTheNameIsTheSameMutex) {
    UniqueName name;
    NamedMutex first = name.Open();
    NamedMutex second = name.Open();
    ASSERT_EQ(WaitResult::Obtained, first.Wait(0));
    ASSERT_EQ(WaitResult::Obtained, second.Wait(0)) << "the owner acquires again through the other handle";
    // Holds add up over both handles: two were taken, one through each, so this release leaves one
    // and the other thread still times out.
    first.Release();
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 50).result);
    second.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
}

TEST(PlatformNamedMutexThreads, OwnerMayReleaseThroughAnotherHandle) {
    UniqueName name;
    NamedMutex first = name.Open();
    NamedMutex second = name.Open();
    ASSERT_EQ(WaitResult::Obtained, first.Wait(0));
    // No wait was ever made through this handle. The release counts because the calling thread
    // owns the mutex, and it drops the single hold taken through the first handle.
    second.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
    first.Release();  // nothing left to release: does nothing
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
}

TEST(PlatformNamedMutexThreads, ReleaseByAThreadThatDoesNotOwnItDoesNothing) {
    UniqueName name;
    HoldingThread holder(name);
    ASSERT_EQ(WaitResult::Obtained, holder.result());
    NamedMutex mutex = name.Open();
    mutex.Release();
    mutex.Release();
    // Had either stray release taken effect, this wait would obtain the mutex that the holder
    // still owns.
    EXPECT_EQ(WaitResult::Timeout, mutex.Wait(50));
    // LetGo() joins the thread, so the release is complete before the next wait, which allows no
    // time at all.
    holder.LetGo();
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(0));
    mutex.Release();
}

TEST(PlatformNamedMutexThreads, ClosingAHandleGivesBackItsHolds) {
    UniqueName name;
    NamedMutex keeper = name.Open();
    {
        NamedMutex closing = name.Open();
        ASSERT_EQ(WaitResult::Obtained, closing.Wait(0));
        ASSERT_EQ(WaitResult::Obtained, closing.Wait(0));
        // One thread now has three holds, two through the closing handle and one through keeper.
        // Leaving the block must drop exactly those two.
        ASSERT_EQ(WaitResult::Obtained, keeper.Wait(0));
    }
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 50).result) << "the other handle's hold remains";
    keeper.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
    {
        // The only hold belongs to this handle, so closing it frees the mutex even though keeper
        // is still open.
        NamedMutex last = name.Open();
        ASSERT_EQ(WaitResult::Obtained, last.Wait(0));
    }
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
}

TEST(PlatformNamedMutexThreads, MovedHandleKeepsItsHolds) {
    UniqueName name;
    NamedMutex original = name.Open();
    ASSERT_EQ(WaitResult::Obtained, original.Wait(0));
    NamedMutex moved(std::move(original));
    EXPECT_FALSE(original.IsValid());
    EXPECT_TRUE(moved.IsValid());
    // The move neither drops the hold nor leaves it with the emptied original; the single release
    // through the new handle then frees the mutex.
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 20).result);
    moved.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
}

TEST(PlatformNamedMutexThreads, AssigningOverAHeldHandleClosesIt) {
    UniqueName firstName("a");
    UniqueName secondName("b");
    NamedMutex mutex = firstName.Open();
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    // The assignment has to close the old handle with its hold, or the first mutex would stay
    // owned with no handle left to release it.
    mutex = secondName.Open();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(firstName, 0).result);
    ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0));
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(secondName, 20).result);
    mutex.Release();
}

// Names and guarded files that differ, in letter case too, are different
// mutexes on every system.
TEST(PlatformNamedMutexThreads, DifferentMutexesDoNotBlockEachOther) {
    UniqueName name;
    // The ids differ in both name and file, because which of the two identifies the mutex depends
    // on the platform.
    const MutexId upper{name.name + "-X", name.Folder() + "Case.log"};
    const MutexId lower{name.name + "-x", name.Folder() + "case.log"};
    NamedMutex held = upper.Open();
    ASSERT_EQ(WaitResult::Obtained, held.Wait(0));
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0).result);
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(lower, 0).result) << "they differ in case only";
    // This shows that the mutex really is held, so the two successes above are not due to a lock
    // that excludes nobody.
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(upper, 0).result);
    held.Release();
}

TEST(PlatformNamedMutexThreads, HandlesWithoutANameAreInvalid) {
    UniqueName name;
    NamedMutex none;
    // The guarded file is a proper path in both constructed cases, so it is the missing name alone
    // that makes the handle invalid.
    NamedMutex null(nullptr, name.guarded.c_str());
    NamedMutex empty("", name.guarded.c_str());
    for (NamedMutex* mutex : {&none, &null, &empty}) {
        EXPECT_FALSE(mutex->IsValid());
        EXPECT_EQ(WaitResult::Failed, mutex->Wait(0));
        mutex->Release();
    }
}

// Many threads, each entering and leaving often: never two inside at once.
TEST(PlatformNamedMutexThreads, ThreadsExcludeEachOther) {
    UniqueName name;
    NamedMutex shared = name.Open();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            NamedMutex own = name.Open();
            // Threads 0, 2, 4 and 6 go through the one shared handle, and 1, 3, 5 and 7 through
            // their own, so exclusion is tested within a handle and across handles.
            NamedMutex& mutex = (t % 2) ? own : shared;  // half through a handle of their own
            for (int i = 0; i < 200; ++i) {
                // A wait that fails skips its round, which leaves entries below 1600 and is caught
                // by the last check.
                if (mutex.Wait(10000) != WaitResult::Obtained) continue;
                // fetch_add returns the value before the addition: 0 for a thread that is alone, 1
                // or more if another is still inside.
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++entries;
                // Yielding while inside invites the other threads to run, so that a broken lock is
                // likely to show as an overlap.
                std::this_thread::yield();
                // The count must go down before the release; otherwise the next owner could enter,
                // still see 1 and report an overlap that never happened.
                inside.fetch_sub(1);
                mutex.Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(8 * 200, entries.load());
}

}  // namespace
