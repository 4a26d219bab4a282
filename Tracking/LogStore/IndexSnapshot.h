#pragma once
// The header and index of one log as its reader last saw them, with the rule
// that says when they still stand, and the order in which its bundles go out.
// The log store and the writer each keep one.
//
// The cache rule: the index is read again unless the file's 32 header bytes,
// its identity (FileId of the file that is open) and its length are what this
// snapshot last read or noted as its owner's own change. Every writer raises
// the change counter for each bundle it adds and every acknowledgement raises
// it, so a change by another process always shows in the header bytes; a
// replaced file shows in its identity.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "Platform/FileSystem.h"

namespace Tracking {

class CLogFile;

// What tells one file from another that later took its place: the device and
// the inode number, and, since a number goes to a new file as soon as its old
// one is gone, the creation time and the inode's generation where the system
// keeps them.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthTimeNs = 0;
    uint64_t generation = 0;

    static FileId Of(const Platform::FileStatus& status) {
        return {status.device, status.inode, status.birthTimeNs, status.generation};
    }
    bool operator==(const FileId&) const = default;
};

// What tells one log from another that later took its place at the same
// path: the file, the user, and the counters, which only rise in one log's
// life; a log made anew starts them again.
struct LogIdentity {
    bool known = false;
    FileId file;
    uint64_t userId = 0;
    uint32_t changeCounter = 0;
    uint32_t lastBundleNumber = 0;
};
// Whether now describes the log that then was read from (the same file,
// counters that have not gone back).
bool IsSameLog(const LogIdentity& then, const LogIdentity& now);

class CIndexSnapshot {
public:
    // Brings the snapshot up to date with the log open in file: the header is
    // read every time, the index only when the rule above says it changed.
    // False when the file holds no usable header or no whole index; the
    // snapshot then stands for nothing.
    bool Refresh(CLogFile& file);

    const LogHeader& Header() const { return header_; }
    // The log the last Refresh read, and whether it read the index afresh.
    const LogIdentity& Identity() const { return identity_; }
    bool IndexWasRead() const { return indexWasRead_; }
    const std::vector<uint32_t>& Index() const { return index_; }
    // Whether the last Refresh could take the file's status: its length
    // under the lock then is FileSize().
    bool SizeKnown() const { return sizeKnown_; }
    uint64_t FileSize() const { return size_; }

    // Forget what was read: the next Refresh reads the index.
    void Invalidate() { valid_ = false; }
    bool Valid() const { return valid_; }

    // The owner's own changes, which force no re-read.
    // count header bytes at offset, as the owner wrote them.
    void NoteHeaderWrite(std::size_t offset, const unsigned char* bytes, std::size_t count);
    // The status flags word as the owner wrote it, over a header whose other
    // bytes were read just then: noted only when those are the ones read last.
    void NoteStatusFlagsWrite(const unsigned char* headerBytes, const unsigned char* word);
    // The owner changed the length of the file whose status this is: the new
    // length stands for the file read last, and any other file is read anew.
    void NoteShortened(const Platform::FileStatus& status);
    // The file grew to at least size through the owner's write.
    void NoteGrowth(uint64_t size);

    // Entries. A freed entry keeps the order; a set one drops it.
    void FreeEntry(uint32_t position);
    void SetEntry(uint32_t position, uint32_t number);
    int32_t PendingEntries() const { return pendingEntries_; }
    // The position of the last entry that is not 0 (0 when there is none).
    uint32_t LastUsedPosition();
    // The first free position in index order, or the index size when none is.
    uint32_t FirstFreePosition() const;

    // The pending entries in the order they go out: by bundle number and,
    // among equal numbers, by position. Freed entries stay in it where they
    // stood (Index()[p] == 0) and are passed over.
    bool EnsureOrder();
    std::size_t OrderSize() const { return orderRotated_ ? index_.size() : order_.size(); }
    uint32_t OrderAt(std::size_t k) const {
        if (!orderRotated_) return order_[k];
        const std::size_t position = rotation_ + k;
        return static_cast<uint32_t>(position < index_.size() ? position : position - index_.size());
    }
    // The first entry of the order that may still be pending.
    std::size_t FirstLiveInOrder();
    // How many adjacent slots, from the k-th entry of the order on, are worth
    // one read: those of the next live entries whose positions follow one
    // another, at most maxSlots.
    uint32_t AdjacentRun(std::size_t k, uint32_t maxSlots) const;

    // Finds the entries of rising bundle numbers with one walk along the
    // order (a number below the one before starts the walk again).
    class Finder {
    public:
        explicit Finder(CIndexSnapshot& snapshot);
        // The first entry in index order that holds number.
        bool Find(uint32_t number, uint32_t& position);

    private:
        CIndexSnapshot& snapshot_;
        std::size_t walk_ = 0;
        uint32_t previous_ = 0;
    };

private:
    bool ReadIndex(CLogFile& file, const LogHeader& header, uint64_t fileSize);
    void BuildOrder();

    LogHeader header_{};
    LogIdentity identity_;
    bool indexWasRead_ = false;
    std::vector<uint32_t> index_;
    bool sizeKnown_ = false;
    uint64_t size_ = 0;

    bool valid_ = false;
    unsigned char headerBytes_[kLogHeaderSize] = {};
    FileId cachedFile_;
    uint64_t cachedSize_ = 0;

    int32_t pendingEntries_ = 0;  // index entries that are not 0
    uint32_t lastUsedHint_ = 0;   // no entry after it is pending

    // Worked out when first needed after a read of the index, and kept while
    // that index stands and only frees entries, which leaves the live ones
    // in order. A log that its writer filled holds rising numbers from some
    // position on, going on from slot 0 once it wrapped around: then the
    // order is that position and the ones after it, and nothing is kept but
    // where it starts. Any other index gets the list of its pending
    // positions, sorted. An index has at most 16375 entries (a 16-bit data
    // offset), so a position takes 2 bytes.
    std::vector<uint16_t> order_;
    bool orderValid_ = false;
    bool orderRotated_ = false;  // the order is rotation_, rotation_ + 1, ..., wrapping
    uint32_t rotation_ = 0;
    std::size_t orderStart_ = 0;  // entries before it are all freed
};

}  // namespace Tracking
