// The status flags word: the server's standing instructions for the
// application, and whether the key block is still to be delivered.
#include <cstring>

#include "LogStore/LogFile.h"
#include "LogStore/LogIO.h"

namespace Tracking {

void CLogIO::RequestKeyResend() { SetStatusFlag(StatusKeyPending, true); }

void CLogIO::SetStatusFlag(uint32_t value, bool on) {
    // Memory changes first and in every case, so that the next chunk of this
    // object sees a requested key block even when the file cannot be had now.
    if (on) {
        header_.statusFlags |= value;
        unwrittenSetFlags_ |= value;
        unwrittenClearFlags_ &= ~value;
    } else {
        header_.statusFlags &= ~value;
        unwrittenClearFlags_ |= value;
        unwrittenSetFlags_ &= ~value;
    }
    // The application reads the word from the file, and a re-read of the
    // header would drop a bit kept in memory only: the file gets it now.
    Locked lock(*this);
    if (lock.Owned()) WriteUnwrittenStatusFlags();
}

bool CLogIO::WriteUnwrittenStatusFlags() {
    CLogFile file;
    if (!file.Open(logPath_, CLogFile::Access::Update)) return false;
    unsigned char bytes[kLogHeaderSize];
    if (file.ReadAt(0, bytes, sizeof(bytes)) != sizeof(bytes)) return false;
    LogHeader fileHeader;
    DecodeLogHeader(bytes, fileHeader);
    if (!IsUsableLogHeader(fileHeader)) return false;

    // Merged into the file's current word: bits that the application or
    // another store changed meanwhile are kept.
    const uint32_t word = (fileHeader.statusFlags | unwrittenSetFlags_) & ~unwrittenClearFlags_;
    if (word != fileHeader.statusFlags) {
        const HeaderWordBytes flags = EncodeHeaderWord(LogHeaderWord::StatusFlags, word);
        if (!file.WriteAt(flags.offset, flags.bytes, kHeaderWordSize) || !file.Close()) return false;
        // Only this object's own change: no reason to read the index again.
        cache_.NoteStatusFlagsWrite(bytes, flags.bytes);
    }
    header_.statusFlags = word;
    unwrittenSetFlags_ = 0;
    unwrittenClearFlags_ = 0;
    return true;
}

}  // namespace Tracking
