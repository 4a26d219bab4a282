// File status, paths and file size changes on Windows, through the C runtime
// the component has always used (_stat64, _fullpath, _splitpath_s, _open,
// _read, _write and _chsize_s) and the module API for the DLL's own path.

#include "Platform/FileSystem.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/FileDescriptor.h"
#include "Platform/UniqueFd.h"
#include "Platform/UniqueHandle_win.h"

namespace Platform {

namespace {

// Copies text into a part buffer of kMaxPath bytes, cutting what does not fit.
void CopyPart(char* out, const std::string& text) {
    if (!out) return;
    const std::size_t length = text.size() < kMaxPath - 1 ? text.size() : kMaxPath - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// The system's identity of a file: volume serial number and file index.
// Opening for no access at all neither changes the file nor its times, and
// full sharing lets the open succeed while the application has the file open.
bool GetFileIdentity(const char* path, uint64_t& device, uint64_t& inode) {
    const UniqueHandle file(::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(file.get(), &info) == FALSE) return false;
    device = info.dwVolumeSerialNumber;
    inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The reason for a failure of a system call that sets the last error.
FileError ErrorOfLastError(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return FileError::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return FileError::AccessDenied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return FileError::Exists;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return FileError::NoMemory;
        case ERROR_FILE_TOO_LARGE:
            return FileError::TooLarge;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return FileError::NotSupported;
        default:
            return FileError::IoError;
    }
}

}  // namespace

bool HasFileStatus(const char* path) {
    struct _stat64 info;
    return path != nullptr && ::_stat64(path, &info) == 0;
}

FileResult GetFileStatus(const char* path, FileStatus& status) {
    if (!path) return FileError::NotOpen;
    struct _stat64 info;
    if (::_stat64(path, &info) != 0) return Descriptors::LastError();

    FileStatus result;
    result.size = static_cast<uint64_t>(info.st_size);
    result.accessTime = static_cast<int64_t>(info.st_atime);
    result.modificationTime = static_cast<int64_t>(info.st_mtime);
    // _stat64 knows whole seconds only, and its st_ino is always 0.
    result.modificationTimeNs = 0;
    if (!GetFileIdentity(path, result.device, result.inode)) {
        result.device = 0;
        result.inode = 0;
    }
    status = result;
    return {};
}

bool GetFullPath(const char* path, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    if (!path) return false;
    if (::_fullpath(out, path, capacity) == nullptr) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void SplitPath(const char* path, char* drive, char* directory, char* fileName, char* extension) {
    if (!path) path = "";
    // Every part is at most as long as the whole path, so buffers of that size
    // never make the secure splitter fail (a failure would end the process
    // through the runtime's invalid-parameter handler).
    const std::size_t room = std::strlen(path) + 1;
    std::string d(room, '\0'), dir(room, '\0'), name(room, '\0'), ext(room, '\0');
    if (::_splitpath_s(path, d.data(), room, dir.data(), room, name.data(), room, ext.data(), room) != 0) {
        d.clear();
        dir.clear();
        name.clear();
        ext.clear();
    }
    d.resize(std::strlen(d.c_str()));
    dir.resize(std::strlen(dir.c_str()));
    name.resize(std::strlen(name.c_str()));
    ext.resize(std::strlen(ext.c_str()));
    CopyPart(drive, d);
    CopyPart(directory, dir);
    CopyPart(fileName, name);
    CopyPart(extension, ext);
}

bool MakePath(char* out, std::size_t capacity, const char* drive, const char* directory, const char* fileName,
              const char* extension) {
    if (!out || capacity == 0) return false;
    // The rules of the C runtime's _makepath: the drive is its letter and a
    // colon, the directory gets a closing separator unless it has one, the
    // extension a leading dot unless it has one. The result is measured before
    // anything is written, because the secure builder would end the process
    // on a buffer that is too small.
    std::string path;
    if (drive && drive[0]) {
        path += drive[0];
        path += ':';
    }
    if (directory && directory[0]) {
        path += directory;
        const char last = path.back();
        if (last != '\\' && last != '/') path += kPathSeparator;
    }
    if (fileName) path += fileName;
    if (extension && extension[0]) {
        if (extension[0] != '.') path += '.';
        path += extension;
    }
    if (path.size() + 1 > capacity) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

// The status of an open file from its descriptor, and whether it is a disk
// file: opening a device name (NUL, CON) succeeds like a file's, and its
// status tells it apart.
FileResult Descriptors::Status(int fd, FileStatus& status, bool& regular) {
    const auto handle = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return FileError::IoError;
    // A device has no file status to give (the system fails the request),
    // and needs none: it is known as what it is.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        status = FileStatus{};
        regular = false;
        return {};
    }
    // One query gives the length, the kind and the identity: every locked
    // operation opens the log and asks, and each query of a file's status
    // costs the system a round of its own (the C runtime's fstat would make
    // a second one for the same length and kind).
    BY_HANDLE_FILE_INFORMATION byHandle;
    if (::GetFileInformationByHandle(handle, &byHandle) == FALSE) return ErrorOfLastError(::GetLastError());
    FileStatus result;
    result.size = (static_cast<uint64_t>(byHandle.nFileSizeHigh) << 32) | byHandle.nFileSizeLow;
    result.device = byHandle.dwVolumeSerialNumber;
    result.inode = (static_cast<uint64_t>(byHandle.nFileIndexHigh) << 32) | byHandle.nFileIndexLow;
    // No creation time: NTFS gives a file made anew at a name the creation
    // time of the one deleted there shortly before (tunnelling), and its file
    // index already changes with every new file (it carries a sequence
    // number), which is what tells the two apart.
    result.birthTimeNs = 0;
    status = result;
    // A disk handle that is no folder is a regular file, as fstat tells it.
    regular = (byHandle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return {};
}

namespace Descriptors {

int Open(const char* path, RegularFile::Access access) {
    const int flags = access == RegularFile::Access::Update ? _O_RDWR : _O_RDONLY;
    const int fd = ::_open(path, flags | _O_BINARY | _O_NOINHERIT);
    // The system refuses to open a folder as a file with "access denied";
    // said as what it is, it is not taken for a permission problem.
    if (fd < 0 && errno == EACCES) {
        const DWORD attributes = ::GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) errno = EISDIR;
    }
    return fd;
}

uint32_t ProcessId() { return ::GetCurrentProcessId(); }

}  // namespace Descriptors

namespace {

// The C runtime has no positioned read or write of its own: a seek before
// each is one system call more. Its calls take at most an int's worth.
constexpr std::size_t kMaxPiece = 0x40000000u;

bool SeekTo(int descriptor, uint64_t offset) {
    return descriptor >= 0 && offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::_lseeki64(descriptor, static_cast<__int64>(offset), SEEK_SET) == static_cast<__int64>(offset);
}

}  // namespace

namespace Descriptors {

int CreateNew(const char* path, FilePermissions) {
    // CREATE_NEW underneath: whatever stands at the name, a symbolic link
    // too, makes it fail; a link is never followed. Who may read the file
    // comes from the folder's permissions.
    return ::_open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Windows makes no file without a name: callers create a named one.
int CreateUnnamed(const char*, FilePermissions) {
    errno = ENOSYS;
    return -1;
}

FileResult GiveName(int, const char*) { return FileError::NotSupported; }

FileResult ReadUpTo(int fd, uint64_t offset, void* destination, std::size_t count, std::size_t& done) {
    done = 0;
    if (!SeekTo(fd, offset)) return FileError::IoError;
    auto* out = static_cast<unsigned char*>(destination);
    while (done < count) {
        const std::size_t left = count - done;
        const int n = ::_read(fd, out + done, static_cast<unsigned>(left < kMaxPiece ? left : kMaxPiece));
        if (n < 0) return LastError();
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult WriteAt(int fd, uint64_t offset, const void* source, std::size_t count) {
    if (!SeekTo(fd, offset)) return FileError::IoError;
    const auto* in = static_cast<const unsigned char*>(source);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        const int n = ::_write(fd, in + done, static_cast<unsigned>(left < kMaxPiece ? left : kMaxPiece));
        if (n < 0) return LastError();
        if (n == 0) return FileError::IoError;
        done += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult Truncate(int fd, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return FileError::TooLarge;
    return ::_chsize_s(fd, static_cast<__int64>(length)) == 0 ? FileResult() : FileError::IoError;
}

FileResult Flush(int fd) {
    const auto handle = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return FileError::IoError;
    return ::FlushFileBuffers(handle) != FALSE ? FileResult() : ErrorOfLastError(::GetLastError());
}

bool Close(int fd) { return ::_close(fd) == 0; }

FileResult RemoveName(const char* path) {
    // DeleteFileA removes a symbolic link itself, never its target.
    if (::DeleteFileA(path) != FALSE) return {};
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    // A folder at the name refuses deletion as a file does that one may not
    // delete; which of the two it is, its attributes tell.
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return FileError::NotRegular;
    return ErrorOfLastError(code);
}

}  // namespace Descriptors

bool RenameNoReplace(const char* from, const char* to) {
    if (!from || !to) return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
    return ::MoveFileExA(from, to, 0) != FALSE;
}

FileResult ReplaceName(const char* from, const char* to) {
    if (!from || !to) return FileError::NotOpen;
    // A symbolic link at to is replaced itself, never followed.
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != FALSE) return {};
    const DWORD code = ::GetLastError();
    // A folder at to refuses the move as a file does that one may not
    // replace; which of the two it is, its attributes tell.
    const DWORD attributes = ::GetFileAttributesA(to);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return FileError::NotRegular;
    return ErrorOfLastError(code);
}

bool GetOwnModulePath(char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    HMODULE module = nullptr;
    // The module that holds this function: the DLL when linked into it, the
    // program otherwise. The reference count is left alone.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&GetOwnModulePath), &module))
        return false;
    const DWORD room = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
    const DWORD length = ::GetModuleFileNameA(module, out, room);
    // A path that fills the buffer has been cut (and, on older systems, is
    // not terminated).
    if (length == 0 || length >= room) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace Platform
