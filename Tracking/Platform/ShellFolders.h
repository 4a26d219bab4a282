#pragma once
// The user's folders that the shell knows.

#include <cstddef>

#include "Platform/WinTypes.h"

namespace Platform {

// The current user's roaming application-data folder, without a trailing
// separator, into out (capacity bytes, terminator included). S_OK on success;
// otherwise a failure code, and out holds an empty string.
// Windows: SHGetFolderPathA(CSIDL_APPDATA). Linux: $XDG_CONFIG_HOME when it
// is set and absolute, else $HOME/.config when HOME is absolute; E_FAIL when
// neither, or when the folder does not fit.
HRESULT GetAppDataFolder(char* out, std::size_t capacity);

}  // namespace Platform
