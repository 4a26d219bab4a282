#pragma once
// Owners for what the host receives across IUploadStream: an interface
// pointer (released with the owner) and a BSTR (freed with the owner).

#include <string>
#include <utility>

#include "ComRuntime/Com.h"

namespace Tools {

template <typename T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* pointer) : pointer_(pointer) {}
    ~ComRef() { Reset(); }
    ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            pointer_ = std::exchange(other.pointer_, nullptr);
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For out parameters: releases what is held and hands out the slot.
    T** Receive() {
        Reset();
        return &pointer_;
    }
    void Reset() {
        if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
    }

private:
    T* pointer_ = nullptr;
};

class OwnedBstr {
public:
    OwnedBstr() = default;
    explicit OwnedBstr(BSTR value) : value_(value) {}
    ~OwnedBstr() { Reset(); }
    OwnedBstr(OwnedBstr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    OwnedBstr& operator=(OwnedBstr&& other) noexcept {
        if (this != &other) {
            Reset();
            value_ = std::exchange(other.value_, nullptr);
        }
        return *this;
    }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;

    // A new BSTR holding the UTF-8 text widened to UTF-16.
    static OwnedBstr FromUtf8(const std::string& text);

    BSTR get() const { return value_; }
    // Hands the string to the caller, who frees it.
    BSTR Release() { return std::exchange(value_, nullptr); }
    BSTR* Receive() {
        Reset();
        return &value_;
    }
    void Reset() {
        if (value_ != nullptr) SysFreeString(std::exchange(value_, nullptr));
    }
    // The text narrowed to UTF-8 (the ANSI code page of the Linux build).
    std::string ToUtf8() const;

private:
    BSTR value_ = nullptr;
};

}  // namespace Tools
