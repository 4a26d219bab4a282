#pragma once
// A BSTR made from the component's ANSI text (Platform/TextConversion.h
// widens it).

#include "ComRuntime/Com.h"

namespace ComRuntime {

// A new BSTR holding text widened; the caller frees it with SysFreeString.
// Null for null text or when memory runs out; "" gives an empty BSTR.
BSTR AnsiToBstr(const char* text);

}  // namespace ComRuntime
