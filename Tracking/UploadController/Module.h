#pragma once
// The COM module shell: one module object for the whole library, its lock
// count, its object map and the four entry points of an in-process server.
//
// The lock count says whether the library may be unloaded. It rises by one
// for each live Controller object (stand-alone or aggregated), for each
// LockServer(TRUE) until LockServer(FALSE), and for the class object while
// anybody but the module holds it; DllCanUnloadNow compares it with 0 and
// nothing else.
//
// The object map has one entry, for Controller. Its class object is made at
// the first DllGetClassObject for CLSID_Controller, under the module's lock
// with a second look at the cache, so that two threads never make two; the
// module keeps one reference to it until the library is unloaded, and every
// request hands out that same object.

#include <atomic>
#include <mutex>

#include "ComRuntime/Com.h"
#include "Platform/Export.h"

namespace Tracking {

// One creatable class: what the module knows about it and what it keeps.
struct ObjectMapEntry {
    using UpdateRegistryFunction = HRESULT (*)(bool registering);
    using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);
    using ClassObjectCreator = HRESULT (*)(InstanceCreator instanceCreator, REFIID iid, void** object);

    const CLSID* clsid;
    UpdateRegistryFunction updateRegistry;
    ClassObjectCreator createClassObject;
    InstanceCreator createInstance;
    // The module's own reference to the class object; null until the first
    // request.
    std::atomic<IUnknown*> cachedClassObject{nullptr};
    // An in-process server registers no class objects at run time.
    DWORD registrationCookie = 0;
};

class CModule {
public:
    CModule();
    // Releases the cached class object: the library is being unloaded.
    ~CModule();
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;

    LONG Lock() { return ++lockCount_; }
    LONG Unlock() { return --lockCount_; }
    LONG GetLockCount() const { return lockCount_.load(); }

    // DllGetClassObject's work: the cached class object of clsid as iid.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    // Applies each entry's registry update in one mode.
    HRESULT UpdateRegistry(bool registering);
    // Releases the cached class objects; called once the library is done.
    void Term();

private:
    std::atomic<LONG> lockCount_{0};
    std::mutex classObjectLock_;
};

// The module object of this library.
CModule& Module();

// The module's lock count as the object wrappers of ComObject.h take it.
struct ModuleLock {
    static void Lock() { Module().Lock(); }
    static void Unlock() { Module().Unlock(); }
};

}  // namespace Tracking

// The entry points of the in-process server, with C linkage.
ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllCanUnloadNow(void);
ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllRegisterServer(void);
ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllUnregisterServer(void);
