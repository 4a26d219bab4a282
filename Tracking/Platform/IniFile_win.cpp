// INI values through GetPrivateProfileStringA itself, so that every rule of
// the system's reader (case, quotes, comments, cutting) holds by definition.

#include "Platform/IniFile.h"

#include <windows.h>

#include <cstring>

namespace Platform {

namespace {

// The default as the system copies it: null is "", trailing spaces go, and
// the copy is cut to the room.
uint32_t CopyDefault(const char* defaultValue, char* out, uint32_t capacity) {
    const char* value = defaultValue ? defaultValue : "";
    std::size_t length = std::strlen(value);
    while (length > 0 && value[length - 1] == ' ') --length;
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(out, value, length);
    out[length] = '\0';
    return static_cast<uint32_t>(length);
}

}  // namespace

uint32_t ReadIniString(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                       uint32_t capacity) {
    if (!out || capacity == 0) return 0;
    // A null section or key would make the system list the names instead of
    // reading a value; a null path would read win.ini.
    if (!path || !section || !key) return CopyDefault(defaultValue, out, capacity);
    return ::GetPrivateProfileStringA(section, key, defaultValue ? defaultValue : "", out, capacity, path);
}

}  // namespace Platform
