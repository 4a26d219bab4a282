#include "UploadController/Module.h"

#include <new>

#include "ComRuntime/ComBoundary.h"
#include "UploadController/ClassFactory.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"
#include "UploadController/Registration.h"
#include "UploadController/UploadStream.h"

namespace Tracking {

namespace {

using StandaloneController = CComObjectStandalone<CController, ModuleLock>;
using AggregatedController = CComObjectAggregated<CController, ModuleLock>;

// The instance creator of Controller: stand-alone without an outer unknown,
// aggregated with one. A new object that lacks the IID is destroyed again,
// which gives back its module lock.
HRESULT CreateController(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // A member that could not get its memory: the object was never complete,
    // so it took no lock.
    return ComRuntime::CallShielded(
        [&] {
            if (outer == nullptr) return StandaloneController::CreateInstance(iid, object);
            IUnknown* inner = nullptr;
            HRESULT hr = AggregatedController::CreateInstance(outer, &inner);
            if (FAILED(hr)) return hr;
            if (IsEqualGUID(iid, IID_IUnknown)) {
                *object = inner;
                return S_OK;
            }
            hr = inner->QueryInterface(iid, object);
            inner->Release();
            return hr;
        },
        [&] { *object = nullptr; });
}

// The object map: one creatable class.
ObjectMapEntry g_objectMap[] = {
    {&CLSID_Controller, &UpdateControllerRegistry, &CClassFactory::Create, &CreateController},
};

}  // namespace

CModule::CModule() = default;

CModule::~CModule() { Term(); }

HRESULT CModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (auto& entry : g_objectMap) {
        if (entry.createClassObject == nullptr || !IsEqualGUID(clsid, *entry.clsid)) continue;
        IUnknown* cached = entry.cachedClassObject.load(std::memory_order_acquire);
        if (cached == nullptr) {
            std::lock_guard<std::mutex> guard(classObjectLock_);
            cached = entry.cachedClassObject.load(std::memory_order_acquire);
            if (cached == nullptr) {
                HRESULT hr = entry.createClassObject(entry.createInstance, IID_IUnknown, reinterpret_cast<void**>(&cached));
                if (FAILED(hr)) return hr;
                entry.cachedClassObject.store(cached, std::memory_order_release);
            }
        }
        return cached->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CModule::UpdateRegistry(bool registering) {
    for (auto& entry : g_objectMap) {
        // Component categories: the entry has none, so there is nothing to
        // write or remove.
        HRESULT hr = entry.updateRegistry(registering);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

void CModule::Term() {
    for (auto& entry : g_objectMap) {
        IUnknown* cached = entry.cachedClassObject.exchange(nullptr, std::memory_order_acq_rel);
        if (cached != nullptr) cached->Release();
    }
}

CModule& Module() {
    // Made before any entry point can run and destroyed when the library is
    // unloaded, which releases the cached class object.
    static CModule module;
    return module;
}

namespace {
// Constructs the module at load, as the system's module object is.
[[maybe_unused]] CModule& g_moduleAtLoad = Module();
}  // namespace

}  // namespace Tracking

ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return ComRuntime::CallShielded([&] { return Tracking::Module().GetClassObject(clsid, iid, object); },
                                    [&] {
                                        if (object != nullptr) *object = nullptr;
                                    });
}

ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllCanUnloadNow(void) {
    return ComRuntime::CallShielded([] { return Tracking::Module().GetLockCount() == 0 ? S_OK : S_FALSE; });
}

ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllRegisterServer(void) {
    return ComRuntime::CallShielded([] { return Tracking::RegisterServer(); });
}

ZODEZAZO_API HRESULT STDMETHODCALLTYPE DllUnregisterServer(void) {
    return ComRuntime::CallShielded([] { return Tracking::UnregisterServer(); });
}
