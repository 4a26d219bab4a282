#pragma once
// Little-endian fixed-width integers in files and chunks. Every field of the
// log, the frames and the key block goes through these; buffers are never cast
// to structs. On a little-endian machine the bytes are the value, copied as
// one load or store, which the compiler does not always make of the loop.

#include <bit>
#include <cstdint>
#include <cstring>

namespace Tracking {

inline void EncodeFixed16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void EncodeFixed32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, sizeof v);
    else
        for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void EncodeFixed64(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, sizeof v);
    else
        for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint16_t DecodeFixed16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t DecodeFixed32(const unsigned char* p) {
    uint32_t v = 0;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&v, p, sizeof v);
    else
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline uint64_t DecodeFixed64(const unsigned char* p) {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&v, p, sizeof v);
    else
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace Tracking
