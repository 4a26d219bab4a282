#pragma once
// Files that are not regular files, made at a path for tests that must see
// them refused rather than waited on: a pipe without a writer (whose open
// would block for good), a device, a folder and a socket.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace TestSupport {

enum class SpecialFile { Fifo, Device, Folder, Socket };

struct SpecialFileCase {
    const char* name;
    SpecialFile kind;
};
inline constexpr SpecialFileCase kSpecialFiles[] = {
    {"fifo", SpecialFile::Fifo},
    {"/dev/zero", SpecialFile::Device},
    {"folder", SpecialFile::Folder},
    {"socket", SpecialFile::Socket},
};

inline bool MakeSpecialFile(const std::string& path, SpecialFile kind) {
    switch (kind) {
        case SpecialFile::Fifo:
            return ::mkfifo(path.c_str(), 0666) == 0;
        case SpecialFile::Device:
            return ::symlink("/dev/zero", path.c_str()) == 0;
        case SpecialFile::Folder:
            return ::mkdir(path.c_str(), 0777) == 0;
        case SpecialFile::Socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.size() >= sizeof(address.sun_path)) return false;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return false;
            const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            ::close(fd);
            return bound;
        }
    }
    return false;
}

}  // namespace TestSupport
