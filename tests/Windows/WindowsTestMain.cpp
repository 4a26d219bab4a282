// The test program's entry point. Besides running the tests, it serves as the
// second process of the cross-process tests, in one of these helper modes:
//
//   --hold-mutex NAME READY RELEASE
//       takes the named mutex, sets event READY, waits for event RELEASE,
//       releases the mutex and exits 0;
//   --abandon-mutex NAME READY GO
//       takes the named mutex, sets event READY, waits for event GO (the
//       parent has its own handle by then, which keeps the mutex alive) and
//       exits while holding it;
//   --busy-writer NAME READY MILLISECONDS
//       for MILLISECONDS: takes the named mutex, holds it 5 ms, releases it
//       and takes it again at once, as the application's writer does at its
//       busiest; sets event READY after its first hold and exits 0 when every
//       one of its own waits obtained the mutex, 4 when one did not;
//   --emit-debug-output TEXT
//       sends TEXT to the debugger output once and exits 0.
//
// A helper exits 2 when it could not take the mutex, 3 on bad arguments.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ChildProcess.h"
#include "Platform/DebugOutput.h"
#include "Platform/NamedMutex.h"

namespace {

constexpr uint32_t kHelperWait = 30000;

int SignalEvent(const char* name) {
    WindowsTest::UniqueHandle event(::OpenEventA(EVENT_MODIFY_STATE, FALSE, name));
    if (!event) return 3;
    ::SetEvent(event.get());
    return 0;
}

// The guarded file's path plays no part in a Windows named mutex.
Platform::NamedMutex OpenMutex(const char* name) { return Platform::NamedMutex(name, nullptr); }

int HoldMutex(const char* name, const char* ready, const char* release) {
    Platform::NamedMutex mutex = OpenMutex(name);
    if (mutex.Wait(kHelperWait) != Platform::WaitResult::Obtained) return 2;
    if (SignalEvent(ready) != 0) return 3;
    WindowsTest::UniqueHandle releaseEvent(::OpenEventA(SYNCHRONIZE, FALSE, release));
    if (!releaseEvent) return 3;
    ::WaitForSingleObject(releaseEvent.get(), kHelperWait);
    mutex.Release();
    return 0;
}

int AbandonMutex(const char* name, const char* ready, const char* go) {
    Platform::NamedMutex mutex = OpenMutex(name);
    if (mutex.Wait(kHelperWait) != Platform::WaitResult::Obtained) return 2;
    if (SignalEvent(ready) != 0) return 3;
    WindowsTest::UniqueHandle goEvent(::OpenEventA(SYNCHRONIZE, FALSE, go));
    if (!goEvent) return 3;
    ::WaitForSingleObject(goEvent.get(), kHelperWait);
    // Ends the process without releasing: the system marks the mutex
    // abandoned and hands it to the next waiter.
    ::ExitProcess(0);
}

int BusyWriter(const char* name, const char* ready, const char* milliseconds) {
    Platform::NamedMutex mutex = OpenMutex(name);
    const DWORD duration = std::strtoul(milliseconds, nullptr, 10);
    const DWORD start = ::GetTickCount();
    bool signalled = false;
    while (::GetTickCount() - start < duration) {
        if (mutex.Wait(2000) != Platform::WaitResult::Obtained) return 4;
        ::Sleep(5);
        mutex.Release();
        if (!signalled) {
            if (SignalEvent(ready) != 0) return 3;
            signalled = true;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        const std::string mode = argv[1];
        if (mode == "--hold-mutex") return argc == 5 ? HoldMutex(argv[2], argv[3], argv[4]) : 3;
        if (mode == "--abandon-mutex") return argc == 5 ? AbandonMutex(argv[2], argv[3], argv[4]) : 3;
        if (mode == "--busy-writer") return argc == 5 ? BusyWriter(argv[2], argv[3], argv[4]) : 3;
        if (mode == "--emit-debug-output") {
            if (argc != 3) return 3;
            Platform::DebugOutput(argv[2]);
            return 0;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
