#pragma once
// COM, OLE Automation and global memory, under Windows' own names. Business code includes this header and nothing else of
// the kind: on Windows it is the system's headers, on Linux our own types and
// functions with the same layouts and behaviour (ComRuntime/ComTypes_posix.h).

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#else
#include "ComRuntime/ComTypes_posix.h"
#endif
