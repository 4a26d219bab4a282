#include "LogStore/IndexSnapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "LogStore/LogFile.h"
#include "Platform/FileSystem.h"

namespace Tracking {

bool IsSameLog(const LogIdentity& then, const LogIdentity& now) {
    return then.known && now.known && then.file == now.file && then.userId == now.userId &&
           now.changeCounter >= then.changeCounter && now.lastBundleNumber >= then.lastBundleNumber;
}

bool CIndexSnapshot::Refresh(CLogFile& file) {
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
                           index_.size() == IndexEntryCount(fileHeader);
    if (!unchanged) {
        Invalidate();
        if (!ReadIndex(file, fileHeader, haveStatus ? status.size : UINT64_MAX)) return false;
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

bool CIndexSnapshot::ReadIndex(CLogFile& file, const LogHeader& header, uint64_t fileSize) {
    const uint32_t count = IndexEntryCount(header);
    orderValid_ = false;
    pendingEntries_ = 0;
    lastUsedHint_ = 0;
    // An index that reaches past the end of the file cannot be read whole:
    // a damaged header is not worth an allocation of the size it claims.
    if (count != 0 && header.indexOffset + static_cast<uint64_t>(count) * kIndexEntrySize > fileSize) {
        index_.clear();
        return false;
    }
    try {
        index_.resize(count);
    } catch (const std::bad_alloc&) {
        index_.clear();
        return false;
    }
    // The entries are read straight into the index and decoded where they
    // lie, so that reading needs no second buffer of the index's size.
    auto* bytes = reinterpret_cast<unsigned char*>(index_.data());
    const std::size_t length = static_cast<std::size_t>(count) * kIndexEntrySize;
    // An index is used only when it was read whole.
    if (count != 0 && file.ReadAt(header.indexOffset, bytes, length) != length) {
        index_.clear();
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = DecodeIndexEntry(bytes + kIndexEntrySize * static_cast<std::size_t>(i));
        index_[i] = number;
        if (number != 0) {
            ++pendingEntries_;
            lastUsedHint_ = i;
        }
    }
    return true;
}

void CIndexSnapshot::NoteHeaderWrite(std::size_t offset, const unsigned char* bytes, std::size_t count) {
    if (offset <= kLogHeaderSize && count <= kLogHeaderSize - offset) std::memcpy(headerBytes_ + offset, bytes, count);
}

void CIndexSnapshot::NoteStatusFlagsWrite(const unsigned char* headerBytes, const unsigned char* word) {
    if (valid_ && std::memcmp(headerBytes, headerBytes_, kOffsetStatusFlags) == 0)
        std::memcpy(headerBytes_ + kOffsetStatusFlags, word, 4);
}

void CIndexSnapshot::NoteShortened(const Platform::FileStatus& status) {
    if (FileId::Of(status) == cachedFile_)
        cachedSize_ = status.size;
    else
        Invalidate();
}

void CIndexSnapshot::NoteGrowth(uint64_t size) { cachedSize_ = std::max(cachedSize_, size); }

void CIndexSnapshot::FreeEntry(uint32_t position) {
    index_[position] = 0;
    --pendingEntries_;
}

void CIndexSnapshot::SetEntry(uint32_t position, uint32_t number) {
    if (index_[position] == 0 && number != 0) ++pendingEntries_;
    if (index_[position] != 0 && number == 0) --pendingEntries_;
    index_[position] = number;
    if (number != 0 && position > lastUsedHint_) lastUsedHint_ = position;
    orderValid_ = false;
}

uint32_t CIndexSnapshot::LastUsedPosition() {
    // Entries only ever become free while the order stands, so the last used
    // position only moves down between reads.
    while (lastUsedHint_ > 0 && index_[lastUsedHint_] == 0) --lastUsedHint_;
    return lastUsedHint_;
}

uint32_t CIndexSnapshot::FirstFreePosition() const {
    const auto free = std::find(index_.begin(), index_.end(), 0u);
    return static_cast<uint32_t>(free - index_.begin());
}

bool CIndexSnapshot::EnsureOrder() {
    if (!orderValid_) BuildOrder();
    return orderValid_;
}

void CIndexSnapshot::BuildOrder() {
    orderValid_ = false;
    orderRotated_ = false;
    orderStart_ = 0;
    order_.clear();

    // Rising numbers with at most one step down, and the last number below
    // the first: read from the step on, wrapping to slot 0, they rise
    // throughout, and no two are equal.
    bool any = false;
    bool rising = true;
    uint32_t steps = 0;
    uint32_t rotation = 0;
    uint32_t first = 0;
    uint32_t previous = 0;
    for (uint32_t position = 0; position < index_.size() && rising; ++position) {
        const uint32_t number = index_[position];
        if (number == 0) continue;
        if (!any) {
            any = true;
            first = number;
        } else if (number == previous || (number < previous && ++steps > 1)) {
            rising = false;
        } else if (number < previous) {
            rotation = position;
        }
        previous = number;
    }
    if (rising && (steps == 0 || previous < first)) {
        std::vector<uint16_t>().swap(order_);
        orderRotated_ = true;
        rotation_ = rotation;
        orderValid_ = true;
        return;
    }

    try {
        if (order_.capacity() < static_cast<std::size_t>(pendingEntries_)) {
            // Let go of the old list first: the peak holds one list, not two.
            std::vector<uint16_t>().swap(order_);
            order_.reserve(static_cast<std::size_t>(pendingEntries_));
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    for (uint32_t position = 0; position < index_.size(); ++position)
        if (index_[position] != 0) order_.push_back(static_cast<uint16_t>(position));
    // By number, then position: both in one key, so that a comparison is a
    // single one.
    const uint32_t* numbers = index_.data();
    const auto key = [numbers](uint16_t position) {
        return (static_cast<uint64_t>(numbers[position]) << 16) | position;
    };
    std::sort(order_.begin(), order_.end(), [&key](uint16_t a, uint16_t b) { return key(a) < key(b); });
    orderValid_ = true;
}

std::size_t CIndexSnapshot::FirstLiveInOrder() {
    while (orderStart_ < OrderSize() && index_[OrderAt(orderStart_)] == 0) ++orderStart_;
    return orderStart_;
}

uint32_t CIndexSnapshot::AdjacentRun(std::size_t k, uint32_t maxSlots) const {
    const uint32_t first = OrderAt(k);
    uint32_t run = 1;
    for (std::size_t j = k + 1; j < OrderSize() && run < maxSlots; ++j) {
        const uint32_t position = OrderAt(j);
        if (index_[position] == 0) continue;
        if (position != first + run) break;
        ++run;
    }
    return run;
}

CIndexSnapshot::Finder::Finder(CIndexSnapshot& snapshot)
    : snapshot_(snapshot), walk_(snapshot.EnsureOrder() ? snapshot.FirstLiveInOrder() : 0) {}

bool CIndexSnapshot::Finder::Find(uint32_t number, uint32_t& position) {
    const std::vector<uint32_t>& index = snapshot_.index_;
    if (!snapshot_.orderValid_) {
        for (position = 0; position < index.size(); ++position)
            if (index[position] == number) return true;
        return false;
    }
    if (number < previous_) walk_ = snapshot_.FirstLiveInOrder();
    previous_ = number;
    for (; walk_ < snapshot_.OrderSize(); ++walk_) {
        const uint32_t held = index[snapshot_.OrderAt(walk_)];
        if (held != 0 && held >= number) break;
    }
    if (walk_ == snapshot_.OrderSize() || index[snapshot_.OrderAt(walk_)] != number) return false;
    position = snapshot_.OrderAt(walk_);
    return true;
}

}  // namespace Tracking
