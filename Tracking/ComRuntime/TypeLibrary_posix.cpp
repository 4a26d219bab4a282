// Type library registration on Linux: the keys that RegisterTypeLib writes,
// from the identity the module states.

#include "ComRuntime/TypeLibrary.h"

#include <cstdio>
#include <string>

#include "ComRuntime/GuidText.h"
#include "ComRuntime/Registry.h"

namespace ComRuntime {

namespace {

// Registering and unregistering both use these names; if they differed, keys would be left behind.
constexpr const char* kFlagsKey = "FLAGS";
constexpr const char* kHelpDirKey = "HELPDIR";
constexpr const char* kPlatformKey = "win32";

// Two hexadecimal numbers of at most 16 digits and a dot make 33 characters, so 64 are enough. A
// format with one number leaves b unused, which printf allows.
std::string Format(const char* format, unsigned long a, unsigned long b = 0) {
    char text[64];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

std::string LibraryKey(const TypeLibraryIdentity& identity) { return "TypeLib\\" + GuidText(identity.libid); }

std::string VersionName(const TypeLibraryIdentity& identity) {
    // Version 1.10 becomes "1.a".
    return Format("%lx.%lx", identity.majorVersion, identity.minorVersion);
}

// Locale 1033 becomes "409", without leading zeros.
std::string LocaleName(const TypeLibraryIdentity& identity) { return Format("%lx", identity.locale); }

// Creates HKEY_CLASSES_ROOT\path and sets its unnamed value to text.
bool WriteDefault(const std::string& path, const std::string& text) {
    HKEY key = nullptr;
    // Creates missing parents as well, so writing the win32 key also makes the locale's key above
    // it.
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The size counts the terminator, so an empty text is stored as one zero byte.
    LONG result = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// The number of subkeys of HKEY_CLASSES_ROOT\path; false when it cannot be
// read (a key that is gone has none).
bool CountSubkeys(const std::string& path, DWORD& count, bool& exists) {
    count = 0;
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    exists = result == ERROR_SUCCESS;
    // A missing key is a good answer, with count 0 and exists false; other errors are failures.
    if (result == ERROR_FILE_NOT_FOUND) return true;
    if (result != ERROR_SUCCESS) return false;
    result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// Deletes HKEY_CLASSES_ROOT\path unless it has subkeys; a key already gone
// is no error.
bool DeleteIfEmpty(const std::string& path) {
    DWORD count = 0;
    bool exists = false;
    if (!CountSubkeys(path, count, exists)) return false;
    // A key that still has subkeys serves another locale or version and is left in place, which
    // counts as success.
    if (!exists || count != 0) return true;
    LONG result = RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
    // Another process may act between the count and the delete: a key it removed is fine, while a
    // subkey it added makes the delete fail.
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

}  // namespace

HRESULT RegisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity& identity) {
    if (modulePath == nullptr || identity.helpString == nullptr) return E_INVALIDARG;
    try {
        const std::string version = LibraryKey(identity) + '\\' + VersionName(identity);
        // Stops at the first key that fails. Those already written stay, and registering again
        // overwrites them.
        bool written = WriteDefault(version, identity.helpString) &&
                       WriteDefault(version + '\\' + kFlagsKey, Format("%lu", identity.flags)) &&
                       WriteDefault(version + '\\' + kHelpDirKey, std::string()) &&
                       WriteDefault(version + '\\' + LocaleName(identity) + '\\' + kPlatformKey, modulePath);
        return written ? S_OK : TYPE_E_REGISTRYACCESS;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterModuleTypeLibrary(const char* modulePath, const TypeLibraryIdentity& identity) {
    try {
        const std::string library = LibraryKey(identity);
        const std::string version = library + '\\' + VersionName(identity);
        const std::string locale = version + '\\' + LocaleName(identity);

        HKEY key = nullptr;
        // Opened only to learn whether this version is registered at all.
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, version.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return TYPE_E_REGISTRYACCESS;
        RegCloseKey(key);

        // Deleted from the bottom up, because RegDeleteKeyA refuses a key with subkeys. A missing
        // win32 key is accepted, so an interrupted removal can be completed.
        LONG result = RegDeleteKeyA(HKEY_CLASSES_ROOT, (locale + '\\' + kPlatformKey).c_str());
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return TYPE_E_REGISTRYACCESS;
        if (!DeleteIfEmpty(locale)) return TYPE_E_REGISTRYACCESS;

        // The version's key goes when FLAGS and HELPDIR are all that is left.
        DWORD count = 0;
        bool exists = false;
        if (!CountSubkeys(version, count, exists)) return TYPE_E_REGISTRYACCESS;
        DWORD own = 0;
        for (const char* name : {kFlagsKey, kHelpDirKey}) {
            DWORD below = 0;
            bool present = false;
            if (!CountSubkeys(version + '\\' + name, below, present)) return TYPE_E_REGISTRYACCESS;
            // Counts only those present, so the comparison below also holds when one of the two is
            // missing.
            if (present) ++own;
        }
        // With FLAGS and HELPDIR left, 2 equals 2 and the version goes. With locale 407 still
        // there, 3 against 2 keeps it, and both keys stay for that locale.
        if (exists && count == own) {
            for (const char* name : {kFlagsKey, kHelpDirKey}) {
                result = RegDeleteKeyA(HKEY_CLASSES_ROOT, (version + '\\' + name).c_str());
                if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return TYPE_E_REGISTRYACCESS;
            }
            if (!DeleteIfEmpty(version)) return TYPE_E_REGISTRYACCESS;
        }
        // Stays while another version is registered below it.
        if (!DeleteIfEmpty(library)) return TYPE_E_REGISTRYACCESS;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace ComRuntime
