#pragma once
// Receives the debugger output of this process the way DebugView does: it
// offers the system-wide DBWIN buffer that OutputDebugStringA writes into
// when no debugger is attached. One monitor per machine session at a time.

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace WindowsTest {

class DebugMonitor {
public:
    DebugMonitor();
    ~DebugMonitor();
    DebugMonitor(const DebugMonitor&) = delete;
    DebugMonitor& operator=(const DebugMonitor&) = delete;

    // False when another monitor owns the buffer or the objects could not be made.
    bool Ready() const { return ready_; }
    // Waits until at least count messages of this process have arrived (or
    // the wait ends) and returns all of them, each byte for byte.
    std::vector<std::string> Messages(std::size_t count, uint32_t timeoutMilliseconds);

private:
    void Run();

    bool ready_ = false;
    UniqueHandle mapping_;
    UniqueHandle bufferReady_;
    UniqueHandle dataReady_;
    UniqueHandle stop_;
    const unsigned char* view_ = nullptr;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

}  // namespace WindowsTest
