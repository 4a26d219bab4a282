#pragma once
// COM, OLE Automation, global memory and the shell's folder types, under
// Windows' own names. Business code includes this header and nothing else of
// the kind: on Windows it is the system's headers, on Linux our own types and
// functions with the same layouts and behaviour (Platform/ComTypes_posix.h).

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shlobj.h>
#else
#include "Platform/ComTypes_posix.h"
#endif
