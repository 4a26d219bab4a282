#include "ToolSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "Platform/FileSystem.h"
#include "Util/KeyMaterial.h"
#include "Util/SecureBuffer.h"

namespace Tools {

namespace fs = std::filesystem;

namespace {

// The one-line reason a file named what could not be read.
std::string ReadFailure(Platform::FileError error, const std::string& path, const std::string& what) {
    switch (error) {
        case Platform::FileError::NotFound:
            return what + " " + path + " does not exist";
        case Platform::FileError::NotRegular:
            return what + " " + path + " is not a file";
        case Platform::FileError::ShortRead:
            return "cannot read " + what + " " + path + ": it became shorter";
        default:
            return "cannot read " + what + " " + path + ": " + std::strerror(errno);
    }
}

}  // namespace

std::vector<unsigned char> ReadWholeFile(const std::string& path, uint64_t limit, const std::string& what) {
    // Every check is made on the file that was opened, never on the path
    // before: a FIFO is refused, not waited on.
    std::vector<unsigned char> bytes;
    const auto allocate = [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    };
    Platform::FileStatus opened;
    const Platform::FileResult read = Platform::ReadWholeFile(path.c_str(), limit, allocate, &opened);
    if (read.Error() == Platform::FileError::TooLarge)
        throw ToolError(what + " " + path + " has " + std::to_string(opened.size) + " bytes, more than the " +
                        std::to_string(limit) + " accepted");
    if (!read) throw ToolError(ReadFailure(read.Error(), path, what));
    return bytes;
}

void RequireReadableFile(const std::string& path, const std::string& what) {
    Platform::RegularFile file;
    if (const Platform::FileResult opened = file.Open(path.c_str(), Platform::RegularFile::Access::Read); !opened)
        throw ToolError(ReadFailure(opened.Error(), path, what));
}

void SecureWipeVector(std::vector<unsigned char>& bytes) {
    // The wipe has to come before clear(), which resets the size but leaves the old bytes in the
    // allocation.
    Tracking::SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

namespace {

// ".NAME.tmp" and digits: the sibling through which ReplaceFile renames.
bool IsTemporaryOf(const std::string& entry, const std::string& name) {
    const std::string prefix = "." + name + ".tmp";
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return false;
    // For the name "set.xml" the prefix is ".set.xml.tmp": ".set.xml.tmp42" matches, while
    // ".set.xml.tmp" (no digits) and ".set.xml.tmp4a" do not.
    return entry.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Temporaries an earlier run left when it was killed between naming its
// file and renaming it (or on a file system without anonymous files, while
// it wrote): they may hold a plain copy of the secrets.
void RemoveStaleTemporaries(const fs::path& folder, const std::string& name) {
    std::error_code error;
    // A failed removal does not end the scan, because increment() sets error anew before the
    // condition tests it. A folder that cannot be listed is passed over silently.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (IsTemporaryOf(it->path().filename().string(), name)) fs::remove(it->path(), error);
    }
}

}  // namespace

void ReplaceFile(const std::string& path, const void* data, std::size_t size, bool ownerOnly) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw ToolError("the folder of " + path + " does not exist");
    if (fs::is_directory(target, error)) throw ToolError(path + " is a folder");
    const std::string name = target.filename().string();
    RemoveStaleTemporaries(folder, name);

    std::random_device random;
    const std::string temporary = (folder / ("." + name + ".tmp" + std::to_string(random()))).string();
    const auto permissions =
        ownerOnly ? Platform::FilePermissions::OwnerOnly : Platform::FilePermissions::OwnerWrites;
    // The content is written into a file without a name, so a kill while it
    // is written leaves nothing behind; it gets its temporary name only once
    // it is whole, for the rename that puts it in place at once (a link at
    // path is replaced, never followed). Where the file system has no
    // anonymous files, the named temporary is made by the safe create and
    // written directly (and a later run removes it if this one is killed).
    Platform::RegularFile file;
    const bool anonymous = static_cast<bool>(file.CreateUnnamed(folder.string().c_str(), permissions));
    if (!anonymous && !file.CreateNew(temporary.c_str(), permissions))
        throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    Platform::FileResult written = file.WriteAt(0, data, size);
    int reason = errno;
    if (written && anonymous) {
        written = file.GiveName(temporary.c_str());
        reason = errno;
    }
    if (const Platform::FileResult closed = file.Close(); !closed && written) {
        written = closed;
        reason = errno;
    }
    if (written) {
        written = Platform::ReplaceName(temporary.c_str(), path.c_str());
        reason = errno;
    }
    if (!written) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw ToolError("cannot write " + path + ": " + std::strerror(reason));
    }
}

Tracking::GuidMode GuidModeOption(int guid) { return Tracking::GuidModeFromByte(static_cast<unsigned char>(guid)); }

std::string LogPathForBase(const std::string& baseFolder, Tracking::GuidMode guidMode) {
    return (fs::path(baseFolder) / "components" / "ek" /
            (guidMode == Tracking::GuidMode::Vek1 ? "events_v1.log" : "events.log"))
        .string();
}

std::string SettingsPathForLog(const std::string& logPath) {
    const fs::path log(logPath);
    // "a/events.log" gives "a/set.xml", and a bare "events.log" gives "set.xml".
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
    // The 2 s here is only message text; the wait itself belongs to the lock, so the two must be
    // changed together.
    throw ToolError("the log " + logPath + " stayed locked by another process for 2 s");
}

void RequireKeyMaterial() {
    Tracking::SecureBuffer material;
    if (Tracking::LoadFileKeyMaterial(material)) return;
    // Zeroed so that the message can fall back to "(no path)" if no path is written into it.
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
        // Named bits are cleared as they are printed, so whatever remains after the loop has no
        // name in the table.
        flags &= ~entry.bit;
    }
    if (flags != 0) {
        // The longest text is "0x" with eight digits and the terminator, 11 bytes.
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%x", flags);
        if (!text.empty()) text += "|";
        text += rest;
    }
    return text;
}

}  // namespace Tools
