// ScopedEnv and DebugCapture on Windows.
//
// ScopedEnv changes the C runtime's environment with _putenv_s, which also
// changes the process environment that GetEnvironmentVariableA,
// ExpandEnvironmentStringsA and child processes see. Windows cannot hold a
// variable with an empty value: setting "" removes it.
//
// DebugCapture takes the debugger output where a debugger takes it.
// OutputDebugStringA raises the exception DBG_PRINTEXCEPTION_C with the
// message's length (terminator included) and address before it offers the
// message to a monitor; a vectored exception handler sees it first, on the
// calling thread, before the system's own handler turns it into the monitor's
// copy. That keeps every capture inside its own process: the system-wide
// monitor buffer (the one DebugView reads) serves one reader per session, and
// the test programs run side by side.

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "TestSupport.h"

namespace TestSupport {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        oldValue_ = old;
    }
    ::_putenv_s(name, value.c_str());
}

ScopedEnv::~ScopedEnv() { ::_putenv_s(name_.c_str(), hadValue_ ? oldValue_.c_str() : ""); }

namespace {

// What one capture has received.
struct CapturedText {
    std::string text;
};

// The captures alive in this process, each receiving every message.
struct Captures {
    std::mutex lock;
    std::vector<CapturedText*> live;
    void* handler = nullptr;
};

Captures& AllCaptures() {
    static Captures captures;
    return captures;
}

LONG CALLBACK TakeDebugOutput(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const ULONG_PTR length = record->ExceptionInformation[0];
    const char* message = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    if (message != nullptr && length > 1) {
        Captures& captures = AllCaptures();
        std::lock_guard<std::mutex> guard(captures.lock);
        for (auto* capture : captures.live) capture->text.append(message, length - 1);
    }
    // The system's handler goes on to offer the message to a monitor.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

class DebugCapture::Impl : public CapturedText {};

DebugCapture::DebugCapture() : impl_(std::make_unique<Impl>()) {
    Captures& captures = AllCaptures();
    std::lock_guard<std::mutex> guard(captures.lock);
    // Installed with the first capture and kept: removing it while another
    // thread is inside it would be a race of its own.
    if (captures.handler == nullptr) captures.handler = ::AddVectoredExceptionHandler(1, &TakeDebugOutput);
    captures.live.push_back(impl_.get());
}

DebugCapture::~DebugCapture() {
    Captures& captures = AllCaptures();
    std::lock_guard<std::mutex> guard(captures.lock);
    std::erase(captures.live, static_cast<CapturedText*>(impl_.get()));
}

std::string DebugCapture::Text() const {
    std::lock_guard<std::mutex> guard(AllCaptures().lock);
    return impl_->text;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> guard(AllCaptures().lock);
    impl_->text.clear();
}

}  // namespace TestSupport
