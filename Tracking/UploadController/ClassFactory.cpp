/*
 * Makes the class object and passes instance requests to the creator function it was given. Create
 * hands it over with one reference, and further references move the module's lock count under
 * countLock_. LockServer moves that same count without touching the references.
 */
#include "UploadController/ClassFactory.h"

#include <new>

#include "ComRuntime/ComBoundary.h"

namespace Tracking {

HRESULT CClassFactory::Create(ObjectMapEntry::InstanceCreator createInstance, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    auto* factory = new (std::nothrow) CClassFactory(createInstance);
    if (factory == nullptr) return E_OUTOFMEMORY;
    // Held for the query, so that a refused IID destroys the new object.
    factory->AddRef();
    // A granted query takes the count from 1 to 2 and locks the module; the Release below returns
    // it to 1 and unlocks.
    HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() {
    std::lock_guard<std::mutex> guard(countLock_);
    ULONG count = ++refCount_;
    // Going from 2 to 3 adds no lock, so the single Unlock in Release balances this one.
    if (count == 2) Module().Lock();
    return count;
}

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    ULONG count;
    {
        std::lock_guard<std::mutex> guard(countLock_);
        count = --refCount_;
        if (count == 1) Module().Unlock();
    }
    // Deletion waits until the guard has let go, since the mutex is a member and must not be
    // destroyed while held.
    if (count == 0) delete this;
    return count;
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr && !IsEqualGUID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return ComRuntime::CallShielded([&] { return createInstance_(outer, iid, object); }, [&] { *object = nullptr; });
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    if (lock)
        Module().Lock();
    else
        Module().Unlock();
    return S_OK;
}

}  // namespace Tracking
