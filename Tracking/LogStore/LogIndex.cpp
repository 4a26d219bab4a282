#include "LogStore/LogIndex.h"

#include <algorithm>
#include <new>

#include "LogStore/LogFile.h"

namespace Tracking {

bool CLogIndex::ReadAll(CLogFile& file, const LogHeader& header, uint64_t fileSize) {
    const uint32_t count = IndexEntryCount(header);
    ++generation_;
    pendingEntries_ = 0;
    lastUsedHint_ = 0;
    // An index that reaches past the end of the file cannot be read whole:
    // a damaged header is not worth an allocation of the size it claims.
    if (count != 0 && header.indexOffset + static_cast<uint64_t>(count) * kIndexEntrySize > fileSize) {
        entries_.clear();
        return false;
    }
    try {
        entries_.resize(count);
    } catch (const std::bad_alloc&) {
        entries_.clear();
        return false;
    }
    // The entries are read straight into the index and decoded where they
    // lie, so that reading needs no second buffer of the index's size.
    auto* bytes = reinterpret_cast<unsigned char*>(entries_.data());
    const std::size_t length = static_cast<std::size_t>(count) * kIndexEntrySize;
    // An index is used only when it was read whole.
    if (count != 0 && file.ReadAt(header.indexOffset, bytes, length) != length) {
        entries_.clear();
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = DecodeIndexEntry(bytes + kIndexEntrySize * static_cast<std::size_t>(i));
        entries_[i] = number;
        if (number != 0) {
            ++pendingEntries_;
            lastUsedHint_ = i;
        }
    }
    return true;
}

void CLogIndex::FreeEntry(uint32_t position) {
    entries_[position] = 0;
    --pendingEntries_;
}

void CLogIndex::SetEntry(uint32_t position, uint32_t number) {
    if (entries_[position] == 0 && number != 0) ++pendingEntries_;
    if (entries_[position] != 0 && number == 0) --pendingEntries_;
    entries_[position] = number;
    if (number != 0 && position > lastUsedHint_) lastUsedHint_ = position;
    ++generation_;
}

uint32_t CLogIndex::LastUsedPosition() {
    // Between reads entries are only freed, except by a writer, which moves
    // the hint up with the entry it sets: the last used position only moves
    // down from it.
    while (lastUsedHint_ > 0 && entries_[lastUsedHint_] == 0) --lastUsedHint_;
    return lastUsedHint_;
}

uint32_t CLogIndex::FirstFreePosition() const {
    const auto free = std::find(entries_.begin(), entries_.end(), 0u);
    return static_cast<uint32_t>(free - entries_.begin());
}

}  // namespace Tracking
