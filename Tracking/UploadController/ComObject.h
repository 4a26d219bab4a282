#pragma once
// Object wrappers: they give a class whose IUnknown is left abstract (such as
// CController) its reference count and its identity. The class supplies
// InterfaceFor(iid), the pointer for each interface it answers without a
// reference added, and the wrappers build QueryInterface on it, so which
// interfaces an object answers is decided by the class alone.
//
// How the module shell makes Controller objects:
//   - No outer unknown: CComObjectStandalone<CController, ModuleLock>::
//     CreateInstance(iid, out). One plain 32-bit reference count, not atomic:
//     the object lives in the apartment that created it.
//   - With an outer unknown (the class object has already refused every IID
//     but IUnknown with CLASS_E_NOAGGREGATION): CComObjectAggregated<
//     CController, ModuleLock>::CreateInstance(outer, out). The caller gets the
//     inner, non-delegating IUnknown with its own count; IUploadStream obtained
//     through it forwards QueryInterface, AddRef and Release to the outer
//     object.
// ModuleLock is the module's lock count: Lock() and Unlock() as static
// functions. Each object holds one lock from its construction to its
// destruction, and the final Release raises the count once more around the
// destruction, so that the count cannot reach 0 while the members are still
// being taken apart. NoModuleLock counts nothing, for tests and tools.

#include <new>

#include "ComRuntime/Com.h"

namespace Tracking {

struct NoModuleLock {
    static void Lock() {}
    static void Unlock() {}
};

template <class T, class ModuleLock = NoModuleLock>
class CComObjectStandalone final : public T {
public:
    CComObjectStandalone() { ModuleLock::Lock(); }
    ~CComObjectStandalone() { ModuleLock::Unlock(); }
    CComObjectStandalone(const CComObjectStandalone&) = delete;
    CComObjectStandalone& operator=(const CComObjectStandalone&) = delete;

    // A new object with one reference, as the interface iid; on failure
    // nothing is left behind and *object is null.
    static HRESULT CreateInstance(REFIID iid, void** object) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        auto* created = new (std::nothrow) CComObjectStandalone();
        if (created == nullptr) return E_OUTOFMEMORY;
        created->AddRef();
        HRESULT hr = created->QueryInterface(iid, object);
        created->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        void* found = this->InterfaceFor(iid);
        *object = found;
        if (found == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG count = --refCount_;
        if (count == 0) {
            ModuleLock::Lock();
            delete this;
            ModuleLock::Unlock();
        }
        return count;
    }

private:
    ULONG refCount_ = 0;
};

template <class T, class ModuleLock = NoModuleLock>
class CComObjectAggregated final : public IUnknown {
public:
    explicit CComObjectAggregated(IUnknown* outer) : contained_(outer) { ModuleLock::Lock(); }
    ~CComObjectAggregated() { ModuleLock::Unlock(); }
    CComObjectAggregated(const CComObjectAggregated&) = delete;
    CComObjectAggregated& operator=(const CComObjectAggregated&) = delete;

    // A new object bound to outer; *inner receives its non-delegating
    // IUnknown with one reference. E_POINTER without an outer object.
    static HRESULT CreateInstance(IUnknown* outer, IUnknown** inner) {
        if (inner == nullptr) return E_POINTER;
        *inner = nullptr;
        if (outer == nullptr) return E_POINTER;
        auto* created = new (std::nothrow) CComObjectAggregated(outer);
        if (created == nullptr) return E_OUTOFMEMORY;
        created->AddRef();
        *inner = created;
        return S_OK;
    }

    // The non-delegating IUnknown: the object's identity inside its outer
    // object. Every other interface comes from the contained class and
    // counts its reference on the outer object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        void* found = contained_.InterfaceFor(iid);
        *object = found;
        if (found == nullptr) return E_NOINTERFACE;
        contained_.AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG count = --refCount_;
        if (count == 0) {
            ModuleLock::Lock();
            delete this;
            ModuleLock::Unlock();
        }
        return count;
    }

private:
    // The class inside an outer object: its IUnknown is the outer one's.
    class Contained final : public T {
    public:
        explicit Contained(IUnknown* outer) : outer_(outer) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
            return outer_->QueryInterface(iid, object);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

    private:
        IUnknown* outer_;  // not counted: the outer object owns this one
    };

    ULONG refCount_ = 0;
    Contained contained_;
};

}  // namespace Tracking
