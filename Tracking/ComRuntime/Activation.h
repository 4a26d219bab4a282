#pragma once
// In-process activation for hosts: from a ProgID or a CLSID to an object, the
// way COM does it for an in-process server.
//
// On Windows these are ole32's own. On Linux they are ours, exported from the
// shared library with C linkage, on the registry of Registry.h:
//   - CLSIDFromProgID reads HKEY_CLASSES_ROOT\<ProgID>\CLSID; a ProgID with a
//     CurVer key (a version-independent one) is first followed to the current
//     version's ProgID.
//   - CoGetClassObject reads the default value of
//     HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, loads that library with
//     dlopen (once per path; it stays loaded), and asks its DllGetClassObject.
//   - CoCreateInstance asks the class object's IClassFactory::CreateInstance.
//   - CoFreeUnusedLibraries unloads each library whose DllCanUnloadNow says
//     S_OK.
// No apartment is kept: CoInitialize is not needed and does not exist here.

#include "ComRuntime/Com.h"

#ifdef _WIN32

#include <objbase.h>

#else

#include "Platform/Export.h"

// Class contexts: only in-process servers are served.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | 0x10;

// The text is no CLSID and no registered ProgID.
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
// The registered library could not be loaded.
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
// The library loaded but has no DllGetClassObject.
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (or a registered ProgID) to a
// CLSID. A null text gives the all-zero CLSID. CO_E_CLASSSTRING otherwise,
// with *clsid zeroed.
ZODEZAZO_API HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid);
// The braced, upper-case text of guid into buffer; the characters written
// with the terminator (39), or 0 when capacity is smaller.
ZODEZAZO_API int StringFromGUID2(REFGUID guid, OLECHAR* buffer, int capacity);
// The CLSID registered for a ProgID; CO_E_CLASSSTRING when there is none.
ZODEZAZO_API HRESULT CLSIDFromProgID(const OLECHAR* progId, CLSID* clsid);
// The class object of clsid's in-process server. serverInfo must be null.
ZODEZAZO_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** object);
// A new object of clsid, as iid; outer aggregates it.
ZODEZAZO_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Unloads the libraries loaded by CoGetClassObject that allow it now.
ZODEZAZO_API void CoFreeUnusedLibraries(void);


#endif
