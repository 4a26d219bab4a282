// The debugger output on Windows: OutputDebugStringA, which a debugger or a
// monitor such as DebugView receives, and which is dropped when none listens.

#include "Platform/DebugOutput.h"

#include <windows.h>

namespace Platform {

void DebugOutput(const char* message) { ::OutputDebugStringA(message ? message : ""); }

// Whoever listens (a debugger, a capture tool) is not known in advance.
bool DebugOutputWanted() { return true; }

}  // namespace Platform
