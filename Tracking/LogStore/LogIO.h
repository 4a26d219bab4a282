#pragma once
// CLogIO: the log store. The controller's only way to the event log: counts,
// hands out and acknowledges bundles under the cross-process lock, and keeps
// the status flags. One object per controller, used by one thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "LogStore/LogFormat.h"
#include "Platform/FileSystem.h"
#include "Platform/NamedMutex.h"

namespace Tracking {

class CLogFile;

inline constexpr std::size_t kCookieCapacity = 1024;  // 1023 characters and the terminator

class CLogIO {
public:
    CLogIO();
    ~CLogIO();
    CLogIO(const CLogIO&) = delete;
    CLogIO& operator=(const CLogIO&) = delete;

    // Copies a path of at most 260 characters with its terminator; a longer
    // one is refused and leaves the path empty.
    void SetLogPath(const char* path);
    void SetGuidOn(unsigned char mode);

    // Bundles not yet acknowledged, plus one while the key block is pending;
    // 0 when nothing can be found out. Also cuts the file to its used slots.
    int32_t GetPendingCount();
    // Slot size in bytes, or 0.
    uint16_t GetBundleSize();
    // Fills buffer with whole upload frames, oldest bundles first, the key
    // block in front while it is pending. length: capacity on entry, bytes
    // written on return. Returns the cookie (owned by this object, valid until
    // the next GetBundles or AcknowledgeUpload) or null.
    const char* GetBundles(unsigned char* buffer, uint32_t* length, uint32_t limit);
    // Frees the bundles named by cookie when it equals the stored cookie;
    // empties the stored cookie in every case.
    void AcknowledgeUpload(const char* cookie);

    void RequestKeyResend();
    void SetStatusFlag(uint32_t value, bool on);

    // Brings the in-memory header and index up to date with the file. Called
    // under the lock.
    bool ReadLog();
    // The key block for the chunk in front, from the settings beside the log.
    bool BuildKeyBlock(unsigned char* destination, uint32_t& length);

    bool AcquireLogLock();
    void ReleaseLogLock();

    // Read-only views for tests and tools.
    const char* LogPath() const { return logPath_; }
    const char* Cookie() const { return cookie_; }
    const LogHeader& Header() const { return header_; }
    unsigned char GuidMode() const { return guidMode_; }
    int32_t LockDepth() const { return lockDepth_; }
    // The index as last read (or changed) by this object.
    const std::vector<uint32_t>& Index() const { return index_; }

private:
    // How ReadLog left the file it opened for the rest of one locked
    // operation, so that the operation opens the log once.
    // What tells one log file from another that later took its place at the
    // same path: the file's identity (an inode number is reused once its
    // file is gone, so its creation time too where the system keeps one), the
    // user, and the counters, which only rise in one log's life; a log made
    // anew starts them again.
    struct LogIdentity {
        bool known = false;
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t birthTimeNs = 0;
        uint64_t userId = 0;
        uint32_t changeCounter = 0;
        uint32_t lastBundleNumber = 0;
    };
    // Whether now describes the log that then was read from (the same file,
    // counters that have not gone back).
    static bool IsSameLog(const LogIdentity& then, const LogIdentity& now);

    struct OpenedLog {
        bool updatable = false;  // opened for update
        bool sizeKnown = false;  // the file's length as the status gave it under this lock
        uint64_t size = 0;
        LogIdentity identity;    // of the file opened, as read under this lock
    };

    void InvalidateCache() { cacheValid_ = false; }
    // ReadLog through file, which stays open: for update when forUpdate and
    // the file allows it, else for reading.
    bool ReadLog(CLogFile& file, bool forUpdate, OpenedLog& opened);
    bool ReadIndex(CLogFile& file, const LogHeader& header);
    // Notes size and identity of the file as they are now, after this
    // object's own change (or its read) under the lock.
    bool NoteFileIdentity();
    // Writes the status bits changed in memory but not yet in the file,
    // merged into the file's current word. Called under the lock.
    bool WriteUnwrittenStatusFlags();

    // The pending entries of the in-memory index in the order they go out:
    // by bundle number and, among equal numbers, by position. Worked out
    // when first needed after a read of the index, and kept while that
    // index stands: the only change the index sees meanwhile is this object
    // freeing entries, which leaves the live ones in order. Freed entries
    // are passed over where they stand (index_[p] == 0).
    //
    // A log that its writer filled holds rising numbers from some position
    // on, going on from slot 0 once it wrapped around: then the order is
    // that position and the ones after it, and nothing is kept but where it
    // starts. Any other index (numbers out of place, or equal numbers) gets
    // the list of its pending positions, sorted.
    void BuildOrder();
    std::size_t OrderSize() const { return orderRotated_ ? index_.size() : order_.size(); }
    uint32_t OrderAt(std::size_t k) const {
        if (!orderRotated_) return order_[k];
        const std::size_t position = rotation_ + k;
        return static_cast<uint32_t>(position < index_.size() ? position : position - index_.size());
    }
    // The first entry of the order that may still be pending.
    std::size_t FirstLiveInOrder();
    // Frees the entry at position in memory.
    void FreeEntry(uint32_t position);
    // Frees again, in an index just read from the same log, the entries whose
    // acknowledgement could not be written; forgets those the log no longer
    // holds, and all of them when the log is another one.
    void ApplyHeldFreeings(const LogIdentity& log);
    // How many adjacent slots, from the i-th entry of the order on, are
    // worth one read: those of the next live entries of the order whose
    // positions follow one another, at most maxSlots.
    uint32_t AdjacentRun(std::size_t i, uint32_t maxSlots) const;
    bool CookieHasRoomFor(uint32_t number) const;
    bool AppendToCookie(uint32_t number);
    void EmptyCookie();

    char cookie_[kCookieCapacity] = {};
    std::size_t cookieLength_ = 0;
    LogIdentity cookieLog_;  // the log the chunk in flight was read from
    char logPath_[Platform::kMaxPath + 1] = {};
    Platform::NamedMutex lock_;
    int32_t lockDepth_ = 0;
    LogHeader header_{};
    unsigned char guidMode_ = 1;

    // The in-memory index stands while the file's header bytes, identity and
    // size are what this object last read or wrote itself. Every writer
    // raises the change counter for each bundle and every acknowledgement
    // raises it, so a changed index always shows in the header.
    bool cacheValid_ = false;
    unsigned char cachedHeaderBytes_[kLogHeaderSize] = {};
    uint64_t cachedDevice_ = 0;
    uint64_t cachedInode_ = 0;
    uint64_t cachedSize_ = 0;
    std::vector<uint32_t> index_;

    // Kept with the index (see BuildOrder). An index has at most 16375
    // entries (a 16-bit data offset), so a position takes 2 bytes.
    std::vector<uint16_t> order_;
    bool orderValid_ = false;
    bool orderRotated_ = false;    // the order is rotation_, rotation_ + 1, ..., wrapping
    uint32_t rotation_ = 0;
    std::size_t orderStart_ = 0;   // entries before it are all freed
    int32_t pendingEntries_ = 0;   // index entries that are not 0
    uint32_t lastUsedHint_ = 0;    // no entry after it is pending

    // Status bits set or cleared in memory that have not reached the file yet
    // (the lock or the file could not be had); written with the next chance.
    uint32_t unwrittenSetFlags_ = 0;
    uint32_t unwrittenClearFlags_ = 0;

    // Entries acknowledged while the log could not be written: freed in
    // memory for this object's life, so that a cycle never hands the same
    // bundles out again, and still pending in the file for the next cycle.
    struct HeldFreeing {
        uint32_t position;
        uint32_t number;
    };
    std::vector<HeldFreeing> heldFreeings_;
    LogIdentity heldLog_;
};

// Whether the system is an NT-family system of major version 5 or later,
// whose named objects take the "Global\" prefix to be seen by every user.
bool IsNtVersion5OrLater();

// Name of the named mutex that guards the log at logPath; shared by the log
// store and every writer so that both meet on one lock.
// The name is "Global\" (on NT 5 or later) + "VXEKLogFile_Mutex_" + the
// absolute log path, cut to 260 characters, with every path separator after
// the prefix turned into "*". False when out cannot hold it.
bool BuildLogMutexName(const char* logPath, char* out, std::size_t capacity);
// The same with the namespace chosen by the caller.
bool BuildLogMutexName(const char* logPath, bool globalNamespace, char* out, std::size_t capacity);
// Longest mutex name, terminator excluded.
inline constexpr std::size_t kMaxLogMutexName = 260;

}  // namespace Tracking
