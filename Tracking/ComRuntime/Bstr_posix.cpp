// BSTRs: [32-bit byte length][UTF-16 text][NUL], the string pointing at the
// text. malloc and free, nothing else, so that any copy of this code can free
// what another made.

#include <cstdlib>
#include <cstring>
#include <string>

#include "ComRuntime/ComTypes_posix.h"

namespace {

constexpr std::size_t kPrefixBytes = sizeof(uint32_t);
// The byte length must fit the prefix; beyond 2^31 the string is refused, as
// a 32-bit system would refuse to allocate it.
constexpr uint64_t kMaxBstrBytes = 0x7FFFFFF0u;

unsigned char* BlockOf(BSTR text) { return reinterpret_cast<unsigned char*>(text) - kPrefixBytes; }

uint32_t ByteLength(BSTR text) {
    uint32_t bytes;
    std::memcpy(&bytes, BlockOf(text), sizeof bytes);
    return bytes;
}

BSTR AllocateBstr(const OLECHAR* text, uint64_t length) {
    const uint64_t bytes = length * sizeof(OLECHAR);
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefixBytes + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    BSTR result = reinterpret_cast<BSTR>(block + kPrefixBytes);
    if (text)
        std::memcpy(result, text, bytes);
    else
        std::memset(result, 0, bytes);
    result[length] = u'\0';
    return result;
}

}  // namespace

ZODEZAZO_API BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return AllocateBstr(text, std::char_traits<OLECHAR>::length(text));
}

ZODEZAZO_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length) { return AllocateBstr(text, length); }

ZODEZAZO_API void SysFreeString(BSTR text) {
    if (text) std::free(BlockOf(text));
}

ZODEZAZO_API UINT SysStringLen(BSTR text) { return text ? ByteLength(text) / sizeof(OLECHAR) : 0; }

ZODEZAZO_API UINT SysStringByteLen(BSTR text) { return text ? ByteLength(text) : 0; }
