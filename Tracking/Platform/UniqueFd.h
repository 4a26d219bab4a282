#pragma once
// The owner of one file descriptor of the C runtime, closed with the object
// (POSIX descriptors on Linux, the C runtime's on Windows, where close() is
// io.h's).

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "Platform/UniqueResource.h"

namespace Platform {

struct FdTraits {
    using Type = int;
    static int Invalid() { return -1; }
    static bool IsValid(int fd) { return fd >= 0; }
    static bool Close(int fd) { return ::close(fd) == 0; }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace Platform
