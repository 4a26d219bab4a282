#include "LogStore/LogIndex.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "LogStore/LogFile.h"

namespace Tracking {

bool CLogIndex::ReadAll(CLogFile& file, const LogHeader& header, uint64_t fileSize) {
    const uint32_t count = IndexEntryCount(header);
    NewGeneration(false);
    pendingEntries_ = 0;
    lastUsedHint_ = 0;
    firstFreeHint_ = 0;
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

namespace {

// Whether an entry held in memory has the bytes it has in the file, as on a
// little-endian machine: then entries that did not change are passed over
// by comparing their bytes, many at a time, and only the others decoded.
bool EntriesHeldAsInFile() {
    static const bool same = [] {
        const uint32_t number = 0x01020304u;
        unsigned char encoded[kIndexEntrySize];
        EncodeIndexEntry(number, encoded);
        return std::memcmp(encoded, &number, sizeof(number)) == 0;
    }();
    return same;
}

// An update compares the entries a span at a time, and a span that differs
// a run at a time: after one add the whole index is passed over with a few
// long comparisons, which the C library makes with its widest registers,
// where runs alone took the larger part of the update's time.
constexpr uint32_t kSpanEntries = 1024;
constexpr uint32_t kRunEntries = 16;

}  // namespace

bool CLogIndex::Update(CLogFile& file, const LogHeader& header, uint64_t fileSize) {
    const uint32_t count = IndexEntryCount(header);
    if (count == 0 || count != entries_.size() ||
        header.indexOffset + static_cast<uint64_t>(count) * kIndexEntrySize > fileSize)
        return ReadAll(file, header, fileSize);
    NewGeneration(true);
    // Read into a block on the stack, so that the update needs no second
    // buffer of the index's size on the heap. The block holds the largest
    // index there is: one read costs a system call less than two halves,
    // about a tenth of an update after one add.
    constexpr uint32_t kBlockEntries = 16384;
    static_assert(kBlockEntries >= kMaxSlotCount, "the largest index is read with one request");
    unsigned char block[kBlockEntries * kIndexEntrySize];
    for (uint32_t first = 0; first < count; first += kBlockEntries) {
        const uint32_t entries = std::min(kBlockEntries, count - first);
        const std::size_t length = static_cast<std::size_t>(entries) * kIndexEntrySize;
        if (file.ReadAt(IndexEntryOffset(header, first), block, length) != length) {
            // As a whole read that fails: no entries.
            entries_.clear();
            pendingEntries_ = 0;
            lastUsedHint_ = 0;
            firstFreeHint_ = 0;
            NewGeneration(false);
            return false;
        }
        // A writer's add or a store's acknowledgement changes few entries:
        // most spans and runs of them are the same bytes as held. Only the
        // runs that differ, and a last one shorter than the others, are
        // decoded entry by entry, in position order.
        const bool comparable = EntriesHeldAsInFile();
        for (uint32_t i = 0; i < entries;) {
            const uint32_t span = std::min(kSpanEntries, entries - i);
            if (comparable && std::memcmp(block + kIndexEntrySize * static_cast<std::size_t>(i), &entries_[first + i],
                                          kIndexEntrySize * static_cast<std::size_t>(span)) == 0) {
                i += span;
                continue;
            }
            for (const uint32_t spanEnd = i + span; i < spanEnd;) {
                const uint32_t run = std::min(kRunEntries, spanEnd - i);
                if (comparable && run == kRunEntries &&
                    std::memcmp(block + kIndexEntrySize * static_cast<std::size_t>(i), &entries_[first + i],
                                kIndexEntrySize * kRunEntries) == 0) {
                    i += run;
                    continue;
                }
                for (const uint32_t runEnd = i + run; i < runEnd; ++i)
                    TakeOver(first + i, DecodeIndexEntry(block + kIndexEntrySize * static_cast<std::size_t>(i)));
            }
        }
    }
    return true;
}

void CLogIndex::TakeOver(uint32_t position, uint32_t number) {
    const uint32_t held = entries_[position];
    if (number == held) return;
    entries_[position] = number;
    if (number == 0) {
        --pendingEntries_;
        firstFreeHint_ = std::min(firstFreeHint_, position);
        return;
    }
    if (held == 0) ++pendingEntries_;
    if (position > lastUsedHint_) lastUsedHint_ = position;
    NoteSet(position);
}

void CLogIndex::FreeEntry(uint32_t position) {
    entries_[position] = 0;
    --pendingEntries_;
    firstFreeHint_ = std::min(firstFreeHint_, position);
}

void CLogIndex::SetEntry(uint32_t position, uint32_t number) {
    NewGeneration(true);
    if (entries_[position] == 0 && number != 0) ++pendingEntries_;
    if (entries_[position] != 0 && number == 0) --pendingEntries_;
    entries_[position] = number;
    if (number != 0 && position > lastUsedHint_) lastUsedHint_ = position;
    if (number == 0) firstFreeHint_ = std::min(firstFreeHint_, position);
    if (number != 0) NoteSet(position);
}

void CLogIndex::NewGeneration(bool carried) {
    ++generation_;
    if (carried) return;
    changes_.clear();
    changesFrom_ = generation_;
}

void CLogIndex::NoteSet(uint32_t position) {
    // Past a quarter of the index, working the order out anew costs less
    // than carrying it over.
    if (changes_.size() >= std::max<std::size_t>(64, entries_.size() / 4)) {
        changes_.clear();
        changesFrom_ = generation_;
    }
    try {
        changes_.push_back(static_cast<uint16_t>(position));
    } catch (const std::bad_alloc&) {
        // Without the list nothing is carried over: a later generation starts
        // the list again, and this one's order is worked out whole.
        changes_.clear();
        changesFrom_ = generation_ + 1;
    }
}

uint32_t CLogIndex::LastUsedPosition() {
    // Between reads entries are only freed, except by a writer, which moves
    // the hint up with the entry it sets: the last used position only moves
    // down from it.
    while (lastUsedHint_ > 0 && entries_[lastUsedHint_] == 0) --lastUsedHint_;
    return lastUsedHint_;
}

uint32_t CLogIndex::FirstFreePosition() {
    // Every entry before the hint is pending: a full log answers at once, and
    // one with free entries from its first freed position on.
    const auto free = std::find(entries_.begin() + std::min<std::size_t>(firstFreeHint_, entries_.size()), entries_.end(), 0u);
    firstFreeHint_ = static_cast<uint32_t>(free - entries_.begin());
    return firstFreeHint_;
}

}  // namespace Tracking
