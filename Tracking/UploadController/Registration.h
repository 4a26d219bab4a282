#pragma once
// What registration writes under HKEY_CLASSES_ROOT, and how it is applied and
// taken back. The table below is the registration script of the Controller
// class, ZODezazo.rgs, as rows: every key, default value and named value that DllRegisterServer
// writes, in the order it writes them, and nothing else. Unregistering runs
// the same table backwards.
//
// Register mode, row by row: a "ForceRemove" key is first deleted with
// everything below it; the key is created or opened; its default value and
// its named value are written. When a write fails, the whole table is run in
// unregister mode and the failure returned.
//
// Unregister mode, children before parents: named values are deleted (one
// already gone is no error), then the key, unless it is marked "NoRemove" or
// still has a subkey (one that the table does not name stays, and so does its
// key). A key that does not exist is passed over.
//
// After the table, the type library is registered (or unregistered) with the
// identity below, which the interface definition ZODezazo.idl states as well.

#include <cstddef>
#include <cstdint>

#include "ComRuntime/Com.h"
#include "ComRuntime/TypeLibrary.h"

namespace Tracking {

enum class KeyMarker {
    None,
    NoRemove,     // never deleted by unregistration
    ForceRemove,  // deleted with its whole subtree before registration writes it
};

struct ScriptKey {
    int parent;                // row of the enclosing key; -1 right below HKEY_CLASSES_ROOT
    const char* name;          // one key name, no "\"
    KeyMarker marker;
    const char* defaultValue;  // REG_SZ; null when the script gives none
    const char* valueName;     // one named REG_SZ value, or null
    const char* value;
};

inline constexpr char kControllerClsidText[] = "{DCB2B478-EFF6-48F6-B718-13E98876854E}";
inline constexpr char kTypeLibraryLibidText[] = "{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}";
inline constexpr char kControllerDescription[] = "Controller Class";

// The rows of ZODezazo.rgs, made from the script by the build
// (cmake/RegistrationTable.cmake): the script that the DLL carries as its
// resource and this table are one text.
inline constexpr ScriptKey kRegistrationScript[] = {
#include "UploadController/RegistrationScript.inc"
};
inline constexpr std::size_t kRegistrationScriptRows = sizeof(kRegistrationScript) / sizeof(kRegistrationScript[0]);

// The type library ZODEZAZOLib.
inline constexpr GUID LIBID_ZODEZAZOLib = {0x89AA2F2A, 0x1739, 0x47B2, {0x8D, 0x65, 0xBE, 0xC7, 0xBD, 0xAB, 0x19, 0x52}};
inline constexpr ComRuntime::TypeLibraryIdentity kTypeLibrary = {
    LIBID_ZODEZAZOLib, 1, 0, 0x0409, 0, "ZODezazo 1.0 Type Library",
};

// The room of the system's module path buffer; a path that fills it is
// refused before the registry is touched.
inline constexpr std::size_t kModulePathRoom = 260;
inline constexpr HRESULT kInsufficientBufferResult = static_cast<HRESULT>(0x8007007A);

// The full path of this library into out (kModulePathRoom bytes): S_OK,
// 0x8007007A when the path is 260 characters or more, E_FAIL when there is
// none.
HRESULT GetModulePathForRegistration(char* out);

// Applies the table in one mode with %MODULE% standing for modulePath.
HRESULT ApplyRegistrationScript(bool registering, const char* modulePath);

// The object map entry's registry update: the table, for this library.
HRESULT UpdateControllerRegistry(bool registering);

// DllRegisterServer and DllUnregisterServer: the object map's updates, then
// the type library.
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace Tracking
