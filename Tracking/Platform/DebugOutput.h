#pragma once
// The debugger output: the one channel for diagnostic text.
//
// On Windows this is OutputDebugStringA. On Linux it is silent unless the
// environment variable ZODEZAZO_DEBUG_OUTPUT names a file ("-" for standard
// error); each message is then appended to it in one write, bytes unchanged.
// The variable is read at every call, the file opened and closed each time,
// so a change takes effect with the next message. Any failure is silent.

namespace Platform {

void DebugOutput(const char* message);
// Whether a message given now would go anywhere: false on Linux while the
// variable is unset or empty, always true on Windows. Lets a caller skip
// formatting a message that no one receives.
bool DebugOutputWanted();

}  // namespace Platform
