#pragma once
// What the component asks of the operating system's version.

#include <cstdint>

namespace Platform {

inline constexpr uint32_t kPlatformWin32Nt = 2;  // VER_PLATFORM_WIN32_NT

struct OsVersion {
    uint32_t platformId = 0;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
};

// GetVersionExA's answer, zeroed when the query fails. Linux reports itself as
// an NT-family system (platform 2, major 6): its named objects are
// machine-global, like those in Windows' "Global\" namespace.
OsVersion GetOsVersion();

}  // namespace Platform
