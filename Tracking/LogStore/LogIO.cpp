// CLogIO's life, its lock and its one reading routine.
#include "LogStore/LogIO.h"

#include <cstring>

#include "LogStore/LogFile.h"
#include "LogStore/LogStoreSettings.h"
#include "Platform/DebugOutput.h"

namespace Tracking {

CLogIO::CLogIO() = default;

CLogIO::~CLogIO() {
    // An operation that returned without releasing leaves the mutex owned by
    // this thread; the application would then wait on it in vain.
    if (lock_.Depth() > 0) Platform::DebugOutput("EK: Mutex count is not zero on destruction of CLogIO object!\n");
}

void CLogIO::SetLogPath(const char* path) {
    logPath_[0] = '\0';
    if (path == nullptr) return;
    std::size_t length = strnlen(path, sizeof(logPath_));
    if (length >= sizeof(logPath_)) return;
    std::memcpy(logPath_, path, length + 1);
}

void CLogIO::SetGuidOn(unsigned char mode) { guidMode_ = GuidModeFromByte(mode); }

void CLogIO::SetSettingsSource(ILogStoreSettings* settings) { settings_ = settings; }

bool CLogIO::AcquireLogLock() { return lock_.Acquire(logPath_) == LogLockResult::Obtained; }

void CLogIO::ReleaseLogLock() { lock_.Release(); }

bool CLogIO::ReadLog() {
    CLogFile file;
    bool updatable = false;
    return ReadLog(file, Access::Read, updatable);
}

bool CLogIO::ReadLog(CLogFile& file, Access access, bool& updatable) {
    // An operation that will write opens the file for update at once; a file
    // that allows only reading is still read, and the operation learns that
    // its writes cannot reach the file.
    updatable = access == Access::Update && file.Open(logPath_, CLogFile::Access::Update);
    if (!updatable && !file.Open(logPath_, CLogFile::Access::Read)) {
        cache_.Invalidate();
        return false;
    }
    if (!cache_.Refresh(file, index_)) return false;
    if (cache_.IndexWasRead()) {
        ApplyHeldFreeings();
        oldestChecked_ = false;
    }

    header_ = cache_.Header();
    if (unwrittenSetFlags_ != 0 || unwrittenClearFlags_ != 0) {
        // Bits changed while the file could not be had stay in force, and
        // this is the next chance to write them.
        header_.statusFlags = (header_.statusFlags | unwrittenSetFlags_) & ~unwrittenClearFlags_;
        WriteUnwrittenStatusFlags();
    }
    return true;
}

void CLogIO::ApplyHeldFreeings() {
    if (heldFreeings_.empty()) return;
    if (!IsSameLog(heldLog_, cache_.Identity())) {
        heldFreeings_.clear();
        return;
    }
    // An entry that no longer holds its number was freed in the file after
    // all, or its slot went to a new bundle: that one is the file's again.
    std::size_t kept = 0;
    for (const HeldFreeing& held : heldFreeings_) {
        if (held.position >= index_.Size() || index_[held.position] != held.number) continue;
        index_.FreeEntry(held.position);
        heldFreeings_[kept++] = held;
    }
    heldFreeings_.resize(kept);
}

uint16_t CLogIO::GetBundleSize() {
    {
        Locked lock(*this);
        if (lock.Owned() && ReadLog()) return header_.slotSize;
    }
    if (logPath_[0] == '\0' || settings_ == nullptr) return 0;
    // The settings give the size the application creates its log with;
    // asking needs no lock, and it leaves the log's header alone.
    return settings_->BundleSize(logPath_);
}

}  // namespace Tracking
