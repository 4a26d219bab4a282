// The file operations that are alike on every system, built on those of the
// platform's own file.

#include "Platform/FileSystem.h"

#include <cerrno>
#include <cstdio>

#include "Platform/FileDescriptor.h"
#include "Platform/SystemCalls.h"
#include "Platform/UniqueFd.h"

namespace Platform {

const char* FileErrorName(FileError error) {
    switch (error) {
        case FileError::Ok: return "ok";
        case FileError::NotFound: return "not found";
        case FileError::NotRegular: return "not a regular file";
        case FileError::AccessDenied: return "access denied";
        case FileError::Exists: return "exists";
        case FileError::TooLarge: return "too large";
        case FileError::ShortRead: return "short read";
        case FileError::NoMemory: return "no memory";
        case FileError::NotOpen: return "not open";
        case FileError::NotSupported: return "not supported";
        case FileError::IoError: return "i/o error";
    }
    return "unknown";
}

// The C runtime's codes, which its open, read and write set from the
// system's on Windows as well; some of them only Linux gives.
FileError Descriptors::LastError() {
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return FileError::NotFound;
        case EISDIR:
        case ENXIO:
        case ENODEV:
            return FileError::NotRegular;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY:
        case ELOOP:  // a link where a no-follow open names a file
            return FileError::AccessDenied;
        case EEXIST:
            return FileError::Exists;
        case EFBIG:
        case EOVERFLOW:
            return FileError::TooLarge;
        case ENOMEM:
            return FileError::NoMemory;
        case EOPNOTSUPP:
        case ENOSYS:
            return FileError::NotSupported;
        default:
            return FileError::IoError;
    }
}

namespace {

// A descriptor just opened, closed through the table unless it is kept.
class ClosedUnlessKept {
public:
    explicit ClosedUnlessKept(int fd) : fd_(fd) {}
    ~ClosedUnlessKept() {
        if (fd_ >= 0) (void)g_systemCalls.close(fd_);
    }
    ClosedUnlessKept(const ClosedUnlessKept&) = delete;
    ClosedUnlessKept& operator=(const ClosedUnlessKept&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

FileResult RegularFile::Open(const char* path, Access access, FileStatus* opened) {
    (void)Close();
    if (!path) return FileError::NotOpen;
    const int descriptor = g_systemCalls.open(path, access);
    if (descriptor < 0) return Descriptors::LastError();
    ClosedUnlessKept fd(descriptor);
    // Only a regular file is kept, with its status from the open file itself:
    // anything else at path is refused at once, never waited on or read.
    FileStatus status;
    bool regular = false;
    if (const FileResult known = g_systemCalls.status(fd.get(), status, regular); !known) return known;
    if (!regular) {
        errno = EINVAL;
        return FileError::NotRegular;
    }
    descriptor_ = fd.release();
    access_ = access;
    if (opened) *opened = status;
    return {};
}

FileResult RegularFile::CreateNew(const char* path, FilePermissions permissions) {
    (void)Close();
    if (!path) return FileError::NotOpen;
    return Adopt(g_systemCalls.createNew(path, permissions));
}

FileResult RegularFile::CreateAnew(const char* path, FilePermissions permissions) {
    (void)Close();
    if (!path) return FileError::NotOpen;
    // A name planted again between the removal and the create makes the
    // exclusive create fail: nothing is written through it.
    if (const FileResult removed = Descriptors::RemoveName(path); !removed) return removed;
    return CreateNew(path, permissions);
}

FileResult RegularFile::CreateUnnamed(const char* folder, FilePermissions permissions) {
    (void)Close();
    if (!folder) return FileError::NotOpen;
    return Adopt(Descriptors::CreateUnnamed(folder, permissions));
}

FileResult RegularFile::Adopt(int created) {
    if (created < 0) return Descriptors::LastError();
    descriptor_ = created;
    access_ = Access::Update;
    return {};
}

FileResult RegularFile::GiveName(const char* path) {
    if (descriptor_ < 0 || !path) return FileError::NotOpen;
    return Descriptors::GiveName(descriptor_, path);
}

FileResult RegularFile::ReadUpTo(uint64_t offset, void* destination, std::size_t count, std::size_t& done) {
    done = 0;
    if (descriptor_ < 0) return FileError::NotOpen;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return FileError::IoError;
    return g_systemCalls.readUpTo(descriptor_, offset, destination, count, done);
}

std::size_t RegularFile::ReadAt(uint64_t offset, void* destination, std::size_t count) {
    std::size_t done = 0;
    (void)ReadUpTo(offset, destination, count, done);
    return done;
}

FileResult RegularFile::ReadExactlyAt(uint64_t offset, void* destination, std::size_t count) {
    std::size_t done = 0;
    if (const FileResult read = ReadUpTo(offset, destination, count, done); !read) return read;
    return done == count ? FileResult() : FileError::ShortRead;
}

FileResult RegularFile::WriteAt(uint64_t offset, const void* source, std::size_t count) {
    if (descriptor_ < 0) return FileError::NotOpen;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return FileError::IoError;
    return g_systemCalls.writeAt(descriptor_, offset, source, count);
}

FileResult RegularFile::Status(FileStatus& status) const {
    if (descriptor_ < 0) return FileError::NotOpen;
    bool regular = false;
    return g_systemCalls.status(descriptor_, status, regular);
}

FileResult RegularFile::Truncate(uint64_t length) {
    if (descriptor_ < 0) return FileError::NotOpen;
    return g_systemCalls.truncate(descriptor_, length);
}

FileResult RegularFile::Flush() {
    if (descriptor_ < 0) return FileError::NotOpen;
    return g_systemCalls.flush(descriptor_);
}

FileResult RegularFile::Close() {
    if (descriptor_ < 0) return FileError::NotOpen;
    return g_systemCalls.close(Release()) ? FileResult() : FileError::IoError;
}

std::FILE* RegularFile::ReleaseToStream() {
    if (descriptor_ < 0) return nullptr;
    // The stream takes the descriptor, the C runtime's on Windows as well.
    UniqueFd fd(Release());
    std::FILE* stream = ::fdopen(fd.get(), access_ == Access::Update ? "r+b" : "rb");
    if (!stream) return nullptr;
    fd.release();  // the stream owns it now
    return stream;
}

FileResult ShrinkFile(const char* path, uint64_t length, FileStatus* after) {
    RegularFile file;
    FileStatus status;
    if (const FileResult opened = file.Open(path, RegularFile::Access::Update, &status); !opened) return opened;
    if (status.size > length) {
        if (const FileResult cut = file.Truncate(length); !cut) return cut;
        status.size = length;
    }
    if (after) *after = status;
    return {};
}

FileResult WriteNewFile(const char* path, const void* data, std::size_t size, FilePermissions permissions) {
    if (!path) return FileError::NotOpen;
    if (!data && size != 0) return FileError::IoError;
    // Removing the name first and creating it anew would not do under Wine,
    // whose DeleteFileA removes the file that a link of the host leads to
    // and leaves the link; a rename replaces the link itself on every
    // system. The new file's name is this process's own, and an exclusive
    // create refuses anything planted there.
    char fresh[kMaxPath + 32];
    const int length =
        std::snprintf(fresh, sizeof fresh, "%s.%lu.new", path, static_cast<unsigned long>(Descriptors::ProcessId()));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof fresh) return FileError::TooLarge;
    RegularFile file;
    if (const FileResult created = file.CreateNew(fresh, permissions); !created) return created;
    FileResult result = file.WriteAt(0, data, size);
    const FileResult closed = file.Close();
    if (result) result = closed;
    if (result) result = ReplaceName(fresh, path);
    // The new file is this call's own: removing it touches nothing else.
    if (!result) (void)Descriptors::RemoveName(fresh);
    return result;
}

}  // namespace Platform
