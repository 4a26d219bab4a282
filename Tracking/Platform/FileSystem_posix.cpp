#include "Platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Platform/FileDescriptor.h"
#include "Platform/UniqueFd.h"

namespace Platform {

namespace {

bool CopyOut(std::string_view text, char* out, std::size_t capacity) {
    if (text.size() >= capacity) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

void CopyPart(char* out, const char* begin, std::size_t length) {
    if (!out) return;
    if (length > kMaxPath - 1) length = kMaxPath - 1;
    std::memcpy(out, begin, length);
    out[length] = '\0';
}

// An address inside this module, for dladdr; internal linkage, so no other
// module's copy of this code can stand in for it.
const char kModuleAnchor = 0;

}  // namespace

namespace {

void FillStatus(const struct stat& st, FileStatus& status) {
    status.size = static_cast<uint64_t>(st.st_size);
    status.accessTime = static_cast<int64_t>(st.st_atim.tv_sec);
    status.modificationTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    status.modificationTimeNs = static_cast<int64_t>(st.st_mtim.tv_nsec);
    status.device = static_cast<uint64_t>(st.st_dev);
    status.inode = static_cast<uint64_t>(st.st_ino);
    status.birthTimeNs = 0;
}

}  // namespace

bool HasFileStatus(const char* path) {
    struct stat st{};
    return path != nullptr && ::stat(path, &st) == 0;
}

FileResult GetFileStatus(const char* path, FileStatus& status) {
    if (!path) return FileError::NotOpen;
    struct stat st{};
    if (::stat(path, &st) != 0) return Descriptors::LastError();
    FillStatus(st, status);
    return {};
}

namespace {

// The generation the file system gives an inode, where it gives one: it
// changes whenever the inode's number is used for a new file. Asked only of a
// regular file; a device's driver could read the request as one of its own.
bool InodeGeneration(int fd, uint64_t& generation) {
    long value = 0;  // the request fills an int; the rest stays 0
    if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) return false;
    generation = static_cast<uint64_t>(value);
    return true;
}

}  // namespace

// The status of an open file and whether it is a regular one, with what tells
// a file from a later one at the same place: an inode number is reused as
// soon as its file is gone. Every store operation asks, so it is kept to few
// calls:
// - one statx for the status and the creation time, without the times, which
//   the store does not use: on a file system with fine-grained timestamps,
//   asking for them makes the next write stamp a fresh time into the inode,
//   an inode update on every acknowledgement;
// - the inode's generation, which tells a new file at a reused number from
//   the old one even when both were made within one clock tick;
// - where the file system keeps no generation, a second statx that asks for
//   the times after all. Once they have been asked for, the file's next
//   change (its removal too) takes a fine time, and a log made anew just
//   after gets a creation time of its own; without it a log deleted and made
//   again within one tick came back with the old number and the old creation
//   time, and passed for the old log.
FileResult Descriptors::Status(int fd, FileStatus& status, bool& regular) {
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE;
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, kWanted | STATX_BTIME, &sx) == 0 && (sx.stx_mask & kWanted) == kWanted) {
        status = FileStatus{};
        status.size = static_cast<uint64_t>(sx.stx_size);
        status.device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        status.inode = static_cast<uint64_t>(sx.stx_ino);
        status.birthTimeNs = (sx.stx_mask & STATX_BTIME) != 0
                                 ? static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec
                                 : 0;
        regular = S_ISREG(sx.stx_mode);
        if (regular && !InodeGeneration(fd, status.generation)) {
            struct statx times{};
            (void)::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME | STATX_MTIME, &times);
        }
        return {};
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) return FileError::IoError;
    FillStatus(st, status);
    status.accessTime = status.modificationTime = status.modificationTimeNs = 0;
    regular = S_ISREG(st.st_mode);
    if (regular) (void)InodeGeneration(fd, status.generation);
    return {};
}

namespace {

// The permission bits a new file asks for; the process mask takes its part.
mode_t ModeOf(FilePermissions permissions) {
    switch (permissions) {
        case FilePermissions::OwnerOnly:
            return 0600;
        case FilePermissions::OwnerWrites:
            return 0644;
        case FilePermissions::Everyone:
            break;
    }
    return 0666;
}

}  // namespace

namespace Descriptors {

int Open(const char* path, RegularFile::Access access) {
    const int flags = access == RegularFile::Access::Update ? O_RDWR : O_RDONLY;
    // Without O_NONBLOCK the open of a pipe waits for its other end, for good
    // when there is none. On a regular file, the only kind kept, the flag has
    // no effect, so it stays.
    return ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int CreateNew(const char* path, FilePermissions permissions) {
    // O_EXCL alone already refuses any link at the name; O_NOFOLLOW says so
    // where it is read.
    return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, ModeOf(permissions));
}

int CreateUnnamed(const char* folder, FilePermissions permissions) {
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, ModeOf(permissions));
    // A kernel that does not know the flag opens the folder, or refuses it
    // as one: either way the file system has no unnamed files here.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
}

FileResult GiveName(int fd, const char* path) {
    // The link is made through the descriptor's own entry; like any new
    // name it fails where something stands, a link included.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return {};
    return LastError();
}

FileResult ReadUpTo(int fd, uint64_t offset, void* destination, std::size_t count, std::size_t& done) {
    auto* out = static_cast<unsigned char*>(destination);
    done = 0;
    // One positioned read; a regular file returns less only at its end, and
    // the loop asks once more to be sure.
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult WriteAt(int fd, uint64_t offset, const void* source, std::size_t count) {
    const auto* in = static_cast<const unsigned char*>(source);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, in + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        if (n == 0) return FileError::IoError;
        done += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult Truncate(int fd, uint64_t length) {
    // Callers cut only below the file's size, so length fits off_t.
    if (length > static_cast<uint64_t>(INT64_MAX)) return FileError::TooLarge;
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? FileResult() : FileError::IoError;
}

FileResult Flush(int fd) {
    // The data and what it takes to read it back (the length); the times
    // need not reach the disk.
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? FileResult() : FileError::IoError;
}

bool Close(int fd) { return ::close(fd) == 0; }

FileResult RemoveName(const char* path) {
    // unlink removes a link itself, never what it points to.
    if (::unlink(path) == 0 || errno == ENOENT) return {};
    return LastError();
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace Descriptors

bool RenameNoReplace(const char* from, const char* to) {
    if (!from || !to) return false;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: a hard link fails as well
    // when the name is taken, and the temporary name then goes.
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

FileResult ReplaceName(const char* from, const char* to) {
    if (!from || !to) return FileError::NotOpen;
    return ::rename(from, to) == 0 ? FileResult() : Descriptors::LastError();
}

namespace {

// The absolute form of the parts joined by "/", with "." and ".." worked
// out on the text alone, into result (room bytes); its length, or
// std::string_view::npos when it does not fit. The result has no trailing
// separator ("" for the root itself).
std::size_t ResolveParts(std::initializer_list<const char*> parts, char* result, std::size_t room) {
    std::size_t length = 0;
    for (const char* text : parts) {
        for (const char* p = text; *p != '\0';) {
            while (*p == '/') ++p;
            const char* component = p;
            while (*p != '\0' && *p != '/') ++p;
            const std::size_t size = static_cast<std::size_t>(p - component);
            if (size == 0 || (size == 1 && component[0] == '.')) continue;
            if (size == 2 && component[0] == '.' && component[1] == '.') {
                // ".." of the root is the root.
                while (length > 0 && result[length - 1] != '/') --length;
                if (length > 0) --length;
                continue;
            }
            if (size + 1 > room - length) return std::string_view::npos;
            result[length++] = '/';
            std::memcpy(result + length, component, size);
            length += size;
        }
    }
    return length;
}

}  // namespace

bool GetFullPath(const char* path, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    if (!path) return false;
    // Worked out without the heap for any path the system takes: every
    // lock and every store asks for it. The result is never longer than the
    // current directory and the path together.
    char cwd[PATH_MAX];
    const bool relative = path[0] != '/';
    if (relative && !::getcwd(cwd, sizeof cwd)) return false;
    const std::size_t pathLength = std::strlen(path);
    const std::size_t needed = (relative ? std::strlen(cwd) + 1 : 0) + pathLength + 2;
    char fixed[2 * PATH_MAX + 2];
    std::unique_ptr<char[]> large;
    char* result = fixed;
    if (needed > sizeof fixed) {
        large.reset(new (std::nothrow) char[needed]);
        if (!large) return false;
        result = large.get();
    }
    const std::size_t room = std::max(needed, sizeof fixed) - 1;
    const std::size_t length = relative ? ResolveParts({cwd, path}, result, room) : ResolveParts({path}, result, room);
    if (length == std::string_view::npos) return false;
    std::size_t total = length;
    if (total == 0 || (pathLength > 0 && path[pathLength - 1] == '/')) result[total++] = '/';
    return CopyOut(std::string_view(result, total), out, capacity);
}

void SplitPath(const char* path, char* drive, char* directory, char* fileName, char* extension) {
    if (!path) path = "";
    const std::size_t length = std::strlen(path);
    const char* lastSeparator = std::strrchr(path, kPathSeparator);
    const std::size_t nameStart = lastSeparator ? static_cast<std::size_t>(lastSeparator - path) + 1 : 0;
    std::size_t extensionStart = length;
    for (std::size_t i = length; i > nameStart; --i) {
        if (path[i - 1] == '.') {
            extensionStart = i - 1;
            break;
        }
    }
    CopyPart(drive, path, 0);
    CopyPart(directory, path, nameStart);
    CopyPart(fileName, path + nameStart, extensionStart - nameStart);
    CopyPart(extension, path + extensionStart, length - extensionStart);
}

bool MakePath(char* out, std::size_t capacity, const char* drive, const char* directory, const char* fileName,
              const char* extension) {
    if (!out || capacity == 0) return false;
    std::size_t used = 0;
    bool fits = true;
    auto append = [&](const char* text, std::size_t length) {
        if (!fits) return;
        if (length >= capacity - used) {  // the terminator needs room too
            fits = false;
            return;
        }
        std::memcpy(out + used, text, length);
        used += length;
    };
    const char separator[] = {kPathSeparator, '\0'};
    if (drive && *drive) append(drive, std::strlen(drive));
    if (directory && *directory) {
        const std::size_t length = std::strlen(directory);
        append(directory, length);
        if (directory[length - 1] != kPathSeparator) append(separator, 1);
    }
    if (fileName && *fileName) append(fileName, std::strlen(fileName));
    if (extension && *extension) {
        if (*extension != '.') append(".", 1);
        append(extension, std::strlen(extension));
    }
    if (!fits) {
        out[0] = '\0';
        return false;
    }
    out[used] = '\0';
    return true;
}

bool GetOwnModulePath(char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    Dl_info info{};
    struct link_map* map = nullptr;
    if (::dladdr1(&kModuleAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return false;
    const char* name = (map && map->l_name) ? map->l_name : nullptr;
    if (name && *name) return GetFullPath(name, out, capacity);  // a library loaded by a relative path
    // The main program has no name in the link map.
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof exe - 1)) return false;  // none, or perhaps cut
    return CopyOut(std::string_view(exe, static_cast<std::size_t>(length)), out, capacity);
}

}  // namespace Platform
