#pragma once
// A BSTR made from the component's ANSI text (Platform/TextConversion.h
// widens it) with the BSTR allocator at hand: inline, so that a host that
// takes SysAllocStringLen from the component's shared library uses it too.

#include <cstring>

#include "ComRuntime/Com.h"
#include "Platform/TextConversion.h"

namespace ComRuntime {

// A new BSTR holding text widened; the caller frees it with SysFreeString.
// Null for null text or when memory runs out; "" gives an empty BSTR.
inline BSTR AnsiToBstr(const char* text) {
    if (!text) return nullptr;
    const std::size_t length = std::strlen(text);
    uint32_t units = 0;
    if (!Platform::AnsiToWide(text, length, nullptr, 0, units)) return nullptr;
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (!result) return nullptr;
    if (!Platform::AnsiToWide(text, length, result, units, units)) {
        SysFreeString(result);
        return nullptr;
    }
    return result;
}

}  // namespace ComRuntime
