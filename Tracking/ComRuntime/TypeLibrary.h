#pragma once
// Registration of a module's type library.
//
// Windows: the library is loaded from the module file (its "TYPELIB" 1
// resource, else the ".tlb" beside it) and handed to RegisterTypeLib and
// UnRegisterTypeLib. Linux: the shared library carries no type library; its
// identity is the one given, and the registry receives what RegisterTypeLib
// writes for a library without a help file:
//   TypeLib\{libid}\<major>.<minor>                 (default) help string
//   TypeLib\{libid}\<major>.<minor>\FLAGS           (default) flags, decimal
//   TypeLib\{libid}\<major>.<minor>\HELPDIR         (default) ""
//   TypeLib\{libid}\<major>.<minor>\<lcid>\win32    (default) the module path
// (version and locale in lower-case hexadecimal, as the system writes them).
// Unregistering removes the locale's key, then the version's key when no
// other locale is left below it, then TypeLib\{libid} when it is empty.

#include <cstdint>

#include "ComRuntime/Com.h"

#ifndef _WIN32
// The type library's keys could not be read or written.
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801C);
#endif

namespace ComRuntime {

struct TypeLibraryIdentity {
    GUID libid;
    uint16_t majorVersion;
    uint16_t minorVersion;
    uint32_t locale;
    uint16_t flags;
    const char* helpString;
};

// S_OK, or TYPE_E_REGISTRYACCESS when a key cannot be written.
HRESULT RegisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity& identity);
// S_OK, or TYPE_E_REGISTRYACCESS when the version's key is not there or a
// key cannot be removed.
HRESULT UnregisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity& identity);

}  // namespace ComRuntime
