/*
 * Keeps secret bytes in heap blocks that are wiped before they are freed. Growing, replacing,
 * moving into and destroying a buffer go through Release, which is the one place where a block is
 * given back. New blocks are obtained before the old one is touched, so a failed allocation
 * changes nothing.
 */
#include "Util/SecureBuffer.h"

#include <cstring>
#include <new>
#include <utility>

#include "Platform/SecureMemory.h"

namespace Tracking {

void SecureWipe(void* data, std::size_t size) {
    // The system's wipe: one pass at memset speed that the compiler must keep.
    Platform::SecureZero(data, size);
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    // Without this test a self-move would release the very content it is to keep.
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

bool SecureBuffer::Allocate(std::size_t size) {
    if (size == 0) {
        Release();
        return true;
    }
    unsigned char* fresh = new (std::nothrow) unsigned char[size];
    if (fresh == nullptr) return false;
    std::memset(fresh, 0, size);
    Release();
    data_ = fresh;
    size_ = size;
    capacity_ = size;
    return true;
}

bool SecureBuffer::Append(const void* bytes, std::size_t size) {
    // Keeps the sum below from wrapping around.
    if (size > static_cast<std::size_t>(-1) - size_ - 2) return false;
    const std::size_t needed = size_ + size + 1;  // content and its terminator
    if (needed > capacity_) {
        // Capacity doubles from at least 64, which keeps repeated appends cheap: 100 bytes into an
        // empty buffer need 101 and get 128. Near the top of the range it takes just what is
        // needed.
        std::size_t grown = capacity_ < 64 ? 64 : capacity_;
        while (grown < needed) grown = grown > static_cast<std::size_t>(-1) / 2 ? needed : grown * 2;
        unsigned char* fresh = new (std::nothrow) unsigned char[grown];
        if (fresh == nullptr) return false;
        std::memset(fresh, 0, grown);
        if (size_ != 0) std::memcpy(fresh, data_, size_);
        const std::size_t keptSize = size_;
        // Release sets size_ to zero, hence the saved copy. It also frees the old block before the
        // new bytes are copied, so bytes must not point into this buffer.
        Release();
        data_ = fresh;
        size_ = keptSize;
        capacity_ = grown;
    }
    if (size != 0) std::memcpy(data_ + size_, bytes, size);
    size_ += size;
    data_[size_] = 0;
    return true;
}

void SecureBuffer::Shrink(std::size_t size) {
    if (size >= size_) return;
    SecureWipe(data_ + size, size_ - size);
    size_ = size;
}

void SecureBuffer::Release() {
    if (data_ != nullptr) {
        // Wipes the whole capacity, not just the current size.
        SecureWipe(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

const char* SecureBuffer::Text() const {
    // Allocate() leaves no room for a terminator; only Append()ed content is text.
    if (data_ == nullptr || capacity_ <= size_) return "";
    return reinterpret_cast<const char*>(data_);
}

}  // namespace Tracking
