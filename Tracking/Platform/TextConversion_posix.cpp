#include "Platform/TextConversion.h"

#include <cstring>

namespace Platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[i], moving i past it. A malformed sequence
// gives one U+FFFD for its longest valid beginning (the "maximal subpart"
// rule), and the byte that broke it is decoded afresh.
char32_t DecodeUtf8(const unsigned char* text, std::size_t length, std::size_t& i) {
    const unsigned char lead = text[i++];
    if (lead < 0x80) return lead;
    int following;
    char32_t codePoint;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        following = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        following = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        following = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int k = 0; k < following; ++k) {
        if (i >= length) return kReplacement;
        const unsigned char next = text[i];
        if (next < low || next > high) return kReplacement;
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (next & 0x3F);
        ++i;
    }
    return codePoint;
}

// Decodes the UTF-16 code point at text[i], moving i past it; a surrogate
// without its partner gives U+FFFD.
char32_t DecodeUtf16(const OLECHAR* text, uint32_t length, uint32_t& i) {
    const char32_t unit = text[i++];
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && i < length && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        const char32_t low = text[i++];
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return kReplacement;
}

std::size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char* PutUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Bytes that text narrows to, or false for null text with a length.
bool NarrowedLength(const OLECHAR* text, uint32_t length, uint64_t& bytes) {
    bytes = 0;
    if (length == 0) return true;
    if (!text) return false;
    for (uint32_t i = 0; i < length;) bytes += Utf8Length(DecodeUtf16(text, length, i));
    return true;
}

void Narrow(const OLECHAR* text, uint32_t length, char* out) {
    for (uint32_t i = 0; i < length;) out = PutUtf8(DecodeUtf16(text, length, i), out);
}

// Text of ASCII alone (every cookie, most paths) converts unit for unit, in
// one pass. Copies the first length units of text to out while they are
// ASCII and returns how many were.
std::size_t CopyAscii(const OLECHAR* text, std::size_t length, char* out) {
    std::size_t i = 0;
    for (; i < length && text[i] < 0x80; ++i) out[i] = static_cast<char>(text[i]);
    return i;
}

}  // namespace

bool AnsiToWide(const char* text, std::size_t length, OLECHAR* out, uint32_t capacity, uint32_t& units) {
    units = 0;
    if (length == 0) return true;
    if (!text) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // ASCII alone (every cookie, most paths) widens unit for unit; eight
    // bytes at a time tell whether the text is ASCII.
    uint64_t highBits = 0;
    std::size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        highBits |= word;
    }
    for (; at < length; ++at) highBits |= bytes[at];
    if ((highBits & 0x8080808080808080u) == 0) {
        if (length > UINT32_MAX) return false;
        units = static_cast<uint32_t>(length);
        if (!out) return true;
        if (capacity < units) return false;
        for (std::size_t i = 0; i < length; ++i) out[i] = bytes[i];
        return true;
    }
    uint64_t count = 0;
    for (std::size_t i = 0; i < length;) count += DecodeUtf8(bytes, length, i) >= 0x10000 ? 2 : 1;
    if (count > UINT32_MAX) return false;
    units = static_cast<uint32_t>(count);
    if (!out) return true;
    if (capacity < units) return false;
    OLECHAR* put = out;
    for (std::size_t i = 0; i < length;) {
        const char32_t c = DecodeUtf8(bytes, length, i);
        if (c >= 0x10000) {
            *put++ = static_cast<OLECHAR>(0xD800 + ((c - 0x10000) >> 10));
            *put++ = static_cast<OLECHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *put++ = static_cast<OLECHAR>(c);
        }
    }
    return true;
}

bool BstrToAnsi(const OLECHAR* text, uint32_t length, std::string& out) {
    out.clear();
    uint64_t bytes = 0;
    if (!NarrowedLength(text, length, bytes)) return false;
    try {
        out.resize(static_cast<std::size_t>(bytes));
    } catch (...) {
        out.clear();
        return false;
    }
    Narrow(text, length, out.data());
    return true;
}

bool BstrToAnsi(const OLECHAR* text, uint32_t length, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    if (text && length < capacity && CopyAscii(text, length, out) == length) {
        out[length] = '\0';
        return true;
    }
    out[0] = '\0';
    uint64_t bytes = 0;
    if (!NarrowedLength(text, length, bytes) || bytes >= capacity) return false;
    Narrow(text, length, out);
    out[bytes] = '\0';
    return true;
}

ExactNarrowing BstrToAnsiExact(const OLECHAR* text, uint32_t length, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return ExactNarrowing::DoesNotFit;
    out[0] = '\0';
    if (length != 0 && !text) return ExactNarrowing::DoesNotFit;
    // UTF-8 has every code point; only a lone surrogate has no form in it.
    for (uint32_t i = 0; i < length;) {
        const uint32_t at = i;
        if (DecodeUtf16(text, length, i) == kReplacement && text[at] != kReplacement)
            return ExactNarrowing::NotRepresentable;
    }
    return BstrToAnsi(text, length, out, capacity) ? ExactNarrowing::Converted : ExactNarrowing::DoesNotFit;
}

}  // namespace Platform
