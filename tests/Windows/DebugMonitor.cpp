/*
 * Creates the shared buffer and its two events, then lets a background thread serve as the
 * listener. The thread signals that the buffer is free, waits for a writer, and copies out text
 * sent by this process. Messages waits on the same list under lock_ and returns a copy, so earlier
 * messages are returned again on later calls.
 */
#include "DebugMonitor.h"

#include <chrono>
#include <cstring>

#include "Util/ByteOrder.h"

namespace WindowsTest {

namespace {
constexpr DWORD kBufferSize = 4096;  // 4 bytes of process id, then at most 4091 bytes and a NUL
}

DebugMonitor::DebugMonitor() {
    mapping_ = UniqueHandle(
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, "DBWIN_BUFFER"));
    // An existing mapping is opened rather than refused, so a valid handle alone doesn't prove
    // ownership. The last error must be read before another API call changes it.
    if (!mapping_ || ::GetLastError() == ERROR_ALREADY_EXISTS) return;
    bufferReady_ = UniqueHandle(::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY"));
    dataReady_ = UniqueHandle(::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY"));
    stop_ = UniqueHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!bufferReady_ || !dataReady_ || !stop_) return;
    view_ = static_cast<const unsigned char*>(::MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, kBufferSize));
    if (!view_) return;
    ready_ = true;
    // Started last, because Run uses the view and the events without checking them.
    thread_ = std::thread([this] { Run(); });
}

DebugMonitor::~DebugMonitor() {
    if (thread_.joinable()) {
        ::SetEvent(stop_.get());
        // The thread reads view_, so it must have ended before the view is unmapped.
        thread_.join();
    }
    if (view_) ::UnmapViewOfFile(view_);
}

void DebugMonitor::Run() {
    const DWORD self = ::GetCurrentProcessId();
    HANDLE waits[2] = {dataReady_.get(), stop_.get()};
    for (;;) {
        ::SetEvent(bufferReady_.get());
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        const uint32_t pid = Tracking::DecodeFixed32(view_);
        const char* text = reinterpret_cast<const char*>(view_ + 4);
        const std::size_t length = strnlen(text, kBufferSize - 4);
        // Going round again signals bufferReady_, so a skipped message still frees the buffer for
        // the next writer.
        if (pid != self) continue;  // another program's output
        std::lock_guard<std::mutex> guard(lock_);
        messages_.emplace_back(text, length);
        arrived_.notify_all();
    }
}

std::vector<std::string> DebugMonitor::Messages(std::size_t count, uint32_t timeoutMilliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMilliseconds),
                      [&] { return messages_.size() >= count; });
    return messages_;
}

}  // namespace WindowsTest
