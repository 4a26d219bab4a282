#pragma once
// Windows' integer types, result codes (HRESULT) and UTF-16 character
// (OLECHAR), under Windows' own names: the vocabulary of the platform layer's
// interface. On Windows they are the system's, on Linux ours with the same
// widths (Platform/WinTypes_posix.h).

#ifdef _WIN32
#include <windows.h>
#else
#include "Platform/WinTypes_posix.h"
#endif
