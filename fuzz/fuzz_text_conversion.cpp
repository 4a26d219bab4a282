// The conversions between the component's ANSI text (UTF-8 on Linux) and the
// UTF-16 of BSTRs, both ways, on arbitrary bytes: the input as UTF-8 text and
// as UTF-16 code units. Whatever comes out must be well-formed in its own
// encoding, must fit the buffer it was given, and well-formed input must come
// back unchanged from a round trip.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ComRuntime/Com.h"
#include "ComRuntime/BstrText.h"
#include "Platform/TextConversion.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t follow;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= follow; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((follow == 2 && cp < 0x800) || (follow == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += follow + 1;
    }
    return true;
}

bool IsWellFormedUtf16(const OLECHAR* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void FromAnsi(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* ansi = text.c_str();  // up to the first NUL
    const std::size_t length = std::strlen(ansi);
    BSTR wide = ComRuntime::AnsiToBstr(ansi);
    FUZZ_CHECK(wide != nullptr);
    const UINT units = SysStringLen(wide);
    FUZZ_CHECK(wide[units] == 0);
    FUZZ_CHECK(IsWellFormedUtf16(wide, units));
    for (UINT i = 0; i < units; ++i) FUZZ_CHECK(wide[i] != 0);

    std::string back;
    FUZZ_CHECK(Platform::BstrToAnsi(wide, units, back));
    FUZZ_CHECK(IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(back.data()), back.size()));
    if (IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(ansi), length)) FUZZ_CHECK(back == ansi);

    for (std::size_t capacity : {std::size_t{1}, std::size_t{7}, back.size(), back.size() + 1}) {
        std::vector<char> out(capacity + 8, 'Z');
        const bool fits = Platform::BstrToAnsi(wide, units, out.data(), capacity);
        if (capacity != 0) {
            FUZZ_CHECK(fits == (back.size() + 1 <= capacity));
            if (fits)
                FUZZ_CHECK(std::memcmp(out.data(), back.c_str(), back.size() + 1) == 0);
            else
                FUZZ_CHECK(out[0] == '\0');
        }
        for (std::size_t i = capacity; i < out.size(); ++i) FUZZ_CHECK(out[i] == 'Z');
    }
    SysFreeString(wide);
}

void FromWide(const uint8_t* data, size_t size) {
    const uint32_t units = static_cast<uint32_t>(size / 2);
    std::vector<OLECHAR> wide(units + 1, 0);
    for (uint32_t i = 0; i < units; ++i) wide[i] = static_cast<OLECHAR>(data[2 * i] | (data[2 * i + 1] << 8));

    std::string ansi;
    FUZZ_CHECK(Platform::BstrToAnsi(wide.data(), units, ansi));
    FUZZ_CHECK(IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(ansi.data()), ansi.size()));
    const bool hasNul = std::memchr(ansi.data(), 0, ansi.size()) != nullptr;
    if (IsWellFormedUtf16(wide.data(), units) && !hasNul) {
        BSTR again = ComRuntime::AnsiToBstr(ansi.c_str());
        FUZZ_CHECK(again != nullptr && SysStringLen(again) == units);
        FUZZ_CHECK(units == 0 || std::memcmp(again, wide.data(), units * sizeof(OLECHAR)) == 0);
        SysFreeString(again);
    }
    // Embedded NULs stay: n units in give n code points' worth out.
    if (!IsWellFormedUtf16(wide.data(), units)) FUZZ_CHECK(!ansi.empty());

    std::vector<char> small(40, 'Z');
    const bool fits = Platform::BstrToAnsi(wide.data(), units, small.data(), 32);
    FUZZ_CHECK(fits == (ansi.size() + 1 <= 32));
    if (!fits) FUZZ_CHECK(small[0] == '\0');
    for (std::size_t i = 32; i < small.size(); ++i) FUZZ_CHECK(small[i] == 'Z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FromAnsi(data, size);
    FromWide(data, size);
    return 0;
}
