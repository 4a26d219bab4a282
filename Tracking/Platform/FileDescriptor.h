#pragma once
// What the shared file code (FileSystem.cpp) needs of the platform's own
// descriptors; each system's FileSystem file defines them, and translates the
// system's failure codes into FileError there, once. Internal to the
// platform layer.

#include <cstddef>
#include <cstdint>

#include "Platform/FileSystem.h"

namespace Platform::Descriptors {

// The reason for the failure that the C runtime's errno holds now.
FileError LastError();

// Opens path with the system's own call, for reading or for reading and
// writing, in byte mode, not inherited by child processes, and without
// waiting (a pipe's open does not wait for its other end). -1, with errno
// set, when it cannot be opened.
int Open(const char* path, RegularFile::Access access);

// Creates path for reading and writing in byte mode, exclusively and without
// following a symbolic link at the name. -1, with errno set, when it cannot.
int CreateNew(const char* path, FilePermissions permissions);

// A new file without a name in folder, for reading and writing; -1, with
// errno set, when the file system (or the system) has none.
int CreateUnnamed(const char* folder, FilePermissions permissions);

// Gives the unnamed file fd the name path, where nothing stands.
FileResult GiveName(int fd, const char* path);

// The status of the open descriptor, and whether it is a regular (disk) file.
FileResult Status(int fd, FileStatus& status, bool& regular);

// Up to count bytes at offset into done; Ok at the end of the file.
FileResult ReadUpTo(int fd, uint64_t offset, void* destination, std::size_t count, std::size_t& done);

// All count bytes at offset.
FileResult WriteAt(int fd, uint64_t offset, const void* source, std::size_t count);

// Cuts the open file to length bytes.
FileResult Truncate(int fd, uint64_t length);

// The file's written bytes on stable storage (fdatasync, FlushFileBuffers).
FileResult Flush(int fd);

// Closes the descriptor; false when the system reported an error.
bool Close(int fd);

// Removes the file or symbolic link at path (the link itself, never what it
// points to); Ok when nothing is there, NotRegular for a folder.
FileResult RemoveName(const char* path);

// This process's identifier, for names of files that only it makes.
uint32_t ProcessId();

}  // namespace Platform::Descriptors

namespace Platform {

struct SystemCalls;
// The table the layer's file and lock operations go through (SystemCalls.h).
extern SystemCalls g_systemCalls;

}  // namespace Platform
