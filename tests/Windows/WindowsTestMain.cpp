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
//   --emit-debug-output TEXT
//       sends TEXT to the debugger output once and exits 0.
//
// A helper exits 2 when it could not take the mutex, 3 on bad arguments.

#include <gtest/gtest.h>
#include <windows.h>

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

int HoldMutex(const char* name, const char* ready, const char* release) {
    Platform::NamedMutex mutex(name);
    if (mutex.Wait(kHelperWait) != Platform::WaitResult::Obtained) return 2;
    if (SignalEvent(ready) != 0) return 3;
    WindowsTest::UniqueHandle releaseEvent(::OpenEventA(SYNCHRONIZE, FALSE, release));
    if (!releaseEvent) return 3;
    ::WaitForSingleObject(releaseEvent.get(), kHelperWait);
    mutex.Release();
    return 0;
}

int AbandonMutex(const char* name, const char* ready, const char* go) {
    Platform::NamedMutex mutex(name);
    if (mutex.Wait(kHelperWait) != Platform::WaitResult::Obtained) return 2;
    if (SignalEvent(ready) != 0) return 3;
    WindowsTest::UniqueHandle goEvent(::OpenEventA(SYNCHRONIZE, FALSE, go));
    if (!goEvent) return 3;
    ::WaitForSingleObject(goEvent.get(), kHelperWait);
    // Ends the process without releasing: the system marks the mutex
    // abandoned and hands it to the next waiter.
    ::ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        const std::string mode = argv[1];
        if (mode == "--hold-mutex") return argc == 5 ? HoldMutex(argv[2], argv[3], argv[4]) : 3;
        if (mode == "--abandon-mutex") return argc == 5 ? AbandonMutex(argv[2], argv[3], argv[4]) : 3;
        if (mode == "--emit-debug-output") {
            if (argc != 3) return 3;
            Platform::DebugOutput(argv[2]);
            return 0;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
