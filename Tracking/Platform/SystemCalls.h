#pragma once
// The table of system calls behind every file and lock operation of the
// component: open, create, status, read and write at an offset, truncate,
// flush, close, and the named mutex's take and release. FileSystem.cpp and
// NamedMutex go through it, on every system alike, so that a test can stand
// its own calls in for the system's (a write that fails, a disk that is full,
// a read that comes back short, a status that fails) and record what the
// component asks of the disk, in the same process and on Windows as on Linux.
//
// The table is internal to the platform layer's static library: nothing
// exports it from the shipped libraries, so no host can reach it. The cost
// is one indirect call per system call.

#include <cstddef>
#include <cstdint>

#include "Platform/FileSystem.h"
#include "Platform/NamedMutex.h"

namespace Platform {

struct SystemCalls {
    // -1, with errno set, when the file cannot be opened or made.
    int (*open)(const char* path, RegularFile::Access access);
    int (*createNew)(const char* path, FilePermissions permissions);
    // The status of the open descriptor, and whether it is a regular file.
    FileResult (*status)(int fd, FileStatus& status, bool& regular);
    // Up to count bytes at offset into done; Ok at the end of the file.
    FileResult (*readUpTo)(int fd, uint64_t offset, void* destination, std::size_t count, std::size_t& done);
    // All count bytes at offset.
    FileResult (*writeAt)(int fd, uint64_t offset, const void* source, std::size_t count);
    FileResult (*truncate)(int fd, uint64_t length);
    // The file's written bytes (not its times) on stable storage.
    FileResult (*flush)(int fd);
    // False when the system reported an error at closing.
    bool (*close)(int fd);
    WaitResult (*waitMutex)(NamedMutex::State* state, uint32_t timeoutMilliseconds);
    void (*releaseMutex)(NamedMutex::State* state);
};

// The system's own calls, which the table holds unless a test swapped it.
const SystemCalls& NativeSystemCalls();

// The calls in use now.
const SystemCalls& CurrentSystemCalls();

// Puts calls in place of the table and returns what it held. Not for use
// while another thread makes file or lock calls: tests swap between steps.
SystemCalls SwapSystemCalls(const SystemCalls& calls);

// Holds a swapped table for its scope and puts the previous one back.
class ScopedSystemCalls {
public:
    explicit ScopedSystemCalls(const SystemCalls& calls) : previous_(SwapSystemCalls(calls)) {}
    ~ScopedSystemCalls() { SwapSystemCalls(previous_); }
    ScopedSystemCalls(const ScopedSystemCalls&) = delete;
    ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
    const SystemCalls& Previous() const { return previous_; }

private:
    SystemCalls previous_;
};

}  // namespace Platform
