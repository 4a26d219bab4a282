#pragma once
// Move-only owners of what the COM layer hands out: a BSTR, a global memory
// block, a lock on such a block, an interface reference. Each gives its
// resource back when it goes; release() hands it on to a new owner (the host,
// an out parameter) instead.

#include "ComRuntime/Com.h"
#include "Platform/UniqueResource.h"

namespace ComRuntime {

struct BstrTraits {
    using Type = BSTR;
    static BSTR Invalid() { return nullptr; }
    static bool IsValid(BSTR text) { return text != nullptr; }
    static bool Close(BSTR text) {
        SysFreeString(text);
        return true;
    }
};
// Its length is SysStringLen(get()); Receive() gives the slot for an out
// parameter.
using UniqueBstr = Platform::UniqueResource<BstrTraits>;

struct HGlobalTraits {
    using Type = HGLOBAL;
    static HGLOBAL Invalid() { return nullptr; }
    static bool IsValid(HGLOBAL memory) { return memory != nullptr; }
    // GlobalFree gives null back when it freed the block.
    static bool Close(HGLOBAL memory) { return GlobalFree(memory) == nullptr; }
};
using UniqueHGlobal = Platform::UniqueResource<HGlobalTraits>;

// GlobalLock for the life of the object. data() is null when the lock failed
// (also for a movable block of 0 bytes).
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL memory) : memory_(memory), data_(memory ? GlobalLock(memory) : nullptr) {}
    ~GlobalLockGuard() { Unlock(); }
    GlobalLockGuard(GlobalLockGuard&& other) noexcept : memory_(other.memory_), data_(other.data_) {
        other.memory_ = nullptr;
        other.data_ = nullptr;
    }
    GlobalLockGuard& operator=(GlobalLockGuard&&) = delete;
    GlobalLockGuard(const GlobalLockGuard&) = delete;
    GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;

    void* data() const { return data_; }
    // Unlocks early (before the block is resized, say).
    void Unlock() {
        if (data_) GlobalUnlock(memory_);
        data_ = nullptr;
        memory_ = nullptr;
    }

private:
    HGLOBAL memory_;
    void* data_;
};

template <typename Interface>
struct InterfaceTraits {
    using Type = Interface*;
    static Interface* Invalid() { return nullptr; }
    static bool IsValid(Interface* pointer) { return pointer != nullptr; }
    static bool Close(Interface* pointer) {
        pointer->Release();
        return true;
    }
};

// One counted reference to an interface: taken over from a caller that
// already counted it, released with the object. Receive() gives the slot for
// an out parameter.
template <typename Interface>
class ComPtr : public Platform::UniqueResource<InterfaceTraits<Interface>> {
public:
    using Platform::UniqueResource<InterfaceTraits<Interface>>::UniqueResource;
    Interface* operator->() const { return this->get(); }
};

}  // namespace ComRuntime
