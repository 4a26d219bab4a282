#include "LogStore/Cookie.h"

#include <cstring>

namespace Tracking {

void CCookie::Clear() {
    text_[0] = '\0';
    length_ = 0;
}

std::size_t CCookie::RoomFor(uint32_t number) const {
    const std::size_t width = DecimalWidth(number);
    const std::size_t separator = length_ == 0 ? 0 : 1;
    const std::size_t left = kCapacity - 1 - length_;
    if (left < separator + width) return 0;
    return 1 + (left - separator - width) / (width + 1);
}

bool CCookie::Equals(const char* text) const { return text != nullptr && std::strcmp(text, text_) == 0; }

std::size_t CCookie::Parse(uint32_t (&numbers)[kMaxNumbers]) const {
    // One pass: an item's leading digits are its number, and an item that
    // starts with anything else, or whose digits exceed 32 bits, reads as 0.
    std::size_t count = 0;
    const char* item = text_;
    const char* const end = text_ + length_;
    while (count < kMaxNumbers) {
        const char* at = item;
        uint64_t value = 0;
        while (at != end && *at >= '0' && *at <= '9' && value <= UINT32_MAX) value = value * 10 + (*at++ - '0');
        const bool valid = at != item && value <= UINT32_MAX;
        numbers[count++] = valid ? static_cast<uint32_t>(value) : 0;
        while (at != end && *at != ',') ++at;
        if (at == end) break;
        item = at + 1;
    }
    return count;
}

}  // namespace Tracking
