// DecodeHex against a second, plainly written decoder of the same rules:
// byte pairs, the first character the high four bits, anything but a
// hexadecimal digit counting as 0, white space (space, tab, CR, LF) before,
// between and after pairs, a lone last digit dropped, at most capacity bytes.
// The first input byte chooses the capacity; the rest is the text, which ends
// at its first NUL. Bytes past the capacity must stay untouched.

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Settings/Settings.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

unsigned Digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

std::vector<unsigned char> Reference(const char* text, uint32_t capacity) {
    std::vector<unsigned char> out;
    std::size_t i = 0;
    const std::size_t n = std::strlen(text);
    while (i < n && IsSpace(text[i])) ++i;
    while (out.size() < capacity && i + 1 < n) {
        out.push_back(static_cast<unsigned char>((Digit(text[i]) << 4) | Digit(text[i + 1])));
        i += 2;
        while (i < n && IsSpace(text[i])) ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // 0 to 254 bytes, or (255) the key block's 2048.
    const uint32_t capacity = data[0] == 255 ? 2048u : data[0];
    std::vector<char> text(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
    text.push_back('\0');

    constexpr unsigned char kGuard = 0xA5;
    std::vector<unsigned char> out(capacity + 64, kGuard);
    const uint32_t count = Tracking::DecodeHex(out.data(), capacity, text.data());
    FUZZ_CHECK(count <= capacity);
    for (std::size_t i = capacity; i < out.size(); ++i) FUZZ_CHECK(out[i] == kGuard);

    const std::vector<unsigned char> expected = Reference(text.data(), capacity);
    FUZZ_CHECK(count == expected.size());
    FUZZ_CHECK(count == 0 || std::memcmp(out.data(), expected.data(), count) == 0);
    return 0;
}
