#pragma once
// The system registry, as far as the module shell and its hosts use it:
// HKEY_CLASSES_ROOT and the ANSI key and value operations under their Windows
// names and signatures, so that registration code is written once.
//
// On Windows these are advapi32's own. On Linux they are ours, exported from
// the shared library with C linkage, on a small file-backed hive:
//
// Storage. The folder named by ZODEZAZO_REGISTRY (default
// $XDG_DATA_HOME/zodezazo/registry, else ~/.local/share/zodezazo/registry),
// looked up afresh at every operation, holds
//   "hive"       the whole of HKEY_CLASSES_ROOT as one text file,
//   "hive.lock"  the lock file that writers take with flock(LOCK_EX),
//   "hive.tmp"   the next version of the hive while a writer writes it.
// One file for the whole hive, rather than one folder per key, because
// registration changes many keys and a reader must never see a key without
// its parent, and because a key name then never becomes a file name: "..",
// "/" and any other byte are just characters of a name (Windows allows "/" in
// key names) and cannot reach outside the folder.
//
// Format of "hive" (UTF-8, LF line ends), first line "ZODezazo registry 1":
//   next-id <n>                       the identity the next new key receives
//   key <id> "<path>"                 a key; path components joined by "\",
//                                     parents always before their children
//   value "<name>" <type> "<bytes>"   a value of the key above it; "" is the
//                                     unnamed (default) value
// Inside quotes every byte outside 0x20..0x7E, and '"' and '%', is written as
// %XX. Values keep their type and their bytes exactly as written (a REG_SZ
// keeps the terminator only if the caller passed it).
//
// Concurrency. Every change takes the lock file, reads the hive, changes it in
// memory, writes "hive.tmp", flushes it and renames it over "hive": a reader,
// who takes no lock, sees the hive before or after a change and never in
// between, and two writers in different processes queue on the lock instead
// of losing each other's change. A change that cannot be written leaves the
// previous hive in place. Threads of one process are serialised as well.
//
// Names. Key and value names compare without regard to ASCII case and keep
// the case in which they were first written. A key name component is 1 to 255
// bytes and contains no "\"; a path is at most 512 components deep. Key
// handles name their key by its identity: once the key is deleted, a handle
// to it gives ERROR_KEY_DELETED, even when a key of the same name is made
// again.

#include "ComRuntime/Com.h"

#ifdef _WIN32

#include <windows.h>

#else

#include <cstdint>

#include "Platform/Export.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef OLECHAR* LPWSTR;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// The predefined root. Like Windows, a constant that is no real pointer,
// sign-extended to the width of a pointer.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000000))))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Access rights. Values need KEY_QUERY_VALUE to be read and KEY_SET_VALUE to
// be written or deleted; the other rights are accepted and not checked.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyExA: options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The system error codes that these functions return.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_READ_FAULT = 30;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_DISK_FULL = 112;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_KEY_DELETED = 1018;

// Opens subKey below key, making it and every missing key on the way.
// disposition (optional) tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// Taking a key that can be written needs a registry folder that can be
// written: ERROR_ACCESS_DENIED otherwise.
ZODEZAZO_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                  REGSAM desired, const LPSECURITY_ATTRIBUTES security, PHKEY result,
                                  LPDWORD disposition);
// Opens an existing key; null or "" opens key itself again.
ZODEZAZO_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Writes a value (null or "" names the unnamed one): type and bytes as given.
ZODEZAZO_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                 DWORD size);
// Reads a value. size: capacity on entry, the value's size on return; a
// buffer too small gives ERROR_MORE_DATA with the size needed; a null data
// pointer asks for the size alone.
ZODEZAZO_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                   LPDWORD size);
ZODEZAZO_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes subKey; a key that still has subkeys gives ERROR_ACCESS_DENIED.
ZODEZAZO_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// The index-th subkey in the order of case-insensitive names. nameLength:
// capacity in characters with the terminator on entry, the name's length
// without it on return. ERROR_NO_MORE_ITEMS past the last one.
ZODEZAZO_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                                LPSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime);
// The index-th value, in the order in which the values were first written.
ZODEZAZO_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Counts and longest lengths of a key's subkeys and values; every output is
// optional. Keys carry no class, no security descriptor and no time here.
ZODEZAZO_API LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                   LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                   LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptorSize, FILETIME* lastWriteTime);
ZODEZAZO_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                   LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                   LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptorSize, FILETIME* lastWriteTime);
ZODEZAZO_API LONG RegCloseKey(HKEY key);


#endif
