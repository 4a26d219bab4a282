// The file operations that are alike on every system, built on those of the
// platform's own file.

#include "Platform/FileSystem.h"

#include <cstdio>

#include "Platform/UniqueFd.h"

namespace Platform {

bool RegularFile::Close() {
    if (descriptor_ < 0) return false;
    return UniqueFd(Release()).close();
}

std::FILE* OpenRegularFile(const char* path, const char* mode, FileStatus* status) {
    RegularFile::Access access;
    if (!RegularFile::AccessOfMode(mode, access)) return nullptr;
    RegularFile file;
    FileStatus opened;
    if (!file.Open(path, access, &opened)) return nullptr;
    // The stream takes the descriptor, the C runtime's on Windows as well.
    UniqueFd fd(file.Release());
    std::FILE* stream = ::fdopen(fd.get(), mode);
    if (!stream) return nullptr;
    fd.release();  // the stream owns it now
    if (status) *status = opened;
    return stream;
}

}  // namespace Platform
