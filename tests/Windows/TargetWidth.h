#pragma once
// What the x86 and the x64 build of the same tests see differently: the type
// library's system kind, and the key below a library version's locale under
// which the system registers it for that kind.

#include <windows.h>
#include <oleauto.h>

inline constexpr bool kBuiltFor64Bit = sizeof(void*) == 8;
inline constexpr SYSKIND kOwnSysKind = kBuiltFor64Bit ? SYS_WIN64 : SYS_WIN32;
inline constexpr const char* kOwnTypeLibraryPlatform = kBuiltFor64Bit ? "win64" : "win32";
