#pragma once
// Linux only: where the lock file of a named mutex lives. For tests and for
// an operator who wants to see which process holds a lock (fuser, lsof).

#include <string>

namespace Platform {

// Full path of the lock file of the mutex that guards guardedFilePath (the
// guarded path, made absolute, plus ".lock"); empty for a null or empty path.
std::string NamedMutexFilePath(const char* guardedFilePath);

}  // namespace Platform
