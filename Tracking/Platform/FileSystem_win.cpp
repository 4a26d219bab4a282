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

}  // namespace

bool GetFileStatus(const char* path, FileStatus& status) {
    if (!path) return false;
    struct _stat64 info;
    if (::_stat64(path, &info) != 0) return false;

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
    return true;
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
bool Descriptors::Status(int fd, FileStatus& status, bool& regular) {
    struct _stat64 info;
    if (fd < 0 || ::_fstat64(fd, &info) != 0) return false;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION byHandle;
    if (handle == INVALID_HANDLE_VALUE || ::GetFileInformationByHandle(handle, &byHandle) == FALSE) return false;
    FileStatus result;
    result.size = static_cast<uint64_t>(info.st_size);
    result.device = byHandle.dwVolumeSerialNumber;
    result.inode = (static_cast<uint64_t>(byHandle.nFileIndexHigh) << 32) | byHandle.nFileIndexLow;
    // No creation time: NTFS gives a file made anew at a name the creation
    // time of the one deleted there shortly before (tunnelling), and its file
    // index already changes with every new file (it carries a sequence
    // number), which is what tells the two apart.
    result.birthTimeNs = 0;
    status = result;
    regular = (info.st_mode & _S_IFMT) == _S_IFREG && ::GetFileType(handle) == FILE_TYPE_DISK;
    return true;
}

namespace Descriptors {

int Open(const char* path, RegularFile::Access access) {
    const int flags = access == RegularFile::Access::Update ? _O_RDWR : _O_RDONLY;
    return ::_open(path, flags | _O_BINARY | _O_NOINHERIT);
}

}  // namespace Descriptors

bool RegularFile::CreateNew(const char* path) {
    Close();
    if (!path) return false;
    descriptor_ = ::_open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return descriptor_ >= 0;
}

namespace {

// The C runtime has no positioned read or write of its own: a seek before
// each is one system call more. Its calls take at most an int's worth.
constexpr std::size_t kMaxPiece = 0x40000000u;

bool SeekTo(int descriptor, uint64_t offset) {
    return descriptor >= 0 && offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::_lseeki64(descriptor, static_cast<__int64>(offset), SEEK_SET) == static_cast<__int64>(offset);
}

}  // namespace

std::size_t RegularFile::ReadAt(uint64_t offset, void* destination, std::size_t count) {
    if (!SeekTo(descriptor_, offset)) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        const int n = ::_read(descriptor_, out + done, static_cast<unsigned>(left < kMaxPiece ? left : kMaxPiece));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool RegularFile::WriteAt(uint64_t offset, const void* source, std::size_t count) {
    if (!SeekTo(descriptor_, offset)) return false;
    const auto* in = static_cast<const unsigned char*>(source);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        const int n = ::_write(descriptor_, in + done, static_cast<unsigned>(left < kMaxPiece ? left : kMaxPiece));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RenameNoReplace(const char* from, const char* to) {
    if (!from || !to) return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
    return ::MoveFileExA(from, to, 0) != FALSE;
}

bool ShrinkFile(const char* path, uint64_t length, FileStatus* after) {
    if (!path) return false;
    UniqueFd file(::_open(path, _O_RDWR | _O_BINARY));
    if (!file) return false;
    FileStatus status;
    bool regular = false;
    if (!Descriptors::Status(file.get(), status, regular) || !regular) return false;
    if (status.size > length) {
        // length < size <= INT64_MAX, so the conversion keeps the value.
        if (::_chsize_s(file.get(), static_cast<__int64>(length)) != 0) return false;
        status.size = length;
    }
    if (after) *after = status;
    return true;
}

bool WriteNewFile(const char* path, const void* data, std::size_t size) {
    if (!path || (!data && size != 0)) return false;
    // The bytes go into a new file beside the name, which then takes the
    // name's place with a rename: a rename replaces a link that stands at the
    // name, never the file it leads to. Deleting the name first would not do
    // under Wine, whose DeleteFileA removes the file that a link of the host
    // leads to and leaves the link. CREATE_NEW refuses any name already
    // there, a link planted at the new file's name included.
    char fresh[kMaxPath + 32];
    const int length = std::snprintf(fresh, sizeof fresh, "%s.%lu.new", path, ::GetCurrentProcessId());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof fresh) return false;
    HANDLE file = ::CreateFileA(fresh, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    bool good = true;
    std::size_t done = 0;
    while (good && done < size) {
        const std::size_t left = size - done;
        const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        good = ::WriteFile(file, bytes + done, piece, &written, nullptr) != FALSE && written != 0;
        done += written;
    }
    good = ::CloseHandle(file) != FALSE && good;
    if (good && ::MoveFileExA(fresh, path, MOVEFILE_REPLACE_EXISTING)) return true;
    // The new file is this call's own: removing it touches nothing else.
    ::DeleteFileA(fresh);
    return false;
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
