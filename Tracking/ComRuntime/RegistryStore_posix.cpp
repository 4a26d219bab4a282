// The registry's folder, its lock file and the atomic replacement of its
// hive (ComRuntime/Registry.h).

#include "ComRuntime/RegistryStore_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/UniqueFd.h"

namespace ComRuntime::RegistryStore {

using RegistryHive::Hive;
using RegistryHive::kMaxHiveBytes;

namespace {

constexpr const char* kHiveName = "hive";
constexpr const char* kLockName = "hive.lock";
constexpr const char* kTempName = "hive.tmp";
constexpr LONG kErrorRegistryQuotaLimit = 613;  // ERROR_REGISTRY_QUOTA_LIMIT

// Translates failures of preparing the folder, locking and saving. LoadHive chooses its own codes,
// so the default here can be a write fault.
LONG ErrorFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case EEXIST:
    case EISDIR:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_WRITE_FAULT;
    }
}

LONG RegistryFolder(std::string& folder) {
    const char* named = std::getenv("ZODEZAZO_REGISTRY");
    // An explicit folder is used as it stands, even a relative one; an empty variable counts as
    // unset.
    if (named != nullptr && *named != '\0') {
        folder = named;
        return ERROR_SUCCESS;
    }
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and the search goes on to the home directory.
    if (dataHome != nullptr && dataHome[0] == '/') {
        folder = std::string(dataHome) + "/zodezazo/registry";
        return ERROR_SUCCESS;
    }
    std::string home;
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        home = value;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr)
            return ERROR_PATH_NOT_FOUND;
        // pw_dir points into buffer, so it is copied before the block ends.
        home = found->pw_dir;
    }
    folder = home + "/.local/share/zodezazo/registry";
    return ERROR_SUCCESS;
}

// Creates each missing folder from the top down. "/a/b" tries "/a" at index 2 and "/a/b" at the
// end; starting at index 1 skips the root.
LONG EnsureFolder(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string prefix = folder.substr(0, at);
        // A doubled slash would only repeat the folder just handled.
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        int error = errno;
        struct stat status{};
        // An existing entry is accepted if it is a directory; stat follows links, so a link to a
        // directory will do. A plain file in the way is an error.
        if (error == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
        return ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

// When there is no file, hive is left untouched, so a caller's fresh Hive stands for the empty
// registry.
LONG LoadHive(const std::string& folder, Hive& hive) {
    std::string path = folder + '/' + kHiveName;
    Platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        // No hive yet (or no folder): the registry is empty.
        if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
    }
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return ERROR_READ_FAULT;
    // The size is checked before that much memory is allocated.
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > kMaxHiveBytes) return ERROR_BADDB;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ERROR_READ_FAULT;
        // The file ended before the size that fstat gave; the text is cut to what arrived and
        // ParseHive decides whether it is whole.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    // Parsing into a separate hive keeps a damaged file from leaving the caller's hive half
    // filled.
    Hive parsed;
    if (!ParseHive(text, parsed)) return ERROR_BADDB;
    hive = std::move(parsed);
    return ERROR_SUCCESS;
}

// Writes the hive beside the old one and renames it into place: the old hive
// stays whole until the new one is complete on disk.
LONG SaveHive(const std::string& folder, const Hive& hive) {
    std::string text = SerializeHive(hive);
    if (text.size() > kMaxHiveBytes) return kErrorRegistryQuotaLimit;
    std::string temp = folder + '/' + kTempName;
    std::string target = folder + '/' + kHiveName;
    // A temporary a killed run left, or a link planted at its name, goes:
    // the hive is never written through a link.
    Platform::RegularFile created;
    if (!created.CreateAnew(temp.c_str(), Platform::FilePermissions::OwnerWrites)) return ErrorFromErrno(errno);
    Platform::UniqueFd file(created.Release());
    int error = 0;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(file.get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (!file.close() && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return ErrorFromErrno(error);
    }
    // Make the rename itself durable; the change is complete either way.
    Platform::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) ::fsync(directory.get());
    return ERROR_SUCCESS;
}

}  // namespace

// Takes no lock: a rename during the read does not disturb the file already open. Whatever the
// operation changes in hive is dropped.
LONG Inspect(const std::function<LONG(Hive&)>& operation) {
    std::string folder;
    LONG result = RegistryFolder(folder);
    if (result != ERROR_SUCCESS) return result;
    Hive hive;
    result = LoadHive(folder, hive);
    if (result != ERROR_SUCCESS) return result;
    return operation(hive);
}

LONG Change(const std::function<LONG(Hive&, bool& changed)>& operation) {
    std::string folder;
    LONG result = RegistryFolder(folder);
    if (result != ERROR_SUCCESS) return result;
    result = EnsureFolder(folder);
    if (result != ERROR_SUCCESS) return result;
    std::string lockPath = folder + '/' + kLockName;
    // The lock needs a file of its own. SaveHive replaces "hive", so a lock on that file would
    // stay with the old one while the next writer locked the new one. Each call opens the file
    // anew, and flock belongs to that opening, so threads queue here as well as processes.
    Platform::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock) return ErrorFromErrno(errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return ErrorFromErrno(errno);
    }
    // The hive is loaded only once the lock is held; loaded earlier, it could miss another
    // writer's change and the save would undo it.
    Hive hive;
    result = LoadHive(folder, hive);
    if (result != ERROR_SUCCESS) return result;
    bool changed = false;
    result = operation(hive, changed);
    // An operation that fails, or that reports no change, leaves the file as it was.
    if (result == ERROR_SUCCESS && changed) result = SaveHive(folder, hive);
    return result;  // closing the lock file releases the lock
}

}  // namespace ComRuntime::RegistryStore
