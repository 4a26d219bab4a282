// The user's roaming application-data folder, as the shell knows it.

#include "Platform/ShellFolders.h"

#include <shlobj.h>

#include <cstring>

namespace Platform {

HRESULT GetAppDataFolder(char* out, std::size_t capacity) {
    if (!out || capacity == 0) return E_INVALIDARG;
    out[0] = '\0';
    char folder[MAX_PATH] = {};
    // No owner window, no token (the current user), the folder's current
    // location rather than its default one.
    const HRESULT hr = ::SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
    // S_FALSE: a valid folder id without a folder behind it; there is then
    // no path to give.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    const std::size_t length = strnlen(folder, MAX_PATH);
    if (length == MAX_PATH || length >= capacity) return E_FAIL;
    std::memcpy(out, folder, length + 1);
    return S_OK;
}

}  // namespace Platform
