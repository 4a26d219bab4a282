#pragma once
// A second process for the tests that need one: this same test program,
// started with one of the helper modes of WindowsTestMain.cpp.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/UniqueHandle_win.h"

namespace WindowsTest {

using Platform::UniqueHandle;

// A named manual-reset event, for handshakes between the two processes.
UniqueHandle CreateNamedEvent(const std::string& name);

// A name no other test run uses at the same time.
std::string UniqueName(const char* prefix);

class ChildProcess {
public:
    // Starts this program with the given arguments (each quoted).
    explicit ChildProcess(const std::vector<std::string>& arguments);

    bool Started() const { return static_cast<bool>(process_); }
    // Waits for the end; the exit code, or a negative value when the process
    // did not end within the wait.
    int64_t Wait(uint32_t timeoutMilliseconds);

private:
    UniqueHandle process_;
    UniqueHandle thread_;
};

}  // namespace WindowsTest
