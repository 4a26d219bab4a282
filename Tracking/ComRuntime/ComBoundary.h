#pragma once
// The shield at the COM boundary: no C++ exception crosses an interface
// method or an exported entry point, since the caller may be written in C or
// built by another compiler, where an exception that leaves a COM call ends
// the process. Every such method runs its body through CallShielded.

#include <new>

#include "ComRuntime/Com.h"

namespace ComRuntime {

// Runs body (a callable giving an HRESULT). An exception out of it becomes
// E_OUTOFMEMORY for std::bad_alloc and E_FAIL for anything else; before
// either is returned, resetOutputs puts the method's out parameters into
// their failure state (it must not throw). What the body owned is given back
// by its owners as the exception leaves it.
template <class Body, class ResetOutputs>
HRESULT CallShielded(Body&& body, ResetOutputs&& resetOutputs) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        resetOutputs();
        return E_OUTOFMEMORY;
    } catch (...) {
        resetOutputs();
        return E_FAIL;
    }
}

// The same for a method without out parameters.
template <class Body>
HRESULT CallShielded(Body&& body) noexcept {
    return CallShielded(static_cast<Body&&>(body), [] {});
}

}  // namespace ComRuntime
