// INI values through GetPrivateProfileStringA itself, so that every rule of
// the system's reader (case, quotes, comments, cutting) holds by definition;
// only the file bound is ours, the same as the Linux reader's.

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

// The system's reader takes in the whole file for every value it looks up:
// a file past the bound, or anything but a file, would cost that on every
// call, so it reads as unreadable, as on Linux.
bool WithinBounds(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return true;  // absent: the default follows
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return size <= kIniFileLimit;
}

}  // namespace

uint32_t ReadIniString(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                       uint32_t capacity) {
    if (!out || capacity == 0) return 0;
    // A null section or key would make the system list the names instead of
    // reading a value; a null path would read win.ini.
    if (!path || !section || !key || !WithinBounds(path)) return CopyDefault(defaultValue, out, capacity);
    return ::GetPrivateProfileStringA(section, key, defaultValue ? defaultValue : "", out, capacity, path);
}

}  // namespace Platform
