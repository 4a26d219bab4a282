#include "LogStore/IndexCache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "LogStore/LogFile.h"
#include "LogStore/LogIndex.h"
#include "Util/ByteOrder.h"

namespace Tracking {

bool IsSameLog(const LogIdentity& then, const LogIdentity& now) {
    return then.known && now.known && then.file == now.file && then.userId == now.userId &&
           now.changeCounter >= then.changeCounter && now.lastBundleNumber >= then.lastBundleNumber;
}

bool CIndexCache::Refresh(CLogFile& file, CLogIndex& index) {
    indexWasRead_ = false;
    // The header is read every time: it is 32 bytes, and it is the one place
    // where every change of another process shows. Time stamps of the file
    // do not serve: last-access times often stand still, and whole seconds
    // are too coarse for a writer that adds a bundle at once.
    unsigned char bytes[kLogHeaderSize];
    if (file.ReadAt(0, bytes, sizeof(bytes)) != sizeof(bytes)) {
        Invalidate();
        return false;
    }
    LogHeader fileHeader;
    DecodeLogHeader(bytes, fileHeader);
    // Offsets that put the index inside the header or behind the slots, or
    // slots without a size, cannot be a log; nothing is sized from them.
    if (!IsUsableLogHeader(fileHeader)) {
        Invalidate();
        return false;
    }

    // The identity of the file that was opened and read, not of whatever the
    // path names by now: a log replaced in between must not lend its
    // identity to the other's header.
    Platform::FileStatus status;
    const bool haveStatus = file.Status(status);
    const FileId opened = FileId::Of(status);
    const bool unchanged = valid_ && haveStatus && std::memcmp(bytes, headerBytes_, sizeof(bytes)) == 0 &&
                           opened == cachedFile_ && status.size == cachedSize_ &&
                           index.Size() == IndexEntryCount(fileHeader);
    if (!unchanged) {
        // The same file, with its index where it was and as long: another
        // process added or freed entries, and only those that differ are
        // taken over. Anything else is read whole.
        const bool sameIndex = valid_ && haveStatus && opened == cachedFile_ &&
                               fileHeader.indexOffset == DecodeFixed16(headerBytes_ + kOffsetIndexOffset) &&
                               index.Size() == IndexEntryCount(fileHeader);
        Invalidate();
        const uint64_t fileSize = haveStatus ? status.size : UINT64_MAX;
        if (!(sameIndex ? index.Update(file, fileHeader, fileSize) : index.ReadAll(file, fileHeader, fileSize)))
            return false;
        std::memcpy(headerBytes_, bytes, sizeof(bytes));
        cachedFile_ = opened;
        cachedSize_ = status.size;
        // Without the file's status the next read cannot tell whether the
        // file was replaced, so this copy serves this operation only.
        valid_ = haveStatus;
        indexWasRead_ = true;
    }
    sizeKnown_ = haveStatus;
    size_ = status.size;
    header_ = fileHeader;
    identity_.known = haveStatus;
    identity_.file = opened;
    identity_.userId = fileHeader.userId;
    identity_.changeCounter = fileHeader.changeCounter;
    identity_.lastBundleNumber = fileHeader.lastBundleNumber;
    return true;
}

void CIndexCache::NoteHeaderWrite(std::size_t offset, const unsigned char* bytes, std::size_t count) {
    if (offset <= kLogHeaderSize && count <= kLogHeaderSize - offset) std::memcpy(headerBytes_ + offset, bytes, count);
}

void CIndexCache::NoteStatusFlagsWrite(const unsigned char* headerBytes, const unsigned char* word) {
    if (valid_ && std::memcmp(headerBytes, headerBytes_, kOffsetStatusFlags) == 0)
        std::memcpy(headerBytes_ + kOffsetStatusFlags, word, 4);
}

void CIndexCache::NoteShortened(const Platform::FileStatus& status) {
    if (FileId::Of(status) == cachedFile_)
        cachedSize_ = status.size;
    else
        Invalidate();
}

void CIndexCache::NoteGrowth(uint64_t size) { cachedSize_ = std::max(cachedSize_, size); }

}  // namespace Tracking
