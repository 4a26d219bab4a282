#pragma once
// A GUID as text, the one form in which the registry, StringFromGUID2 and
// the component's own messages write it: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// upper-case hexadecimal digits, Data1 to Data3 as numbers and Data4 byte by
// byte.

#include <cstddef>
#include <string>

#include "ComRuntime/Com.h"

namespace ComRuntime {

inline constexpr std::size_t kGuidTextLength = 38;  // braces included, terminator excluded

std::string GuidText(const GUID& guid);

// Parses exactly that form, hexadecimal digits of either case, from length
// characters of text; false, with guid unchanged, for anything else.
bool ParseGuidText(const char* text, std::size_t length, GUID& guid);
bool ParseGuidText(const OLECHAR* text, std::size_t length, GUID& guid);

}  // namespace ComRuntime
