// Conversions between the current ANSI code page (CP_ACP) and UTF-16 through
// the system's own converters. Without MB_ERR_INVALID_CHARS they never fail on
// content: bytes the code page does not define become U+FFFD, characters it
// cannot show become its default character.

#include "Platform/TextConversion.h"

#include <climits>
#include <cstring>

namespace Platform {

namespace {

// The converters count in int.
bool FitsInt(uint64_t n) { return n <= static_cast<uint64_t>(INT_MAX); }

// Bytes that the first length characters of text narrow to; false for null
// text with a length, or a length the converter cannot take.
bool NarrowedLength(const OLECHAR* text, uint32_t length, int& bytes) {
    bytes = 0;
    if (length == 0) return true;
    if (!text || !FitsInt(length)) return false;
    bytes = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    return bytes > 0;
}

}  // namespace

bool AnsiToWide(const char* text, std::size_t length, OLECHAR* out, uint32_t capacity, uint32_t& units) {
    units = 0;
    if (length == 0) return true;
    if (!text || !FitsInt(length)) return false;
    const int counted = ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    if (counted <= 0) return false;
    units = static_cast<uint32_t>(counted);
    if (!out) return true;
    if (capacity < units || !FitsInt(capacity)) return false;
    return ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out, counted) == counted;
}

bool BstrToAnsi(const OLECHAR* text, uint32_t length, std::string& out) {
    out.clear();
    int bytes = 0;
    if (!NarrowedLength(text, length, bytes)) return false;
    if (bytes == 0) return true;
    try {
        out.resize(static_cast<std::size_t>(bytes));
    } catch (...) {
        out.clear();
        return false;
    }
    if (::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr) !=
        bytes) {
        out.clear();
        return false;
    }
    return true;
}

bool BstrToAnsi(const OLECHAR* text, uint32_t length, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    int bytes = 0;
    if (!NarrowedLength(text, length, bytes) || static_cast<std::size_t>(bytes) >= capacity) return false;
    if (bytes == 0) return true;
    if (::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), out, bytes, nullptr, nullptr) != bytes) {
        out[0] = '\0';
        return false;
    }
    out[bytes] = '\0';
    return true;
}

ExactNarrowing BstrToAnsiExact(const OLECHAR* text, uint32_t length, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return ExactNarrowing::DoesNotFit;
    out[0] = '\0';
    if (length == 0) return ExactNarrowing::Converted;
    if (!text || !FitsInt(length)) return ExactNarrowing::DoesNotFit;
    // A UTF-8 code page has every character and refuses only lone surrogates,
    // and it takes no default-character report; any other code page reports
    // each character it had to replace, no look-alike allowed.
    const bool utf8 = ::GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL replaced = FALSE;
    BOOL* replacedReport = utf8 ? nullptr : &replaced;
    const int n = static_cast<int>(length);
    const int bytes = ::WideCharToMultiByte(CP_ACP, flags, text, n, nullptr, 0, nullptr, replacedReport);
    if (bytes <= 0 || replaced) return ExactNarrowing::NotRepresentable;
    if (static_cast<std::size_t>(bytes) >= capacity) return ExactNarrowing::DoesNotFit;
    if (::WideCharToMultiByte(CP_ACP, flags, text, n, out, bytes, nullptr, replacedReport) != bytes || replaced) {
        out[0] = '\0';
        return ExactNarrowing::NotRepresentable;
    }
    out[bytes] = '\0';
    return ExactNarrowing::Converted;
}

}  // namespace Platform
