#pragma once
// Conversions between the ANSI text used inside the component and the UTF-16
// of BSTRs at its interface (a BSTR is made from the widened text by
// ComRuntime/BstrText.h). The ANSI code page is the system's: UTF-8 on
// Linux, the current code page (CP_ACP) on Windows. Input that the code page
// cannot represent, or that is malformed (bad UTF-8, truncated sequences,
// lone surrogates), becomes U+FFFD (or the code page's default character);
// nothing is ever read or written past the given lengths.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/WinTypes.h"

namespace Platform {

// The first length bytes of text widened: units receives how many UTF-16
// units they make, and with out they are written there (capacity units at
// most), as MultiByteToWideChar does. False when text is null while length
// is not 0, when the text makes more than 2^32 - 1 units, or when they do not
// fit capacity.
bool AnsiToWide(const char* text, std::size_t length, OLECHAR* out, uint32_t capacity, uint32_t& units);

// The first length characters of text (NULs included) narrowed into out.
// False, with out emptied, when text is null while length is not 0, or when
// memory runs out.
bool BstrToAnsi(const OLECHAR* text, uint32_t length, std::string& out);

// The same into a fixed buffer of capacity bytes, terminator included.
// False, with out holding an empty string, when it does not fit.
bool BstrToAnsi(const OLECHAR* text, uint32_t length, char* out, std::size_t capacity);

// What a conversion that must be exact gave.
enum class ExactNarrowing {
    Converted,         // out holds the text
    DoesNotFit,        // longer than the buffer (or null text with a length)
    NotRepresentable,  // a character without an exact form in the code page
};

// The first length characters of text narrowed into a fixed buffer of
// capacity bytes, terminator included, only when the code page has an exact
// form for every one of them: a character that the plain conversion would
// turn into the default character or a look-alike (which, in a path, names
// some other file) or a surrogate without its partner gives
// NotRepresentable. out holds an empty string unless Converted.
ExactNarrowing BstrToAnsiExact(const OLECHAR* text, uint32_t length, char* out, std::size_t capacity);

}  // namespace Platform
