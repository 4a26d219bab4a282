#pragma once
// A named system mutex shared by every process and user of the machine.
//
// Semantics (the same on every platform): one name is one lock machine-wide;
// ownership belongs to a thread, and the owning thread may acquire it again
// (each acquisition needs its own Release), also through another handle of the
// same name; other threads and processes wait. When the owner dies while
// holding it, the next waiter obtains it. The handle is closed with the object.

#include <cstdint>

namespace Platform {

enum class WaitResult {
    Obtained,   // the caller now owns the mutex (once more)
    Abandoned,  // the caller owns it; the previous owner died while holding it
    Timeout,    // not obtained within the wait
    Failed,     // the wait itself failed
};

class NamedMutex {
public:
    NamedMutex() = default;
    // Creates or opens the mutex of that name (not initially owned).
    // IsValid() tells whether that worked.
    explicit NamedMutex(const char* name);
    ~NamedMutex();
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool IsValid() const { return state_ != nullptr; }
    WaitResult Wait(uint32_t timeoutMilliseconds);
    void Release();

    struct State;  // defined by the platform file

private:
    State* state_ = nullptr;
};

}  // namespace Platform
