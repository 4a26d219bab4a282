#pragma once
// What the shared file code (FileSystem.cpp) needs of the platform's own
// descriptors; each system's FileSystem file defines them. Internal to the
// platform layer.

#include "Platform/FileSystem.h"

namespace Platform::Descriptors {

// Opens path with the system's own call, for reading or for reading and
// writing, in byte mode, not inherited by child processes, and without
// waiting (a pipe's open does not wait for its other end). -1 when it cannot
// be opened.
int Open(const char* path, RegularFile::Access access);

// The status of the open descriptor, and whether it is a regular (disk) file.
bool Status(int fd, FileStatus& status, bool& regular);

}  // namespace Platform::Descriptors
