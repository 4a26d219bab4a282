#include "Platform/ShellFolders.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Platform {

namespace {

// Trailing separators are dropped, but the root stays the root.
std::string_view WithoutTrailingSlashes(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return folder;
}

bool IsAbsolute(const char* path) { return path && path[0] == '/'; }

}  // namespace

HRESULT GetAppDataFolder(char* out, std::size_t capacity) {
    if (!out || capacity == 0) return E_INVALIDARG;
    out[0] = '\0';
    std::string_view base = "";
    std::string_view suffix = "";
    // A relative value would make the folder depend on the current directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); IsAbsolute(config)) {
        base = WithoutTrailingSlashes(config);
    } else if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
        base = WithoutTrailingSlashes(home);
        if (base == "/") base = "";
        suffix = "/.config";
    } else {
        return E_FAIL;
    }
    if (base.size() + suffix.size() >= capacity) return E_FAIL;
    std::memcpy(out, base.data(), base.size());
    std::memcpy(out + base.size(), suffix.data(), suffix.size());
    out[base.size() + suffix.size()] = '\0';
    return S_OK;
}

}  // namespace Platform
