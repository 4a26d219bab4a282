#pragma once
// Windows only: the owner of one kernel handle, closed with the object.
// INVALID_HANDLE_VALUE and null both mean "no handle", since the system's
// functions return one or the other on failure.

#include <windows.h>

#include "Platform/UniqueResource.h"

namespace Platform {

struct HandleTraits {
    using Type = HANDLE;
    static HANDLE Invalid() { return nullptr; }
    static bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static bool Close(HANDLE handle) { return ::CloseHandle(handle) != FALSE; }
};

using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace Platform
