#pragma once
// Linux only: where the lock file of a named mutex lives. For tests and for
// an operator who wants to see which process holds a lock (fuser, lsof).

#include <string>

namespace Platform {

// Full path of the lock file for name; empty for a null or empty name.
std::string NamedMutexFilePath(const char* name);

}  // namespace Platform
