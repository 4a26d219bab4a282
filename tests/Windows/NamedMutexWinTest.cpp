// The named mutex on Windows: one lock per name across processes, recursion
// for the owning thread, a clean timeout for everyone else, and the
// abandonment that follows an owner's death.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ChildProcess.h"
#include "Platform/NamedMutex.h"

using Platform::NamedMutex;
using Platform::WaitResult;
using WindowsTest::ChildProcess;
using WindowsTest::CreateNamedEvent;
using WindowsTest::UniqueName;

namespace {

// The guarded file's path plays no part in a Windows named mutex.
NamedMutex OpenMutex(const std::string& name) { return NamedMutex(name.c_str(), nullptr); }

constexpr uint32_t kLockWait = 2000;     // the log store's wait
constexpr uint32_t kHandshake = 30000;   // generous: a Wine process start is slow

// The result of a wait on another thread, where this thread's ownership does
// not count.
WaitResult WaitOnOtherThread(const std::string& name, uint32_t timeout) {
    WaitResult result = WaitResult::Failed;
    std::thread other([&] {
        NamedMutex mutex = OpenMutex(name);
        result = mutex.Wait(timeout);
        if (result == WaitResult::Obtained || result == WaitResult::Abandoned) mutex.Release();
    });
    other.join();
    return result;
}

// The form the log store gives its names: global namespace, the log's path
// with its backslashes turned into "*".
std::string LogStyleName() { return "Global\\" + UniqueName("ZodTest_Mutex_C:*Data*components*ek*events_v1.log_"); }

}  // namespace

TEST(NamedMutexWin, SecondProcessTimesOutAfterTwoSecondsWhileTheFirstHolds) {
    const std::string name = LogStyleName();
    const std::string ready = UniqueName("ZodTest_Ready_");
    const std::string release = UniqueName("ZodTest_Release_");
    auto readyEvent = CreateNamedEvent(ready);
    auto releaseEvent = CreateNamedEvent(release);
    ASSERT_TRUE(readyEvent && releaseEvent);

    ChildProcess holder({"--hold-mutex", name, ready, release});
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(readyEvent.get(), kHandshake));

    NamedMutex mutex = OpenMutex(name);
    ASSERT_TRUE(mutex.IsValid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitResult::Timeout, mutex.Wait(kLockWait));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));

    ::SetEvent(releaseEvent.get());
    EXPECT_EQ(0, holder.Wait(kHandshake));
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(kLockWait));
    mutex.Release();
}

TEST(NamedMutexWin, OwnerThatDiesHoldingTheMutexLeavesItAbandonedToTheNextWaiter) {
    const std::string name = LogStyleName();
    const std::string ready = UniqueName("ZodTest_Ready_");
    const std::string go = UniqueName("ZodTest_Go_");
    auto readyEvent = CreateNamedEvent(ready);
    auto goEvent = CreateNamedEvent(go);
    ASSERT_TRUE(readyEvent && goEvent);

    ChildProcess owner({"--abandon-mutex", name, ready, go});
    ASSERT_TRUE(owner.Started());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(readyEvent.get(), kHandshake));
    // This handle keeps the mutex alive past its owner's end; only then may
    // the owner go.
    NamedMutex mutex = OpenMutex(name);
    ASSERT_TRUE(mutex.IsValid());
    ::SetEvent(goEvent.get());
    ASSERT_EQ(0, owner.Wait(kHandshake));

    EXPECT_EQ(WaitResult::Abandoned, mutex.Wait(kLockWait));
    mutex.Release();
    // Abandonment is reported once; afterwards the mutex is an ordinary one.
    EXPECT_EQ(WaitResult::Obtained, mutex.Wait(kLockWait));
    mutex.Release();
}

TEST(NamedMutexWin, OwningThreadMayAcquireAgainAlsoThroughAnotherHandle) {
    const std::string name = LogStyleName();
    NamedMutex first = OpenMutex(name);
    NamedMutex second = OpenMutex(name);
    ASSERT_TRUE(first.IsValid() && second.IsValid());

    EXPECT_EQ(WaitResult::Obtained, first.Wait(0));
    EXPECT_EQ(WaitResult::Obtained, first.Wait(0));
    EXPECT_EQ(WaitResult::Obtained, second.Wait(0));
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 100));

    // Each acquisition needs its own release: after two of three the mutex
    // is still held.
    first.Release();
    first.Release();
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 100));
    second.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 100));
}

TEST(NamedMutexWin, NamesThatDifferOnlyInCaseAreDifferentMutexes) {
    const std::string upper = "Global\\" + UniqueName("ZodTest_CASE_C:*DATA*EVENTS.LOG_");
    std::string lower = upper;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    lower.replace(0, 7, "Global\\");

    NamedMutex held = OpenMutex(upper);
    ASSERT_EQ(WaitResult::Obtained, held.Wait(0));
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(lower, 0));
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(upper, 0));
    held.Release();
}

TEST(NamedMutexWin, MutexThatCannotBeCreatedIsInvalidAndNeverObtained) {
    // A namespace that does not exist: the system refuses the name.
    NamedMutex refused = OpenMutex("NoSuchNamespace\\ZodTest");
    EXPECT_FALSE(refused.IsValid());
    EXPECT_EQ(WaitResult::Failed, refused.Wait(0));
    refused.Release();  // harmless

    NamedMutex none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(WaitResult::Failed, none.Wait(0));
}

TEST(NamedMutexWin, MovedMutexKeepsItsOwnershipAndLeavesTheSourceEmpty) {
    const std::string name = LogStyleName();
    NamedMutex source = OpenMutex(name);
    ASSERT_EQ(WaitResult::Obtained, source.Wait(0));

    NamedMutex target(std::move(source));
    EXPECT_FALSE(source.IsValid());
    EXPECT_TRUE(target.IsValid());
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 0));

    NamedMutex assigned;
    assigned = std::move(target);
    EXPECT_FALSE(target.IsValid());
    assigned.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0));
}

TEST(NamedMutexWin, ClosingAHandleGivesBackItsHoldsAlthoughTheSystemWouldKeepThem) {
    const std::string name = LogStyleName();
    {
        NamedMutex closing = OpenMutex(name);
        ASSERT_EQ(WaitResult::Obtained, closing.Wait(0));
        ASSERT_EQ(WaitResult::Obtained, closing.Wait(0));
    }
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0));
}

TEST(NamedMutexWin, HoldsOfAThreadThatDiedAreNotGivenBackByItsHandle) {
    const std::string name = LogStyleName();
    NamedMutex mutex = OpenMutex(name);
    // The thread takes the mutex through the shared handle and ends holding it.
    std::thread([&] { ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0)); }).join();

    NamedMutex successor = OpenMutex(name);
    ASSERT_EQ(WaitResult::Abandoned, successor.Wait(0));
    // Closing the dead thread's handle must not take the successor's hold.
    mutex = NamedMutex();
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 0));
    successor.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0));
}

// The application's writer at its busiest, in another process: it holds the
// mutex 5 ms, releases it and takes it again at once, for 4 s. Each of the
// component's 50 waits of 2 s, spread over that time, obtains the mutex.
TEST(NamedMutexWin, BusyWriterCannotStarveTheComponentsWaits) {
    const std::string name = LogStyleName();
    const std::string ready = UniqueName("ZodTest_Ready_");
    auto readyEvent = CreateNamedEvent(ready);
    ASSERT_TRUE(readyEvent);

    ChildProcess writer({"--busy-writer", name, ready, "4000"});
    ASSERT_TRUE(writer.Started());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(readyEvent.get(), kHandshake));

    NamedMutex mutex = OpenMutex(name);
    ASSERT_TRUE(mutex.IsValid());
    int obtained = 0;
    for (int i = 0; i < 50; ++i) {
        if (mutex.Wait(kLockWait) == WaitResult::Obtained) {
            ++obtained;
            mutex.Release();
        }
        ::Sleep(60);
    }
    EXPECT_EQ(50, obtained) << "waits of 2 s that the busy writer starved";
    EXPECT_EQ(0, writer.Wait(kHandshake)) << "the writer's own waits failed, or it did not end";
}
