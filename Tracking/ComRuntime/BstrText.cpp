/*
 * Widens ANSI text in a temporary string, then copies it into a BSTR the caller frees.
 */
#include "ComRuntime/BstrText.h"

#include <cstring>
#include <string>

#include "Platform/TextConversion.h"

namespace ComRuntime {

BSTR AnsiToBstr(const char* text) {
    if (!text) return nullptr;
    std::basic_string<OLECHAR> wide;
    if (!Platform::AnsiToWide(text, std::strlen(text), wide)) return nullptr;
    // Zero length still allocates, so null here means failure.
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace ComRuntime
