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

constexpr uint32_t kLockWait = 2000;     // the log store's wait
constexpr uint32_t kHandshake = 30000;   // generous: a Wine process start is slow

// The result of a wait on another thread, where this thread's ownership does
// not count.
WaitResult WaitOnOtherThread(const std::string& name, uint32_t timeout) {
    WaitResult result = WaitResult::Failed;
    std::thread other([&] {
        NamedMutex mutex(name.c_str());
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

    NamedMutex mutex(name.c_str());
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
    NamedMutex mutex(name.c_str());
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
    NamedMutex first(name.c_str());
    NamedMutex second(name.c_str());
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

    NamedMutex held(upper.c_str());
    ASSERT_EQ(WaitResult::Obtained, held.Wait(0));
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(lower, 0));
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(upper, 0));
    held.Release();
}

TEST(NamedMutexWin, MutexThatCannotBeCreatedIsInvalidAndNeverObtained) {
    // A namespace that does not exist: the system refuses the name.
    NamedMutex refused("NoSuchNamespace\\ZodTest");
    EXPECT_FALSE(refused.IsValid());
    EXPECT_EQ(WaitResult::Failed, refused.Wait(0));
    refused.Release();  // harmless

    NamedMutex none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(WaitResult::Failed, none.Wait(0));
}

TEST(NamedMutexWin, MovedMutexKeepsItsOwnershipAndLeavesTheSourceEmpty) {
    const std::string name = LogStyleName();
    NamedMutex source(name.c_str());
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
        NamedMutex closing(name.c_str());
        ASSERT_EQ(WaitResult::Obtained, closing.Wait(0));
        ASSERT_EQ(WaitResult::Obtained, closing.Wait(0));
    }
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0));
}

TEST(NamedMutexWin, HoldsOfAThreadThatDiedAreNotGivenBackByItsHandle) {
    const std::string name = LogStyleName();
    NamedMutex mutex(name.c_str());
    // The thread takes the mutex through the shared handle and ends holding it.
    std::thread([&] { ASSERT_EQ(WaitResult::Obtained, mutex.Wait(0)); }).join();

    NamedMutex successor(name.c_str());
    ASSERT_EQ(WaitResult::Abandoned, successor.Wait(0));
    // Closing the dead thread's handle must not take the successor's hold.
    mutex = NamedMutex();
    EXPECT_EQ(WaitResult::Timeout, WaitOnOtherThread(name, 0));
    successor.Release();
    EXPECT_EQ(WaitResult::Obtained, WaitOnOtherThread(name, 0));
}
