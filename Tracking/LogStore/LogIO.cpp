// CLogIO's life and its one reading routine.
#include "LogStore/LogIO.h"

#include <cstring>
#include <new>

#include "LogStore/LogFile.h"
#include "Platform/DebugOutput.h"
#include "Settings/KeyBlock.h"
#include "Settings/Settings.h"
#include "Util/ByteOrder.h"

namespace Tracking {

CLogIO::CLogIO() = default;

CLogIO::~CLogIO() {
    // An operation that returned without releasing leaves the mutex owned by
    // this thread; the application would then wait on it in vain.
    if (lockDepth_ > 0) Platform::DebugOutput("EK: Mutex count is not zero on destruction of CLogIO object!\n");
}

void CLogIO::SetLogPath(const char* path) {
    logPath_[0] = '\0';
    if (path == nullptr) return;
    std::size_t length = strnlen(path, sizeof(logPath_));
    if (length >= sizeof(logPath_)) return;
    std::memcpy(logPath_, path, length + 1);
}

void CLogIO::SetGuidOn(unsigned char mode) { guidMode_ = mode; }

bool CLogIO::NoteFileIdentity() {
    Platform::FileStatus status;
    if (!Platform::GetFileStatus(logPath_, status)) return false;
    cachedDevice_ = status.device;
    cachedInode_ = status.inode;
    cachedSize_ = status.size;
    return true;
}

bool CLogIO::ReadIndex(CLogFile& file, const LogHeader& header) {
    const uint32_t count = IndexEntryCount(header);
    orderValid_ = false;
    pendingEntries_ = 0;
    lastUsedHint_ = 0;
    try {
        index_.resize(count);
    } catch (const std::bad_alloc&) {
        index_.clear();
        return false;
    }
    // The entries are read straight into the index and decoded where they
    // lie, so that reading needs no second buffer of the index's size.
    auto* bytes = reinterpret_cast<unsigned char*>(index_.data());
    const std::size_t length = static_cast<std::size_t>(count) * 4;
    // An index is used only when it was read whole.
    if (count != 0 && file.ReadAt(header.indexOffset, bytes, length) != length) {
        index_.clear();
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = DecodeFixed32(bytes + 4 * static_cast<std::size_t>(i));
        index_[i] = number;
        if (number != 0) {
            ++pendingEntries_;
            lastUsedHint_ = i;
        }
    }
    return true;
}

bool CLogIO::ReadLog() {
    CLogFile file;
    OpenedLog opened;
    return ReadLog(file, false, opened);
}

bool CLogIO::ReadLog(CLogFile& file, bool forUpdate, OpenedLog& opened) {
    opened = OpenedLog();
    // An operation that will write opens the file for update at once; a file
    // that allows only reading is still read, and the operation learns that
    // its writes cannot reach the file.
    if (forUpdate && file.Open(logPath_, "r+b")) {
        opened.updatable = true;
    } else if (!file.Open(logPath_, "rb")) {
        InvalidateCache();
        return false;
    }

    // The header is read every time: it is 32 bytes, and it is the one place
    // where every change of another process shows (the change counter moves
    // with every bundle added and every acknowledgement). Time stamps of the
    // file do not serve: last-access times often stand still, and whole
    // seconds are too coarse for a writer that adds a bundle at once.
    unsigned char bytes[kLogHeaderSize];
    if (file.ReadAt(0, bytes, sizeof(bytes)) != sizeof(bytes)) {
        InvalidateCache();
        return false;
    }
    LogHeader fileHeader;
    DecodeLogHeader(bytes, fileHeader);
    // Offsets that put the index inside the header or behind the slots, or
    // slots without a size, cannot be a log; nothing is sized from them.
    if (!IsUsableLogHeader(fileHeader)) {
        InvalidateCache();
        return false;
    }

    // The status of the file opened, not of whatever the path names now.
    Platform::FileStatus status;
    const bool haveStatus = file.Status(status);
    const bool unchanged = cacheValid_ && haveStatus && std::memcmp(bytes, cachedHeaderBytes_, sizeof(bytes)) == 0 &&
                           status.device == cachedDevice_ && status.inode == cachedInode_ &&
                           status.size == cachedSize_ && index_.size() == IndexEntryCount(fileHeader);
    if (!unchanged) {
        InvalidateCache();
        if (!ReadIndex(file, fileHeader)) return false;
        std::memcpy(cachedHeaderBytes_, bytes, sizeof(bytes));
        cachedDevice_ = status.device;
        cachedInode_ = status.inode;
        cachedSize_ = status.size;
        // Without the file's status the next read cannot tell whether the
        // file was replaced, so this copy serves this operation only.
        cacheValid_ = haveStatus;
    }
    opened.sizeKnown = haveStatus;
    opened.size = status.size;
    opened.identity.known = haveStatus;
    opened.identity.device = status.device;
    opened.identity.inode = status.inode;
    opened.identity.birthTimeNs = status.birthTimeNs;
    opened.identity.userId = fileHeader.userId;
    opened.identity.changeCounter = fileHeader.changeCounter;
    opened.identity.lastBundleNumber = fileHeader.lastBundleNumber;
    if (!unchanged) ApplyHeldFreeings(opened.identity);

    header_ = fileHeader;
    if (unwrittenSetFlags_ != 0 || unwrittenClearFlags_ != 0) {
        // Bits changed while the file could not be had stay in force, and
        // this is the next chance to write them.
        header_.statusFlags = (header_.statusFlags | unwrittenSetFlags_) & ~unwrittenClearFlags_;
        WriteUnwrittenStatusFlags();
    }
    return true;
}

bool CLogIO::IsSameLog(const LogIdentity& then, const LogIdentity& now) {
    return then.known && now.known && then.device == now.device && then.inode == now.inode &&
           then.birthTimeNs == now.birthTimeNs && then.userId == now.userId &&
           now.changeCounter >= then.changeCounter && now.lastBundleNumber >= then.lastBundleNumber;
}

void CLogIO::ApplyHeldFreeings(const LogIdentity& log) {
    if (heldFreeings_.empty()) return;
    if (!IsSameLog(heldLog_, log)) {
        heldFreeings_.clear();
        return;
    }
    // An entry that no longer holds its number was freed in the file after
    // all, or its slot went to a new bundle: that one is the file's again.
    std::size_t kept = 0;
    for (const HeldFreeing& held : heldFreeings_) {
        if (held.position >= index_.size() || index_[held.position] != held.number) continue;
        FreeEntry(held.position);
        heldFreeings_[kept++] = held;
    }
    heldFreeings_.resize(kept);
}

bool CLogIO::BuildKeyBlock(unsigned char* destination, uint32_t& length) {
    return Tracking::BuildKeyBlock(logPath_, header_.userId, destination, length);
}

uint16_t CLogIO::GetBundleSize() {
    if (AcquireLogLock()) {
        const bool read = ReadLog();
        ReleaseLogLock();
        if (read) return header_.slotSize;
    }
    if (logPath_[0] == '\0') return 0;
    // The settings document gives the size the application creates its log
    // with; reading it needs no lock.
    uint32_t logSizeMax = 0;
    if (!ReadSettings(logPath_, &header_, &logSizeMax, nullptr, nullptr, nullptr, nullptr, nullptr)) return 0;
    return header_.slotSize;
}

}  // namespace Tracking
