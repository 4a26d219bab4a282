// CLogIO's life, its lock and its one reading routine.
#include "LogStore/LogIO.h"

#include <cstring>

#include "LogStore/LogFile.h"
#include "Platform/DebugOutput.h"
#include "Settings/KeyBlock.h"
#include "Settings/Settings.h"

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

void CLogIO::SetGuidOn(unsigned char mode) { guidMode_ = mode; }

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
        snapshot_.Invalidate();
        return false;
    }
    if (!snapshot_.Refresh(file)) return false;
    if (snapshot_.IndexWasRead()) ApplyHeldFreeings();

    header_ = snapshot_.Header();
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
    if (!IsSameLog(heldLog_, snapshot_.Identity())) {
        heldFreeings_.clear();
        return;
    }
    // An entry that no longer holds its number was freed in the file after
    // all, or its slot went to a new bundle: that one is the file's again.
    const std::vector<uint32_t>& index = snapshot_.Index();
    std::size_t kept = 0;
    for (const HeldFreeing& held : heldFreeings_) {
        if (held.position >= index.size() || index[held.position] != held.number) continue;
        snapshot_.FreeEntry(held.position);
        heldFreeings_[kept++] = held;
    }
    heldFreeings_.resize(kept);
}

bool CLogIO::BuildKeyBlock(unsigned char* destination, uint32_t& length) {
    return Tracking::BuildKeyBlock(logPath_, header_.userId, destination, length);
}

uint16_t CLogIO::GetBundleSize() {
    {
        Locked lock(*this);
        if (lock.Owned() && ReadLog()) return header_.slotSize;
    }
    if (logPath_[0] == '\0') return 0;
    // The settings document gives the size the application creates its log
    // with; reading it needs no lock, and it leaves the log's header alone.
    SettingsValues settings;
    if (!ReadSettings(logPath_, kSettingsUserIdAndBundleSize | kSettingsLogSizeMax, settings)) return 0;
    return settings.bundleSize;
}

}  // namespace Tracking
