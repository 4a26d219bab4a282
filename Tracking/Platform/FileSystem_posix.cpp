#include "Platform/FileSystem.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/UniqueFd_posix.h"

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

void FromStat(const struct stat& st, FileStatus& status) {
    status.size = static_cast<uint64_t>(st.st_size);
    status.accessTime = static_cast<int64_t>(st.st_atim.tv_sec);
    status.modificationTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    status.modificationTimeNs = static_cast<int64_t>(st.st_mtim.tv_nsec);
    status.device = static_cast<uint64_t>(st.st_dev);
    status.inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

bool GetFileStatus(const char* path, FileStatus& status) {
    if (!path) return false;
    struct stat st{};
    if (::stat(path, &st) != 0) return false;
    FromStat(st, status);
    return true;
}

bool GetOpenFileStatus(std::FILE* stream, FileStatus& status) {
    if (stream == nullptr) return false;
    struct stat st{};
    if (::fstat(::fileno(stream), &st) != 0) return false;
    FromStat(st, status);
    return true;
}

std::FILE* CreateNewFile(const char* path, bool& existed) {
    existed = false;
    if (path == nullptr || path[0] == '\0') return nullptr;
    // The mode a stream opened for writing gets: 0666 less the umask.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        existed = errno == EEXIST;
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "r+b");
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return stream;
}

bool GetFullPath(const char* path, char* out, std::size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    if (!path) return false;
    try {
        std::string joined;
        if (path[0] != '/') {
            char cwd[PATH_MAX];
            if (!::getcwd(cwd, sizeof cwd)) return false;
            joined = cwd;
            joined += '/';
        }
        joined += path;

        std::vector<std::string_view> parts;
        std::string_view rest(joined);
        while (!rest.empty()) {
            std::size_t slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
                continue;
            }
            parts.push_back(part);
        }

        std::string result;
        for (std::string_view part : parts) {
            result += '/';
            result += part;
        }
        const std::size_t length = std::strlen(path);
        if (result.empty() || (length > 0 && path[length - 1] == '/')) result += '/';
        return CopyOut(result, out, capacity);
    } catch (...) {
        out[0] = '\0';
        return false;
    }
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

bool ShrinkFile(const char* path, uint64_t length) {
    if (!path) return false;
    UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) <= length) return true;
    // length is below the file's size here, so it fits off_t.
    int rc;
    do {
        rc = ::ftruncate(fd.get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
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
