#pragma once
// The outer object of the aggregation tests: its own reference count, the
// inner object's interfaces handed out as its own (IUnknown is always the
// outer object's), and a count of every call that reached it.

#include "ComRuntime/Com.h"

namespace TestSupport {

class OuterObject final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        ++queries;
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (inner != nullptr) return inner->QueryInterface(iid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        ++addRefs;
        return ++count;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        ++releases;
        return --count;
    }

    IUnknown* inner = nullptr;  // the aggregated object's non-delegating IUnknown
    ULONG count = 1;            // the aggregating party's own reference
    int queries = 0;
    int addRefs = 0;
    int releases = 0;
};

}  // namespace TestSupport
