#pragma once
// The index of one log as its owner last read or changed it: one bundle
// number per slot (0: free), with the count of pending entries kept beside
// it. The log store and the writer each keep one, read whole by the index
// cache (IndexCache.h) and put in order by the bundle order (BundleOrder.h).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LogFormat/LogFormat.h"

namespace Tracking {

class CLogFile;

class CLogIndex {
public:
    // Reads every entry of the index that header places in file, whose
    // length is fileSize (UINT64_MAX when not known). False, and no entries,
    // when the file does not hold the index whole or the memory is lacking.
    bool ReadAll(CLogFile& file, const LogHeader& header, uint64_t fileSize);
    // The same result as ReadAll for an index of the size this one holds, at
    // the same place: the file's entries are compared with the ones held,
    // and only those that differ are taken over, so that what was worked out
    // from the others (their order) can be carried over (see Changes).
    bool Update(CLogFile& file, const LogHeader& header, uint64_t fileSize);

    const std::vector<uint32_t>& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }
    uint32_t operator[](std::size_t position) const { return entries_[position]; }

    // A freed entry leaves the entries that stay pending in their order; any
    // other change, and every read, may not (see Generation).
    void FreeEntry(uint32_t position);
    void SetEntry(uint32_t position, uint32_t number);
    int32_t PendingEntries() const { return pendingEntries_; }
    // The position of the last entry that is not 0 (0 when there is none).
    uint32_t LastUsedPosition();
    // The first free position in index order, or the index size when none is.
    uint32_t FirstFreePosition();

    // Rises with every read and every entry set: what was worked out from
    // the entries of one generation (their order) stands while it lasts.
    uint64_t Generation() const { return generation_; }

    // Every generation from ChangesFrom() on came from the one before by
    // entries set to a number (listed in Changes(), in the order they were
    // set, a position possibly more than once) and entries freed: what was
    // worked out for one of those generations can be brought up to date from
    // the list's later part. A whole read, or a list grown past the point
    // where that pays, starts it afresh.
    uint64_t ChangesFrom() const { return changesFrom_; }
    const std::vector<uint16_t>& Changes() const { return changes_; }

private:
    // A new generation whose only changes from the one before are the ones
    // noted since NewGeneration and before the next (a whole read notes none
    // and forgets the list).
    void NewGeneration(bool carried);
    void NoteSet(uint32_t position);
    // Takes the file's number for the entry at position over, when it
    // differs from the one held.
    void TakeOver(uint32_t position, uint32_t number);

    std::vector<uint32_t> entries_;
    int32_t pendingEntries_ = 0;  // entries that are not 0
    uint32_t lastUsedHint_ = 0;   // no entry after it is pending
    uint32_t firstFreeHint_ = 0;  // no entry before it is free
    uint64_t generation_ = 0;
    uint64_t changesFrom_ = 0;
    std::vector<uint16_t> changes_;
};

}  // namespace Tracking
