#pragma once
// CLogIO: the log store. The controller's only way to the event log: counts,
// hands out and acknowledges bundles under the cross-process lock, and keeps
// the status flags. One object per controller, used by one thread at a time.

#include <cstdint>
#include <vector>

#include "LogStore/Cookie.h"
#include "LogStore/IndexSnapshot.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/LogLock.h"
#include "Platform/FileSystem.h"

namespace Tracking {

class CLogFile;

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
    const char* Cookie() const { return cookie_.Text(); }
    const LogHeader& Header() const { return header_; }
    Tracking::GuidMode GuidMode() const { return guidMode_; }
    int32_t LockDepth() const { return lock_.Depth(); }
    // The index as last read (or changed) by this object.
    const std::vector<uint32_t>& Index() const { return snapshot_.Index(); }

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

    // GetBundles, step by step.
    uint64_t PlaceKeyBlock(unsigned char* buffer, uint32_t capacity);
    uint64_t AddFrames(CLogFile& file, unsigned char* buffer, uint64_t written, uint64_t capacity, uint32_t limit);
    // Reads the prefix of the slot of the k-th entry of the order, which
    // holds number; false when the slot does not hold that bundle whole.
    bool ReadPendingSlot(CLogFile& file, std::size_t k, uint32_t number, uint64_t fileSize, uint64_t room,
                         SlotPrefix& slot);
    // How many bytes to bring in with one read at the slot of the k-th entry
    // of the order, given the room left in the chunk.
    std::size_t ReadAheadLength(std::size_t k, uint32_t number, uint64_t room) const;

    // AcknowledgeUpload, step by step.
    struct Acknowledgement;
    void FreeNamedBundles(bool updatable, Acknowledgement& done);
    bool WriteAcknowledgement(CLogFile& file, Acknowledgement& done);
    // Keeps the bundles of an acknowledgement that could not be written
    // freed in memory.
    void HoldFreeings(const Acknowledgement& done);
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
    CIndexSnapshot snapshot_;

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

}  // namespace Tracking
