#pragma once
// The class object: the IClassFactory through which hosts make Controller
// objects. It lives in the module's cache for the life of the library, so its
// reference count works differently from an ordinary object's:
//   - the count changes by interlocked operations, since hosts may call it
//     from any thread;
//   - the module's own (cached) reference does not keep the library loaded:
//     the module's lock count rises when the count goes from 1 to 2 and falls
//     when it goes from 2 back to 1, so that any reference beyond the cached
//     one does.
// It answers IUnknown and IClassFactory.

#include <atomic>
#include <mutex>

#include "ComRuntime/Com.h"
#include "UploadController/Module.h"

namespace Tracking {

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(ObjectMapEntry::InstanceCreator createInstance) : createInstance_(createInstance) {}
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    // The object map's class-object creator: a new class object as iid.
    static HRESULT Create(ObjectMapEntry::InstanceCreator createInstance, REFIID iid, void** object);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IClassFactory
    // E_POINTER for a null out pointer, which is otherwise nulled first; an
    // outer unknown may ask only for IUnknown (CLASS_E_NOAGGREGATION).
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    // Non-zero adds one to the module's lock count, zero takes one away.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    ~CClassFactory() = default;

    std::atomic<ULONG> refCount_{0};
    // Keeps each change of the count and the matching change of the lock
    // count together, so that no thread sees a count of 2 without its lock.
    std::mutex countLock_;
    ObjectMapEntry::InstanceCreator createInstance_;
};

}  // namespace Tracking
