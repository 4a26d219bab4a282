/*
 * Converts a GUID to its 38-character braced text and back. Both ParseGuidText overloads forward
 * to one template, which collects the digit pairs as sixteen bytes in reading order and then
 * builds the fields from them by shifting, so the result does not depend on the machine's byte
 * order.
 */
#include "ComRuntime/GuidText.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ComRuntime {

namespace {

int HexValue(unsigned value) {
    if (value >= '0' && value <= '9') return static_cast<int>(value - '0');
    if (value >= 'A' && value <= 'F') return static_cast<int>(value - 'A' + 10);
    if (value >= 'a' && value <= 'f') return static_cast<int>(value - 'a' + 10);
    return -1;
}

template <class Char>
bool Parse(const Char* text, std::size_t length, GUID& guid) {
    // The length is tested before the braces, so index 37 is read only when the caller promises 38
    // characters. No terminator is needed.
    if (text == nullptr || length != kGuidTextLength || text[0] != '{' || text[37] != '}') return false;
    unsigned char bytes[16];
    std::size_t at = 1;
    for (int i = 0; i < 16; ++i) {
        // Dashes are due after 4, 6, 8 and 10 bytes: bytes 0 to 3 use characters 1 to 8, which
        // leaves at on 9.
        if (at == 9 || at == 14 || at == 19 || at == 24) {
            if (text[at] != '-') return false;
            ++at;
        }
        int high = HexValue(static_cast<unsigned>(text[at]));
        int low = HexValue(static_cast<unsigned>(text[at + 1]));
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
        at += 2;
    }
    if (at != 37) return false;
    // The first write to guid comes after every check. "{12345678-..." gives bytes 12 34 56 78 and
    // Data1 0x12345678.
    guid.Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                 (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

}  // namespace

std::string GuidText(const GUID& guid) {
    char text[kGuidTextLength + 1];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool ParseGuidText(const char* text, std::size_t length, GUID& guid) { return Parse(text, length, guid); }
bool ParseGuidText(const OLECHAR* text, std::size_t length, GUID& guid) { return Parse(text, length, guid); }

}  // namespace ComRuntime
