#pragma once
// The cache rule: when the index of one log must be read again. The header
// is read every time; the index (LogIndex.h) only when the file's 32 header
// bytes, its identity (FileId of the file that is open) or its length differ
// from what this cache last read or noted as its owner's own change; in the
// same file, with the index where it was and as long, only the entries that
// differ from the held ones are taken over (CLogIndex::Update). Every
// writer raises the change counter for each bundle it adds and every
// acknowledgement raises it, so a change by another process always shows in
// the header bytes; a replaced file shows in its identity.
//
// The log store and the writer each keep one, beside their index.

#include <cstddef>
#include <cstdint>

#include "LogFormat/LogFormat.h"
#include "Platform/FileSystem.h"

namespace Tracking {

class CLogFile;
class CLogIndex;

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

class CIndexCache {
public:
    // Reads the header of the log open in file and brings index up to date
    // with it when the rule above says it changed. False when the file holds
    // no usable header or no whole index; the cache then stands for nothing.
    bool Refresh(CLogFile& file, CLogIndex& index);

    const LogHeader& Header() const { return header_; }
    // The log the last Refresh read, and whether it read the index afresh.
    const LogIdentity& Identity() const { return identity_; }
    bool IndexWasRead() const { return indexWasRead_; }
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

private:
    LogHeader header_{};
    LogIdentity identity_;
    bool indexWasRead_ = false;
    bool sizeKnown_ = false;
    uint64_t size_ = 0;

    bool valid_ = false;
    unsigned char headerBytes_[kLogHeaderSize] = {};
    FileId cachedFile_;
    uint64_t cachedSize_ = 0;
};

}  // namespace Tracking
