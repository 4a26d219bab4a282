// The named mutex on Windows: a kernel mutex object. The system gives the
// machine-wide names (under "Global\"), ownership by a thread with recursion,
// and abandonment when the owner dies.
//
// One rule of the layer the system does not give: closing a handle gives back
// the acquisitions made through it. A kernel mutex stays owned by its thread
// when a handle is closed, so a log store destroyed while holding the lock
// would block the application's writer until the host's thread ends. Each
// handle therefore counts its own holds, and the handles of one name in this
// process are known to each other, because the owner may release through any
// of them.

#include "Platform/NamedMutex.h"

#include <windows.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace Platform {

struct NamedMutex::State {
    HANDLE handle = nullptr;
    std::string name;
    uint32_t holds = 0;  // acquisitions through this handle not yet given back; guarded by the table
};

namespace {

struct HandleTable {
    std::mutex m;
    std::unordered_multimap<std::string, NamedMutex::State*> handles;
};

// Never destroyed: a handle may outlive the static destructors of the module.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

// The guarded file does not take part: on Windows the name is the mutex.
NamedMutex::NamedMutex(const char* name, const char* /*guardedFilePath*/) {
    // An empty name would make an unnamed mutex that no other handle can
    // meet: like a null one, it is refused.
    if (!name || !name[0]) return;
    State* state = new (std::nothrow) State;
    if (!state) return;
    try {
        state->name = name;
    } catch (...) {
        delete state;
        return;
    }
    // Not initially owned: ownership is taken only through Wait, so that
    // every acquisition is counted the same way.
    state->handle = ::CreateMutexA(nullptr, FALSE, name);
    if (!state->handle) {
        delete state;
        return;
    }
    HandleTable& table = Table();
    try {
        std::lock_guard<std::mutex> guard(table.m);
        table.handles.emplace(state->name, state);
    } catch (...) {
        ::CloseHandle(state->handle);
        delete state;
        return;
    }
    state_ = state;
}

NamedMutex::~NamedMutex() {
    if (!state_) return;
    HandleTable& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.m);
        // Only the owning thread can give the holds back; on any other
        // thread the system refuses and the first refusal ends the loop.
        while (state_->holds > 0 && ::ReleaseMutex(state_->handle)) --state_->holds;
        auto range = table.handles.equal_range(state_->name);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == state_) {
                table.handles.erase(it);
                break;
            }
        }
    }
    ::CloseHandle(state_->handle);
    delete state_;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        NamedMutex old(std::move(*this));
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

WaitResult NamedMutex::WaitOnSystem(State* state, uint32_t timeoutMilliseconds) {
    if (!state) return WaitResult::Failed;
    WaitResult result;
    switch (::WaitForSingleObject(state->handle, timeoutMilliseconds)) {
    case WAIT_OBJECT_0:
        result = WaitResult::Obtained;
        break;
    case WAIT_ABANDONED:
        result = WaitResult::Abandoned;
        break;
    case WAIT_TIMEOUT:
        return WaitResult::Timeout;
    default:
        return WaitResult::Failed;
    }
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.m);
    if (result == WaitResult::Abandoned) {
        // The previous owner is gone; holds that its handles here still
        // count are no longer anyone's.
        auto range = table.handles.equal_range(state->name);
        for (auto it = range.first; it != range.second; ++it) it->second->holds = 0;
    }
    ++state->holds;
    return result;
}

void NamedMutex::ReleaseOnSystem(State* state) {
    if (!state) return;
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.m);
    // Without ownership the system refuses and nothing changes; the caller's
    // own depth count is what reports such a mistake.
    if (!::ReleaseMutex(state->handle)) return;
    if (state->holds > 0) {
        --state->holds;
        return;
    }
    // Released through a handle that holds nothing: the hold came through
    // another handle of the name.
    auto range = table.handles.equal_range(state->name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->holds > 0) {
            --it->second->holds;
            return;
        }
    }
}

}  // namespace Platform
