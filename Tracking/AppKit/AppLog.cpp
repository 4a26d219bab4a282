#include "AppKit/AppLog.h"

#include <cstring>
#include <new>

#include "LogStore/LogFile.h"
#include "LogWriter/LogWriter.h"
#include "Platform/FileSystem.h"
#include "Util/ByteOrder.h"

namespace Tracking {

namespace {

bool IsSeparator(char c) { return c == '/' || c == Platform::kPathSeparator; }

// The lock held, or why not: another holder for the whole wait, or no lock
// to be had at all (its file beside the log cannot be made or used).
zodezazo_result LockResult(const CScopedLogLock& lock) {
    switch (lock.Result()) {
        case LogLockResult::Obtained:
            return ZODEZAZO_OK;
        case LogLockResult::TimedOut:
            return ZODEZAZO_E_LOCKED;
        case LogLockResult::NoLock:
            break;
    }
    return ZODEZAZO_E_IO;
}

// Something is at path: a file, a folder or anything else.
bool Exists(const char* path) {
    Platform::FileStatus status;
    return static_cast<bool>(Platform::GetFileStatus(path, status));
}

}  // namespace

bool FolderOf(const char* path, char* out, std::size_t capacity) {
    const std::size_t length = std::strlen(path);
    std::size_t end = length;
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    // The separator itself goes, unless it is all there is ("/").
    if (end > 1) --end;
    if (end >= capacity) return false;
    std::memcpy(out, path, end);
    out[end] = '\0';
    return true;
}

bool FolderWithSeparator(const char* base, char* out, std::size_t capacity) {
    const std::size_t length = std::strlen(base);
    const bool ends = length != 0 && IsSeparator(base[length - 1]);
    const std::size_t needed = length + (ends ? 0 : 1);
    if (needed >= capacity) return false;
    std::memcpy(out, base, length);
    if (!ends) out[length] = Platform::kPathSeparator;
    out[needed] = '\0';
    return true;
}

bool NewLogHeader(GuidMode guidMode, const LogGeometry& geometry, LogHeader& header) {
    return MakeNewLogHeader(guidMode, geometry, header);
}

zodezazo_result InspectLogFile(const char* logPath, GuidMode guidMode, LogHeader& header) {
    if (!Exists(logPath)) return ZODEZAZO_E_NOT_FOUND;
    // The file layer opens regular files only; one that exists and does not
    // open is a folder, a device, a pipe, or a file closed to this user.
    CLogFile file;
    if (!file.Open(logPath, CLogFile::Access::Read)) return ZODEZAZO_E_NOT_REGULAR_FILE;
    unsigned char bytes[kLogHeaderSize];
    if (file.ReadAt(0, bytes, sizeof bytes) != sizeof bytes) return ZODEZAZO_E_BAD_FORMAT;
    LogHeader decoded;
    DecodeLogHeader(bytes, decoded);
    if (!IsUsableLogHeader(decoded) || std::memcmp(decoded.magic, MagicFor(guidMode), kMagicSize) != 0)
        return ZODEZAZO_E_BAD_FORMAT;
    header = decoded;
    return ZODEZAZO_OK;
}

CAppLog::CAppLog() = default;
CAppLog::~CAppLog() = default;

zodezazo_result CAppLog::Open(const char* baseFolder) {
    char folder[Platform::kMaxPath];
    LogPlacement placement;
    if (!FolderWithSeparator(baseFolder, folder, sizeof folder) || !PlaceLog(folder, placement))
        return ZODEZAZO_E_TOO_LARGE;
    char logFolder[Platform::kMaxPath];
    if (!FolderOf(placement.logPath, logFolder, sizeof logFolder)) return ZODEZAZO_E_TOO_LARGE;
    if (!Exists(logFolder)) return ZODEZAZO_E_NOT_FOUND;
    LogHeader header;
    const zodezazo_result found = InspectLogFile(placement.logPath, placement.guidMode, header);
    if (found != ZODEZAZO_OK && found != ZODEZAZO_E_NOT_FOUND) return found;
    try {
        writer_ = std::make_unique<CLogWriter>(placement.logPath, placement.guidMode);
    } catch (const std::bad_alloc&) {
        return ZODEZAZO_E_OUT_OF_MEMORY;
    }
    placement_ = placement;
    return ZODEZAZO_OK;
}

zodezazo_result CAppLog::CheckBundleFits(uint32_t length) {
    LogHeader header;
    const zodezazo_result found = InspectLogFile(placement_.logPath, placement_.guidMode, header);
    if (found == ZODEZAZO_E_NOT_FOUND) {
        // The first bundle makes the log from the settings beside it.
        if (!NewLogHeader(placement_.guidMode, GeometryFromSettings(placement_.logPath), header))
            return ZODEZAZO_E_BAD_FORMAT;
    } else if (found != ZODEZAZO_OK) {
        return found;
    }
    if (SlotPrefixSize(placement_.guidMode) + static_cast<uint64_t>(length) > header.slotSize)
        return ZODEZAZO_E_TOO_LARGE;
    if (header.lastBundleNumber == UINT32_MAX) return ZODEZAZO_E_FULL;
    return ZODEZAZO_OK;
}

zodezazo_result CAppLog::AddBundle(const unsigned char* payload, uint32_t length, const unsigned char* recordId,
                                   uint32_t& number) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked before the lock, whose file beside the log the lock would
    // make: a bundle that cannot go in leaves the folder as it was.
    const zodezazo_result fits = CheckBundleFits(length);
    if (fits != ZODEZAZO_OK) return fits;
    // The writer takes the lock again for itself; held here first, a lock
    // that cannot be had is told apart from a write that failed.
    CScopedLogLock lock(lock_, placement_.logPath);
    const zodezazo_result locked = LockResult(lock);
    if (locked != ZODEZAZO_OK) return locked;
    const uint32_t added = writer_->AddBundle(payload, length, reinterpret_cast<const char*>(recordId));
    if (added == 0) {
        // Another process may have changed the log since the check.
        const zodezazo_result reason = CheckBundleFits(length);
        return reason != ZODEZAZO_OK ? reason : ZODEZAZO_E_IO;
    }
    number = added;
    return ZODEZAZO_OK;
}

void CAppLog::SetDurable(bool durable) {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_->SetDurable(durable);
}

template <typename Use>
zodezazo_result CAppLog::WithLockedHeader(Use use) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A log that is not there, or no log, is told before the lock, whose
    // file beside the log the lock would make.
    LogHeader header;
    zodezazo_result found = InspectLogFile(placement_.logPath, placement_.guidMode, header);
    if (found != ZODEZAZO_OK) return found;
    CScopedLogLock lock(lock_, placement_.logPath);
    const zodezazo_result locked = LockResult(lock);
    if (locked != ZODEZAZO_OK) return locked;
    // The header as the file holds it now, under the lock.
    found = InspectLogFile(placement_.logPath, placement_.guidMode, header);
    if (found != ZODEZAZO_OK) return found;
    return use(header);
}

zodezazo_result CAppLog::ReadStatus(uint32_t& flags) {
    return WithLockedHeader([&](const LogHeader& header) {
        flags = header.statusFlags;
        return ZODEZAZO_OK;
    });
}

zodezazo_result CAppLog::ClearStatus(uint32_t flags) {
    return WithLockedHeader([&](const LogHeader& header) {
        // Bits the component set meanwhile stay as the file has them.
        const uint32_t word = header.statusFlags & ~flags;
        if (word == header.statusFlags) return ZODEZAZO_OK;
        CLogFile file;
        if (!file.Open(placement_.logPath, CLogFile::Access::Update)) return ZODEZAZO_E_IO;
        const HeaderWordBytes encoded = EncodeHeaderWord(LogHeaderWord::StatusFlags, word);
        if (!file.WriteAt(encoded.offset, encoded.bytes, kHeaderWordSize) || !file.Close()) return ZODEZAZO_E_IO;
        return ZODEZAZO_OK;
    });
}

}  // namespace Tracking
