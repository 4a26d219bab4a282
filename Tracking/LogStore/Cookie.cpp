#include "LogStore/Cookie.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace Tracking {

namespace {

std::size_t DecimalDigits(uint32_t number, char (&digits)[16]) {
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof(digits), number).ptr - digits);
}

// How many characters number takes in decimal, without writing them: asked
// for every bundle a chunk considers, several times.
std::size_t DecimalWidth(uint32_t number) {
    std::size_t width = 1;
    for (uint32_t bound = 10; number >= bound && width < 10; bound *= 10) ++width;
    return width;
}

}  // namespace

void CCookie::Clear() {
    text_[0] = '\0';
    length_ = 0;
}

bool CCookie::HasRoomFor(uint32_t number) const { return RoomFor(number) != 0; }

std::size_t CCookie::RoomFor(uint32_t number) const {
    const std::size_t width = DecimalWidth(number);
    const std::size_t separator = length_ == 0 ? 0 : 1;
    const std::size_t left = kCapacity - 1 - length_;
    if (left < separator + width) return 0;
    return 1 + (left - separator - width) / (width + 1);
}

bool CCookie::Append(uint32_t number) {
    if (!HasRoomFor(number)) return false;
    char digits[16];
    const std::size_t width = DecimalDigits(number, digits);
    if (length_ != 0) text_[length_++] = ',';
    std::memcpy(text_ + length_, digits, width);
    length_ += width;
    text_[length_] = '\0';
    return true;
}

bool CCookie::Equals(const char* text) const { return text != nullptr && std::strcmp(text, text_) == 0; }

std::size_t CCookie::Parse(uint32_t (&numbers)[kMaxNumbers]) const {
    std::size_t count = 0;
    const char* item = text_;
    const char* const end = text_ + length_;
    while (item <= end && count < kMaxNumbers) {
        const char* comma = std::find(item, end, ',');
        uint32_t number = 0;
        if (std::from_chars(item, comma, number).ec != std::errc() ) number = 0;
        numbers[count++] = number;
        item = comma + 1;
    }
    return count;
}

}  // namespace Tracking
