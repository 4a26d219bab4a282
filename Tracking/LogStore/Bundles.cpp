// Counting, handing out and acknowledging bundles, and keeping the file short.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "LogStore/ChunkFrames.h"
#include "LogStore/LogFile.h"
#include "LogStore/LogIO.h"
#include "LogStore/LogStoreSettings.h"
#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Util/ByteOrder.h"

namespace Tracking {

namespace {

// Writes every page of length bytes at buffer once, each byte keeping its
// value: a fresh block's pages are mapped at their first write, and those
// faults are better taken before the lock than under it, where the
// application's writer waits for them (a first chunk of a megabyte met about
// fifty). Pages are at least 4 KiB on every system this runs on.
void MapForWriting(unsigned char* buffer, uint64_t length) {
    constexpr uint64_t kSmallestPage = 4096;
    volatile unsigned char* bytes = buffer;
    for (uint64_t offset = 0; offset < length; offset += kSmallestPage) bytes[offset] = bytes[offset];
}

}  // namespace

uint64_t CLogIO::LikelyChunkLength(uint32_t capacity, uint32_t limit) const {
    // A guess from the log as last read, before the lock; a wrong one costs
    // only faults, under the lock or for pages no frame fills.
    if (header_.slotSize == 0 || index_.PendingEntries() <= 0) return 0;
    const auto pending = static_cast<uint32_t>(index_.PendingEntries());
    // Bundles are numbered in turn, and a chunk names the oldest ones: from
    // about this number on, as many as the cookie has room for.
    const uint32_t oldest = header_.lastBundleNumber > pending ? header_.lastBundleNumber - pending + 1 : 1;
    // One frame more, for a key block in front.
    const uint64_t frames = std::min<uint64_t>(pending, CCookie::NumbersCountingFrom(oldest)) + 1;
    return std::min(CChunkFrames::MostWritten(capacity, limit),
                    frames * (FramePrefixSize(guidMode_) + uint64_t{header_.slotSize}));
}

bool CLogIO::AnythingToCount() const {
    // Without its settings document the application has not set tracking up,
    // and nothing counts as pending; nor without a source to ask.
    return logPath_[0] != '\0' && settings_ != nullptr && settings_->DocumentPresent(logPath_);
}

int32_t CLogIO::GetPendingCount(uint16_t* slotSize) {
    if (slotSize != nullptr) *slotSize = 0;
    if (!AnythingToCount()) return 0;
    Locked lock(*this);
    return lock.Owned() ? CountHeld(slotSize, false, false) : 0;
}

int32_t CLogIO::AcknowledgeAndCount(const char* cookie) {
    if (cookie_.Empty() || !cookie_.Equals(cookie)) {
        cookie_.Clear();
        return GetPendingCount();
    }
    const bool counts = AnythingToCount();
    {
        Locked lock(*this);
        bool oldestChecked = false;
        const bool read = AcknowledgeHeld(lock.Owned(), counts ? &oldestChecked : nullptr);
        cookie_.Clear();
        if (lock.Owned()) return counts ? CountHeld(nullptr, read, oldestChecked) : 0;
    }
    // The acknowledgement could not have the lock; the count tries for it
    // again, as a call of its own always has.
    return counts ? GetPendingCount() : 0;
}

int32_t CLogIO::CountHeld(uint16_t* slotSize, bool readInThisHold, bool oldestCheckedInThisHold) {
    // A log read and written in this hold is in memory as it is in the file,
    // and no writer can have changed it since: what reading it again would
    // find is known, and only the oldest slot may need a look, unless that
    // was had already. Memory that the file lacks, bits still to be written,
    // or another file at the path by now (the lock does not stop a rename)
    // mean a read as always.
    const bool known = readInThisHold && cache_.Valid() && unwrittenSetFlags_ == 0 && unwrittenClearFlags_ == 0;
    if (!known || !oldestCheckedInThisHold) {
        CLogFile file;
        bool updatable = false;
        bool same = false;
        if (known && file.Open(logPath_, CLogFile::Access::Read)) {
            // The open's own status: no query more.
            Platform::FileStatus status;
            same = file.Status(status) && FileId::Of(status) == cache_.Identity().file &&
                   (!cache_.SizeKnown() || status.size == cache_.FileSize());
            if (!same) file.Close();
        }
        if (!same && !ReadLog(file, Access::Read, updatable)) return 0;
        CheckOldestPending(file);
    }

    // Kept with the index: counted when it was read, lowered with every
    // entry this object frees.
    int32_t count = index_.PendingEntries();
    // The key block counts while the log wants it and it can be built: one
    // that cannot would keep the host asking for a chunk that never comes.
    if ((header_.statusFlags & StatusKeyPending) != 0 && settings_->KeyBlockBuildable(logPath_, header_.userId))
        ++count;

    // Slots behind the last used one are free; the file gives their space
    // back and grows again when the application writes there. The index
    // itself stays whole.
    uint32_t lastUsed = index_.LastUsedPosition();
    // Entries freed in memory only still hold their bundles in the file.
    for (const HeldFreeing& held : heldFreeings_) lastUsed = std::max(lastUsed, held.position);
    const uint64_t usedLength = SlotOffset(header_, lastUsed + 1);
    if (!cache_.Valid() || cache_.FileSize() > usedLength) {
        // The new length is this object's own change; it forces no re-read.
        // A file that could not be cut is as it was.
        Platform::FileStatus status;
        if (Platform::ShrinkFile(logPath_, usedLength, &status)) cache_.NoteShortened(status);
    }
    if (slotSize != nullptr && count > 0) *slotSize = header_.slotSize;
    return count;
}

const char* CLogIO::GetBundles(unsigned char* buffer, uint32_t* length, uint32_t limit) {
    cookie_.Clear();
    if (length == nullptr) return nullptr;
    const uint32_t capacity = buffer != nullptr ? *length : 0;
    if (buffer != nullptr) MapForWriting(buffer, LikelyChunkLength(capacity, limit));

    // One open file for the whole call: the header, the index when it must
    // be read again, and the slots.
    Locked lock(*this);
    CLogFile file;
    bool updatable = false;
    if (!lock.Owned() || !ReadLog(file, Access::Read, updatable)) {
        *length = 0;
        return nullptr;
    }

    CChunkFrames frames(header_, guidMode_, index_, order_, cache_.FileSize(), cache_.SizeKnown(), settings_, logPath_,
                        cookie_);
    const uint64_t written = frames.Assemble(file, buffer, capacity, limit);
    file.Close();
    FreeTornEntries(frames.Torn());

    *length = static_cast<uint32_t>(written);
    if (written == 0) return nullptr;
    cookieLog_ = cache_.Identity();
    return cookie_.Text();
}

// What one acknowledgement has done so far, and what it has yet to write.
struct CLogIO::Acknowledgement {
    // Fixed storage: a cookie names at most 512 bundles, and nothing here may
    // fail for want of memory once the entries are being freed.
    uint16_t freed[CCookie::kMaxNumbers];
    std::size_t freedCount = 0;
    HeldFreeing acknowledged[CCookie::kMaxNumbers];  // every entry freed in memory
    std::size_t acknowledgedCount = 0;
    bool statusChanged = false;  // the flags word is to be written
    bool inMemoryOnly = false;   // a change that cannot reach the file
    bool writing = false;        // something is to be written
};

void CLogIO::AcknowledgeUpload(const char* cookie) {
    if (cookie_.Empty() || !cookie_.Equals(cookie)) {
        cookie_.Clear();
        return;
    }
    {
        Locked lock(*this);
        AcknowledgeHeld(lock.Owned());
    }
    cookie_.Clear();
}

bool CLogIO::AcknowledgeHeld(bool lockOwned, bool* oldestChecked) {
    // Opened for update at once, so that the call opens the log once; what
    // is written, and whether anything is, follows from the cookie.
    CLogFile file;
    bool updatable = false;
    // The numbers of the cookie name bundles of the log the chunk was read
    // from; a log made anew at the same path since then numbers its own
    // bundles from 1 again, and not one of them was sent.
    if (!lockOwned || !ReadLog(file, Access::Update, updatable)) return false;
    if (!IsSameLog(cookieLog_, cache_.Identity())) return true;
    Acknowledgement done;
    FreeNamedBundles(updatable, done);
    // The store's own writes force no re-read; writes that did not reach the
    // file do, so that memory does not claim what the file lacks. The file is
    // closed before the lock goes.
    const bool wrote = !done.writing || WriteAcknowledgement(file, done);
    // A count in this hold looks at the new oldest slot through the handle
    // that is open already; it needs the memory to be the file's.
    TornEntries torn;
    const bool checking = oldestChecked != nullptr && wrote && !done.inMemoryOnly && unwrittenSetFlags_ == 0 &&
                          unwrittenClearFlags_ == 0;
    if (checking) CheckOldestThrough(file, torn);
    const bool closed = static_cast<bool>(file.Close());
    const bool written = !done.writing || (wrote && closed);
    if (!written) cache_.Invalidate();
    if (done.inMemoryOnly) cache_.Invalidate();
    if (done.inMemoryOnly || !written) HoldFreeings(done);
    if (checking && written) {
        FreeTornEntries(torn);
        *oldestChecked = true;
    } else if (checking) {
        // The count reads the log again, and the oldest slot with it.
        oldestChecked_ = false;
    }
    return true;
}

void CLogIO::CheckOldestPending(CLogFile& file) {
    TornEntries torn;
    CheckOldestThrough(file, torn);
    file.Close();
    FreeTornEntries(torn);
}

void CLogIO::CheckOldestThrough(CLogFile& file, TornEntries& torn) {
    CChunkFrames frames(header_, guidMode_, index_, order_, cache_.FileSize(), cache_.SizeKnown(), settings_, logPath_,
                        cookie_);
    TornEntries::Entry whole{};
    oldestChecked_ = frames.CheckOldest(file, oldestChecked_ ? &oldestWhole_ : nullptr, whole);
    if (oldestChecked_) oldestWhole_ = whole;
    torn = frames.Torn();
}

void CLogIO::FreeTornEntries(const TornEntries& torn) {
    static_assert(TornEntries::kCapacity <= CCookie::kMaxNumbers, "an acknowledgement holds every torn entry");
    if (torn.count == 0) return;
    for (std::size_t i = 0; i < torn.count; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "EK: Bundle %u is not whole in slot %u; its index entry is freed.\n",
                      torn.entries[i].number, torn.entries[i].position);
        Platform::DebugOutput(line);
    }
    // Freed in the file when the log opens for update as the file that was
    // read; else in memory for this object's life, like an acknowledgement
    // that could not be written.
    CLogFile file;
    Platform::FileStatus status;
    const bool updatable =
        file.Open(logPath_, CLogFile::Access::Update) && file.Status(status) && FileId::Of(status) == cache_.Identity().file;
    Acknowledgement done;
    for (std::size_t i = 0; i < torn.count; ++i) {
        const TornEntries::Entry& entry = torn.entries[i];
        index_.FreeEntry(entry.position);
        done.acknowledged[done.acknowledgedCount++] = {entry.position, entry.number};
        if (updatable) done.freed[done.freedCount++] = static_cast<uint16_t>(entry.position);
    }
    done.writing = updatable;
    if (updatable && WriteAcknowledgement(file, done) && file.Close()) return;
    file.Close();
    cache_.Invalidate();
    if (heldFreeings_.empty()) heldLog_ = cache_.Identity();
    try {
        heldFreeings_.insert(heldFreeings_.end(), done.acknowledged, done.acknowledged + done.acknowledgedCount);
    } catch (const std::bad_alloc&) {
    }
}

void CLogIO::FreeNamedBundles(bool updatable, Acknowledgement& done) {
    uint32_t numbers[CCookie::kMaxNumbers];
    const std::size_t count = cookie_.Parse(numbers);
    // The cookie names its bundles in rising numbers, so one walk along the
    // order finds them all.
    CBundleOrder::Finder finder(order_);
    for (std::size_t k = 0; k < count; ++k) {
        const uint32_t number = numbers[k];
        if (number == kKeyBlockNumber) {
            // The key block arrived: the flag goes, in memory and in the file.
            // Delivered: the key block is not asked for again by this
            // object, and the file learns it with the next write that works.
            header_.statusFlags &= ~StatusKeyPending;
            unwrittenSetFlags_ &= ~StatusKeyPending;
            unwrittenClearFlags_ |= StatusKeyPending;
            if (!updatable) {
                done.inMemoryOnly = true;
                continue;
            }
            done.writing = true;
            done.statusChanged = true;
            continue;
        }
        // A number with no entry (freed meanwhile, or reused) is skipped.
        uint32_t position = 0;
        if (!finder.Find(number, position)) continue;
        index_.FreeEntry(position);
        done.acknowledged[done.acknowledgedCount++] = {position, number};
        if (updatable) {
            done.writing = true;
            done.freed[done.freedCount++] = static_cast<uint16_t>(position);
        } else {
            done.inMemoryOnly = true;
        }
    }
}

void CLogIO::HoldFreeings(const Acknowledgement& done) {
    // The chunk was delivered: handing its bundles out again in this cycle
    // would only send them again, over and over while the log stays
    // unwritable. They stay pending in the file for a later cycle. Without
    // the memory to keep them, they are handed out again.
    if (heldFreeings_.empty()) heldLog_ = cache_.Identity();
    try {
        heldFreeings_.insert(heldFreeings_.end(), done.acknowledged, done.acknowledged + done.acknowledgedCount);
    } catch (const std::bad_alloc&) {
        cache_.Invalidate();
    }
    Platform::DebugOutput(
        "EK: Unable to write the acknowledgement to the log file; its bundles stay there for the next upload.\n");
}

bool CLogIO::WriteAcknowledgement(CLogFile& file, Acknowledgement& done) {
    bool ok = true;
    // Runs of adjacent freed entries go out as one write each. A chunk of
    // bundles written in turn names its entries in order already.
    if (!std::is_sorted(done.freed, done.freed + done.freedCount)) std::sort(done.freed, done.freed + done.freedCount);
    static const unsigned char zeros[4096] = {};
    constexpr std::size_t kEntriesPerWrite = sizeof(zeros) / kIndexEntrySize;
    for (std::size_t i = 0; i < done.freedCount;) {
        std::size_t j = i + 1;
        while (j < done.freedCount && done.freed[j] == done.freed[j - 1] + 1 && (j - i) < kEntriesPerWrite) ++j;
        ok = file.WriteAt(IndexEntryOffset(header_, done.freed[i]), zeros, kIndexEntrySize * (j - i)) && ok;
        i = j;
    }
    if (done.statusChanged) {
        const HeaderWordBytes flags = EncodeHeaderWord(LogHeaderWord::StatusFlags, header_.statusFlags);
        if (file.WriteAt(flags.offset, flags.bytes, kHeaderWordSize)) {
            cache_.NoteHeaderWrite(flags.offset, flags.bytes, kHeaderWordSize);
            // The whole word is in the file now, with every bit set in memory.
            unwrittenSetFlags_ = 0;
            unwrittenClearFlags_ = 0;
        } else {
            ok = false;
        }
    }
    ++header_.changeCounter;
    const HeaderWordBytes counter = EncodeHeaderWord(LogHeaderWord::ChangeCounter, header_.changeCounter);
    ok = file.WriteAt(counter.offset, counter.bytes, kHeaderWordSize) && ok;
    cache_.NoteHeaderWrite(counter.offset, counter.bytes, kHeaderWordSize);
    return ok;
}

}  // namespace Tracking
