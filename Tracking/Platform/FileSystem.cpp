// The file operations that are alike on every system, built on those of the
// platform's own file.

#include "Platform/FileSystem.h"

#include <cerrno>
#include <cstdio>

#include "Platform/FileDescriptor.h"
#include "Platform/UniqueFd.h"

namespace Platform {

bool RegularFile::Open(const char* path, Access access, FileStatus* opened) {
    Close();
    if (!path) return false;
    UniqueFd fd(Descriptors::Open(path, access));
    if (!fd) return false;
    // Only a regular file is kept, with its status from the open file itself:
    // anything else at path is refused at once, never waited on or read.
    FileStatus status;
    bool regular = false;
    if (!Descriptors::Status(fd.get(), status, regular)) return false;
    if (!regular) {
        errno = EINVAL;
        return false;
    }
    descriptor_ = fd.release();
    if (opened) *opened = status;
    return true;
}

bool RegularFile::Status(FileStatus& status) const {
    bool regular = false;
    return descriptor_ >= 0 && Descriptors::Status(descriptor_, status, regular);
}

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
