#pragma once
// The cookie: the text that names the bundles of the chunk in flight, their
// decimal numbers joined by "," in frame order, 0 (the key block) only first.
// It lives in fixed storage of 1024 bytes, so it holds at most 1023
// characters and therefore at most 512 numbers; nothing here allocates.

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

    // Whether number still fits behind the numbers already there.
    bool HasRoomFor(uint32_t number) const;
    // How many numbers of number's width (or narrower) still fit, separators
    // included; at least 1 when number itself fits.
    std::size_t RoomFor(uint32_t number) const;
    // Appends number; false, leaving the cookie as it was, when it does not fit.
    bool Append(uint32_t number);

    // Exact byte comparison with text (null equals nothing).
    bool Equals(const char* text) const;

    // The numbers in order; an item that is not a decimal number counts as 0.
    // Returns how many were written (at most kMaxNumbers).
    std::size_t Parse(uint32_t (&numbers)[kMaxNumbers]) const;

private:
    char text_[kCapacity] = {};
    std::size_t length_ = 0;
};

}  // namespace Tracking
