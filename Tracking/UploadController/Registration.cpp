/*
 * Writes the rows of the registration table below HKEY_CLASSES_ROOT, or takes them back, and
 * handles the type library as a separate last step. Registering walks the rows in table order and
 * reaches each key by its full path from the root. Unregistering starts at the top-level rows and
 * descends, opening each key relative to its open parent. Registry calls report Win32 codes, which
 * become HRESULTs on the way out, and the first failure ends the walk. The table itself is read
 * only; the registry holds the only state.
 */
#include "UploadController/Registration.h"

#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "ComRuntime/RegistryKey.h"
#include "UploadController/Module.h"

namespace Tracking {

namespace {

// Longest replacement name the script may use, terminator excluded.
constexpr std::size_t kMaxReplacementName = 31;
// Room for a key name read back while a subtree is deleted.
constexpr DWORD kKeyNameRoom = 256;
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;

// Error 5 (access denied) becomes 0x80070005, and ERROR_SUCCESS becomes S_OK.
HRESULT FromWin32(LONG error) { return HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }


// The value of a replacement name, matched without regard to case.
bool ReplacementValue(const std::string& name, const char* modulePath, std::string& value) {
    auto equal = [](const std::string& a, const char* b) {
        std::size_t i = 0;
        for (; i < a.size() && b[i] != '\0'; ++i) {
            char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
            char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
            if (x != y) return false;
        }
        // Both must end together, so that a mere prefix such as "Mod" does not match "Module".
        return i == a.size() && b[i] == '\0';
    };
    if (equal(name, "APPID")) {
        value.clear();
        return true;
    }
    // The registry receives the path unchanged: no script is parsed here, so
    // nothing needs the registrar's doubling of single quotes.
    if (equal(name, "Module") || equal(name, "Module_Raw")) {
        value = modulePath;
        return true;
    }
    return false;
}

// Replaces each %name% of text; "%%" stands for one percent sign.
HRESULT Expand(const char* text, const char* modulePath, std::string& out) {
    out.clear();
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '%') {
            out += *c;
            continue;
        }
        if (c[1] == '%') {
            out += '%';
            ++c;
            continue;
        }
        std::string name;
        const char* end = c + 1;
        while (*end != '\0' && *end != '%') name += *end++;
        // The name has run to the next percent sign or to the end of the text. The length is
        // tested first: 32 characters give E_FAIL even when the closing sign is there, while a
        // shorter name that is unknown or unclosed gives DISP_E_EXCEPTION.
        if (name.size() > kMaxReplacementName) return E_FAIL;
        std::string value;
        if (*end != '%' || !ReplacementValue(name, modulePath, value)) return DISP_E_EXCEPTION;
        out += value;
        // Stands on the closing percent sign; the loop's increment then steps past it, so it is
        // not taken for the start of another name. The inserted value is not scanned again, so a
        // percent sign in the module path stays as it is.
        c = end;
    }
    return S_OK;
}

// A null name sets the key's default value. The byte count includes the terminator, as REG_SZ data
// requires.
LONG SetString(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

// Climbs the parent rows and puts each name in front: row C below B below A gives "A\B\C". The
// climb ends only at a negative parent, so the table's parent links must not form a cycle.
std::string KeyPath(int row) {
    std::string path = kRegistrationScript[row].name;
    for (int up = kRegistrationScript[row].parent; up >= 0; up = kRegistrationScript[up].parent)
        path = std::string(kRegistrationScript[up].name) + '\\' + path;
    return path;
}

// Deletes parent\name with everything below it; a key that is not there is
// no error.
LONG DeleteTree(HKEY parent, const char* name) {
    ComRuntime::RegistryKey key;
    LONG result = key.Open(parent, name, kReadWrite);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    while (true) {
        char child[kKeyNameRoom];
        DWORD length = kKeyNameRoom;
        // Index 0 is asked for each time, because deleting a child moves the remaining ones down;
        // a rising index would skip every second key. The length is set anew for each call, since
        // the call overwrites it with the length of the name it found.
        result = RegEnumKeyExA(key.Get(), 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) return result;
        result = DeleteTree(key.Get(), child);
        if (result != ERROR_SUCCESS) return result;
    }
    // Drops this handle before the delete: a key deleted while a handle is open is only marked for
    // deletion, and creating it again would then fail.
    key = ComRuntime::RegistryKey();
    result = RegDeleteKeyA(parent, name);
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

// Writes one row. A ForceRemove row has to stand before its children in the table, because its
// deletion takes away whatever is already below it.
HRESULT RegisterRow(int row, const char* modulePath) {
    const ScriptKey& entry = kRegistrationScript[row];
    const std::string path = KeyPath(row);
    if (entry.marker == KeyMarker::ForceRemove) {
        LONG removed = DeleteTree(HKEY_CLASSES_ROOT, path.c_str());
        if (removed != ERROR_SUCCESS) return FromWin32(removed);
    }
    ComRuntime::RegistryKey key;
    LONG result = key.Create(HKEY_CLASSES_ROOT, path.c_str(), kReadWrite);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    std::string text;
    if (entry.defaultValue != nullptr) {
        HRESULT hr = Expand(entry.defaultValue, modulePath, text);
        if (FAILED(hr)) return hr;
        result = SetString(key.Get(), nullptr, text);
        if (result != ERROR_SUCCESS) return FromWin32(result);
    }
    if (entry.valueName != nullptr) {
        HRESULT hr = Expand(entry.value, modulePath, text);
        if (FAILED(hr)) return hr;
        result = SetString(key.Get(), entry.valueName, text);
        if (result != ERROR_SUCCESS) return FromWin32(result);
    }
    return S_OK;
}

// Takes back one key of the table below parent, its children first.
HRESULT UnregisterKey(HKEY parent, int row) {
    // The key is opened by its single name below parent, not by a full path. When it is missing,
    // nothing below it can exist either, so its child rows are passed over as well.
    const ScriptKey& entry = kRegistrationScript[row];
    ComRuntime::RegistryKey key;
    LONG result = key.Open(parent, entry.name, kReadWrite);
    if (result == ERROR_FILE_NOT_FOUND) return S_OK;
    if (result != ERROR_SUCCESS) return FromWin32(result);
    // Searches the whole table for rows that name this one as parent, so children need not follow
    // it directly. They go first because RegDeleteKeyA refuses a key that still has subkeys.
    for (std::size_t child = 0; child < kRegistrationScriptRows; ++child) {
        if (kRegistrationScript[child].parent != row) continue;
        HRESULT hr = UnregisterKey(key.Get(), static_cast<int>(child));
        if (FAILED(hr)) return hr;
    }
    if (entry.valueName != nullptr) {
        result = RegDeleteValueA(key.Get(), entry.valueName);
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return FromWin32(result);
    }
    // A NoRemove key stays, but its children and its named value have already been dealt with
    // above.
    if (entry.marker == KeyMarker::NoRemove) return S_OK;
    DWORD subkeys = 0;
    result = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) return FromWin32(result);
    // A subkey left here is either foreign to the table or was itself kept, so this key must stay
    // too; that counts as success.
    if (subkeys != 0) return S_OK;
    key = ComRuntime::RegistryKey();
    result = RegDeleteKeyA(parent, entry.name);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return FromWin32(result);
    return S_OK;
}

HRESULT UnregisterScript() {
    for (std::size_t row = 0; row < kRegistrationScriptRows; ++row) {
        // Only top-level rows start a descent; the others are reached through their parents.
        if (kRegistrationScript[row].parent != -1) continue;
        HRESULT hr = UnregisterKey(HKEY_CLASSES_ROOT, static_cast<int>(row));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

HRESULT GetModulePathForRegistration(char* out) {
    if (Platform::GetOwnModulePath(out, kModulePathRoom)) return S_OK;
    out[0] = '\0';
    // Tell a path too long for the buffer from no path at all.
    try {
        // 32768 characters hold the longest path Windows allows, with its terminator. If the path
        // can be had with this room, only the caller's buffer was too small: a path of 300
        // characters fails above, succeeds here and yields 0x8007007A.
        std::vector<char> room(32768);
        if (Platform::GetOwnModulePath(room.data(), room.size())) return kInsufficientBufferResult;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return E_FAIL;
}

// Unregistering does not use modulePath. The strings built on the way can throw when memory runs
// out; the catch turns that into an HRESULT, so no exception reaches the caller.
HRESULT ApplyRegistrationScript(bool registering, const char* modulePath) {
    try {
        if (!registering) return UnregisterScript();
        for (std::size_t row = 0; row < kRegistrationScriptRows; ++row) {
            HRESULT hr = RegisterRow(static_cast<int>(row), modulePath);
            if (FAILED(hr)) {
                // Take away what this run wrote; the first failure is the answer.
                UnregisterScript();
                return hr;
            }
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UpdateControllerRegistry(bool registering) {
    char path[kModulePathRoom];
    HRESULT hr = GetModulePathForRegistration(path);
    if (FAILED(hr)) return hr;
    return ApplyRegistrationScript(registering, path);
}

// The type library step is reached only when the registry update has succeeded. It needs the
// module path itself, so the path is fetched here again.
HRESULT RegisterServer() {
    HRESULT hr = Module().UpdateRegistry(true);
    if (FAILED(hr)) return hr;
    char path[kModulePathRoom];
    hr = GetModulePathForRegistration(path);
    if (FAILED(hr)) return hr;
    return ComRuntime::RegisterModuleTypeLibrary(path, kTypeLibrary);
}

HRESULT UnregisterServer() {
    HRESULT hr = Module().UpdateRegistry(false);
    if (FAILED(hr)) return hr;
    char path[kModulePathRoom];
    hr = GetModulePathForRegistration(path);
    if (FAILED(hr)) return hr;
    return ComRuntime::UnregisterModuleTypeLibrary(path, kTypeLibrary);
}

}  // namespace Tracking
