#pragma once
// The cookie: the text that names the bundles of the chunk in flight, their
// decimal numbers joined by "," in frame order, 0 (the key block) only first.
// It lives in fixed storage of 1024 bytes, so it holds at most 1023
// characters and therefore at most 512 numbers; nothing here allocates.

#include <charconv>
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Tracking {

class CCookie {
public:
    static constexpr std::size_t kCapacity = 1024;  // 1023 characters and the terminator
    static constexpr std::size_t kMaxNumbers = (kCapacity - 1 + 1) / 2;  // "n,n,...": 2 characters a number

    void Clear();
    bool Empty() const { return length_ == 0; }
    const char* Text() const { return text_; }
    std::size_t Length() const { return length_; }

    // Whether number still fits behind the numbers already there. Asked for
    // every bundle a chunk considers, so it is inline with Append.
    bool HasRoomFor(uint32_t number) const {
        return length_ + (length_ == 0 ? 0 : 1) + DecimalWidth(number) <= kCapacity - 1;
    }
    // How many numbers of number's width (or narrower) still fit, separators
    // included; at least 1 when number itself fits.
    std::size_t RoomFor(uint32_t number) const;
    // Appends number; false, leaving the cookie as it was, when it does not fit.
    bool Append(uint32_t number) {
        if (!HasRoomFor(number)) return false;
        if (length_ != 0) text_[length_++] = ',';
        // The room was checked for the separator and every digit.
        length_ = static_cast<std::size_t>(std::to_chars(text_ + length_, text_ + kCapacity - 1, number).ptr - text_);
        text_[length_] = '\0';
        return true;
    }

    // Exact byte comparison with text (null equals nothing).
    bool Equals(const char* text) const;

    // The numbers in order; an item that is not a decimal number counts as 0.
    // Returns how many were written (at most kMaxNumbers).
    std::size_t Parse(uint32_t (&numbers)[kMaxNumbers]) const;

    // How many numbers a cookie names that counts up from first one by one.
    static std::size_t NumbersCountingFrom(uint32_t first) {
        std::size_t room = kCapacity;  // every number with its comma, the last one's standing for the terminator
        std::size_t numbers = 0;
        uint64_t number = first == 0 ? 1 : first;
        while (number <= UINT32_MAX) {
            const std::size_t width = DecimalWidth(static_cast<uint32_t>(number)) + 1;
            // The numbers of this width, up to the next power of ten.
            uint64_t bandEnd = 10;
            while (bandEnd <= number) bandEnd *= 10;
            const uint64_t inBand = std::min<uint64_t>(bandEnd, uint64_t{UINT32_MAX} + 1) - number;
            const uint64_t fit = room / width;
            if (fit < inBand) return numbers + static_cast<std::size_t>(fit);
            numbers += static_cast<std::size_t>(inBand);
            room -= static_cast<std::size_t>(inBand) * width;
            number += inBand;
        }
        return numbers;
    }

private:
    // How many characters number takes in decimal, without writing them.
    static std::size_t DecimalWidth(uint32_t number) {
        std::size_t width = 1;
        for (uint64_t bound = 10; width < 10 && number >= bound; bound *= 10) ++width;
        return width;
    }

    char text_[kCapacity] = {};
    std::size_t length_ = 0;
};

}  // namespace Tracking
