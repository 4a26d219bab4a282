#include "ToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "LogStore/LogFormat.h"
#include "LogStore/LogIO.h"
#include "Platform/FileSystem.h"
#include "Util/KeyMaterial.h"
#include "Util/SecureBuffer.h"

namespace Tools {

namespace fs = std::filesystem;

std::vector<unsigned char> ReadWholeFile(const std::string& path, uint64_t limit, const std::string& what) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) throw ToolError(what + " " + path + " does not exist");
    if (!fs::is_regular_file(status)) throw ToolError(what + " " + path + " is not a file");
    const uint64_t size = fs::file_size(path, error);
    if (error) throw ToolError("cannot read the size of " + what + " " + path);
    if (size > limit)
        throw ToolError(what + " " + path + " has " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(limit) + " accepted");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ToolError("cannot open " + what + " " + path);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    if (size != 0 && !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ToolError("cannot read " + what + " " + path);
    return bytes;
}

void SecureWipeVector(std::vector<unsigned char>& bytes) {
    Tracking::SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

void ReplaceFile(const std::string& path, const void* data, std::size_t size, bool ownerOnly) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw ToolError("the folder of " + path + " does not exist");
    if (fs::is_directory(target, error)) throw ToolError(path + " is a folder");

    std::random_device random;
    const std::string temporary =
        (folder / ("." + target.filename().string() + ".tmp" + std::to_string(random()))).string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    bool good = true;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const int savedErrno = errno;
    if (::close(fd) != 0) good = false;
    if (!good || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = good ? errno : savedErrno;
        ::unlink(temporary.c_str());
        throw ToolError("cannot write " + path + ": " + std::strerror(reason));
    }
}

std::string LogPathForBase(const std::string& baseFolder, int guidMode) {
    return (fs::path(baseFolder) / "components" / "ek" / (guidMode == 1 ? "events_v1.log" : "events.log"))
        .string();
}

std::string SettingsPathForLog(const std::string& logPath) {
    const fs::path log(logPath);
    return (log.has_parent_path() ? log.parent_path() / "set.xml" : fs::path("set.xml")).string();
}

void RequireLogLock(const Tracking::CScopedLogLock& lock, const std::string& logPath) {
    switch (lock.Result()) {
        case Tracking::LogLockResult::Obtained:
            return;
        case Tracking::LogLockResult::NoLock:
            throw ToolError("cannot open the lock of " + logPath);
        case Tracking::LogLockResult::TimedOut:
            break;
    }
    throw ToolError("the log " + logPath + " stayed locked by another process for 2 s");
}

void RequireKeyMaterial() {
    Tracking::SecureBuffer material;
    if (Tracking::LoadFileKeyMaterial(material)) return;
    char keyPath[Platform::kMaxPath] = {};
    Tracking::GetKeyMaterialPath(keyPath, sizeof keyPath);
    throw ToolError(std::string("no usable key material at ") + (keyPath[0] ? keyPath : "(no path)") + " (set " +
                    Tracking::kKeyMaterialVariable + " to a file of " + std::to_string(Tracking::kKeyMaterialSize) +
                    " bytes)");
}

std::string StatusFlagNames(uint32_t flags) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {Tracking::StatusKeyPending, "StatusKeyPending"},
        {Tracking::StatusDeactivate, "StatusDeactivate"},
        {Tracking::StatusSuspend, "StatusSuspend"},
        {Tracking::StatusSendEnvironment, "StatusSendEnvironment"},
    };
    if (flags == 0) return "none";
    std::string text;
    for (const auto& entry : kNames) {
        if ((flags & entry.bit) == 0) continue;
        if (!text.empty()) text += "|";
        text += entry.name;
        flags &= ~entry.bit;
    }
    if (flags != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%x", flags);
        if (!text.empty()) text += "|";
        text += rest;
    }
    return text;
}

}  // namespace Tools
