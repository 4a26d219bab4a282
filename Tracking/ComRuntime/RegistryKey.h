#pragma once
// A move-only owner of an open registry key handle.

#include "ComRuntime/Registry.h"

namespace ComRuntime {

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { Close(); }
    RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryKey& operator=(RegistryKey&& other) noexcept {
        if (this != &other) {
            Close();
            key_ = other.key_;
            other.key_ = nullptr;
        }
        return *this;
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    LONG Open(HKEY parent, const char* name, REGSAM access) {
        Close();
        return RegOpenKeyExA(parent, name, 0, access, &key_);
    }
    LONG Create(HKEY parent, const char* name, REGSAM access) {
        Close();
        return RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr);
    }
    HKEY Get() const { return key_; }
    // For an out parameter: closes the key held and gives the slot.
    HKEY* Receive() {
        Close();
        return &key_;
    }
    void Close() {
        if (key_ != nullptr) RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_ = nullptr;
};

}  // namespace ComRuntime
