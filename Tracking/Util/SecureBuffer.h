#pragma once
// Memory for secrets: key material, decrypted file contents, the user's secret
// and initialisation vector. Every byte is overwritten before the memory goes
// back to the allocator, so a freed block never carries a secret. Nothing here
// depends on a cryptographic library, because not every build has one; the
// wipe itself is the system's (Platform/SecureMemory.h).

#include <cstddef>

namespace Tracking {

// Overwrites size bytes at data with zeros in a way the compiler may not drop
// as a dead store.
void SecureWipe(void* data, std::size_t size);

// A move-only, heap-held byte array that is wiped when released. Allocation
// never throws: a failed Allocate or Append leaves the buffer as it was and
// returns false.
class SecureBuffer {
public:
    SecureBuffer() = default;
    ~SecureBuffer() { Release(); }
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    // Replaces the content with size zero bytes (size 0 gives an empty buffer).
    bool Allocate(std::size_t size);
    // Appends size bytes and keeps a zero byte after the content, so the
    // buffer can serve as a terminated text (Text()). The old block is wiped
    // when it is replaced.
    bool Append(const void* bytes, std::size_t size);
    // Cuts the content to size bytes (no more than it has); the memory
    // stays, zero bytes where the cut content was.
    void Shrink(std::size_t size);
    // Wipes and frees the content.
    void Release();

    unsigned char* Data() { return data_; }
    const unsigned char* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // The content as a terminated text; "" when empty.
    const char* Text() const;

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes allocated, at least size_ + 1 once Append was used
};

// A fixed-size array on the stack that is wiped when it goes out of scope.
template <std::size_t N>
struct SecureArray {
    unsigned char bytes[N] = {};

    SecureArray() = default;
    ~SecureArray() { SecureWipe(bytes, N); }
    SecureArray(const SecureArray&) = delete;
    SecureArray& operator=(const SecureArray&) = delete;

    unsigned char* data() { return bytes; }
    const unsigned char* data() const { return bytes; }
    static constexpr std::size_t size() { return N; }
    unsigned char& operator[](std::size_t i) { return bytes[i]; }
    const unsigned char& operator[](std::size_t i) const { return bytes[i]; }
};

}  // namespace Tracking
