#pragma once
// CLogIO: the log store. The controller's only way to the event log: counts,
// hands out and acknowledges bundles under the cross-process lock, and keeps
// the status flags. One object per controller, used by one thread at a time.
// A chunk is assembled by ChunkFrames.h; what the store needs of the
// application's settings comes from the source its owner hands in.

#include <cstdint>
#include <vector>

#include "LogStore/Cookie.h"
#include "LogStore/BundleOrder.h"
#include "LogStore/ChunkFrames.h"
#include "LogStore/IndexCache.h"
#include "LogStore/LogIndex.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/LogLock.h"
#include "Platform/FileSystem.h"

namespace Tracking {

class CLogFile;
class ILogStoreSettings;

inline constexpr std::size_t kCookieCapacity = CCookie::kCapacity;  // 1023 characters and the terminator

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
    // Where the store learns whether the settings document is there, the
    // bundle size it names and the key block; not owned, and it must outlive
    // the store's use of it. A store without a source (the default, or null)
    // behaves as when the document is missing: nothing counts as pending, no
    // bundle size comes from the settings, and no key block is built.
    void SetSettingsSource(ILogStoreSettings* settings);

    // Bundles not yet acknowledged, plus one while the key block is pending;
    // 0 when nothing can be found out. Also cuts the file to its used slots.
    // slotSize, when given, gets the slot size of the header the count was
    // read from, in the same hold of the lock (0 when the count is 0), so
    // that a writer cannot come in between the two.
    int32_t GetPendingCount(uint16_t* slotSize = nullptr);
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
    // AcknowledgeUpload, then GetPendingCount, in one hold of the lock: a
    // writer cannot come in between, and the application waits for the
    // store once instead of twice. Where the acknowledgement cannot have the
    // lock, the count tries for it again, as the two calls would.
    int32_t AcknowledgeAndCount(const char* cookie);

    void RequestKeyResend();
    void SetStatusFlag(uint32_t value, bool on);

    // Brings the in-memory header and index up to date with the file. Called
    // under the lock.
    bool ReadLog();

    bool AcquireLogLock();
    void ReleaseLogLock();

    // Read-only views for tests and tools.
    const char* LogPath() const { return logPath_; }
    const char* Cookie() const { return cookie_.Text(); }
    const LogHeader& Header() const { return header_; }
    Tracking::GuidMode GuidMode() const { return guidMode_; }
    int32_t LockDepth() const { return lock_.Depth(); }
    // The index as last read (or changed) by this object.
    const std::vector<uint32_t>& Index() const { return index_.Entries(); }

private:
    // The lock of one operation on this store's log.
    class Locked : public CScopedLogLock {
    public:
        explicit Locked(CLogIO& store) : CScopedLogLock(store.lock_, store.logPath_) {}
    };
    // How a locked operation opens the log: once, for the whole operation.
    enum class Access { Read, Update };
    // ReadLog through file, which stays open: for update when asked and the
    // file allows it (updatable says whether it did), else for reading.
    bool ReadLog(CLogFile& file, Access access, bool& updatable);
    // Writes the status bits changed in memory but not yet in the file,
    // merged into the file's current word. Called under the lock.
    bool WriteUnwrittenStatusFlags();

    // How much of a chunk's block the next chunk is likely to fill.
    uint64_t LikelyChunkLength(uint32_t capacity, uint32_t limit) const;
    // Whether a count has a log and a settings document to look at.
    bool AnythingToCount() const;
    // GetPendingCount and AcknowledgeUpload with the lock held (or, for the
    // acknowledgement, found not to be had). readInThisHold: the log was read
    // in this hold of the lock already. The acknowledgement says whether it
    // read the log.
    // oldestCheckedInThisHold: the acknowledgement looked at the oldest slot
    // already (through oldestChecked, when it was asked to).
    int32_t CountHeld(uint16_t* slotSize, bool readInThisHold, bool oldestCheckedInThisHold);
    bool AcknowledgeHeld(bool lockOwned, bool* oldestChecked = nullptr);
    // AcknowledgeUpload, step by step.
    struct Acknowledgement;
    void FreeNamedBundles(bool updatable, Acknowledgement& done);
    bool WriteAcknowledgement(CLogFile& file, Acknowledgement& done);
    // Keeps the bundles of an acknowledgement that could not be written
    // freed in memory.
    void HoldFreeings(const Acknowledgement& done);
    // Frees, in the file where it can be written, else in memory, the
    // entries of torn. Called under the lock, with no file of the log open.
    void FreeTornEntries(const TornEntries& torn);
    // Frees the torn entries at the head of the order, so that a count that
    // is not 0 promises a bundle that the next chunk can deliver. Closes file.
    void CheckOldestPending(CLogFile& file);
    // The same check through file, left open; torn gets the entries to free.
    void CheckOldestThrough(CLogFile& file, TornEntries& torn);
    // Frees again, in an index just read from the same log, the entries whose
    // acknowledgement could not be written; forgets those the log no longer
    // holds, and all of them when the log is another one.
    void ApplyHeldFreeings();

    CCookie cookie_;
    LogIdentity cookieLog_;  // the log the chunk in flight was read from
    char logPath_[Platform::kMaxPath + 1] = {};
    CLogLock lock_{true};
    LogHeader header_{};
    Tracking::GuidMode guidMode_ = Tracking::GuidMode::Vek1;
    ILogStoreSettings* settings_ = nullptr;
    // The index as last read (or changed), the rule that says when it must
    // be read again, and the order its bundles go out in.
    CLogIndex index_;
    CIndexCache cache_;
    CBundleOrder order_{index_};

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

    // The oldest pending entry as last found whole in its slot; it stands
    // while the index that was read then does.
    bool oldestChecked_ = false;
    TornEntries::Entry oldestWhole_{};
};

}  // namespace Tracking
