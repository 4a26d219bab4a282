// Counting, handing out and acknowledging bundles, and keeping the file short.
#include <algorithm>
#include <cstring>
#include <new>

#include "LogStore/LogFile.h"
#include "LogStore/LogIO.h"
#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Settings/Settings.h"

namespace Tracking {

namespace {

// How much of a slot read on its own comes in before its payload length is
// known: enough for a small bundle, and a larger payload's rest is read
// straight into the chunk.
constexpr std::size_t kSingleSlotRead = 4096;

}  // namespace

int32_t CLogIO::GetPendingCount() {
    if (logPath_[0] == '\0') return 0;
    // Without its settings document the application has not set tracking up,
    // and nothing counts as pending.
    char settingsPath[Platform::kMaxPath];
    Platform::FileStatus settingsStatus;
    if (!GetSettingsPath(logPath_, settingsPath, sizeof(settingsPath)) ||
        !Platform::GetFileStatus(settingsPath, settingsStatus))
        return 0;

    Locked lock(*this);
    if (!lock.Owned() || !ReadLog()) return 0;

    // Kept with the index: counted when it was read, lowered with every
    // entry this object frees.
    int32_t count = snapshot_.PendingEntries();
    if ((header_.statusFlags & StatusKeyPending) != 0) ++count;

    // Slots behind the last used one are free; the file gives their space
    // back and grows again when the application writes there. The index
    // itself stays whole.
    uint32_t lastUsed = snapshot_.LastUsedPosition();
    // Entries freed in memory only still hold their bundles in the file.
    for (const HeldFreeing& held : heldFreeings_) lastUsed = std::max(lastUsed, held.position);
    const uint64_t usedLength = SlotOffset(header_, lastUsed + 1);
    if (!snapshot_.Valid() || snapshot_.FileSize() > usedLength) {
        // The new length is this object's own change; it forces no re-read.
        // A file that could not be cut is as it was.
        Platform::FileStatus status;
        if (Platform::ShrinkFile(logPath_, usedLength, &status)) snapshot_.NoteShortened(status);
    }
    return count;
}

const char* CLogIO::GetBundles(unsigned char* buffer, uint32_t* length, uint32_t limit) {
    cookie_.Clear();
    if (length == nullptr) return nullptr;
    const uint32_t capacity = buffer != nullptr ? *length : 0;

    // One open file for the whole call: the header, the index when it must
    // be read again, and the slots.
    Locked lock(*this);
    CLogFile file;
    bool updatable = false;
    if (!lock.Owned() || !ReadLog(file, Access::Read, updatable)) {
        *length = 0;
        return nullptr;
    }

    uint64_t written = 0;
    if ((header_.statusFlags & StatusKeyPending) != 0) written = PlaceKeyBlock(buffer, capacity);
    written = AddFrames(file, buffer, written, capacity, limit);
    file.Close();

    *length = static_cast<uint32_t>(written);
    if (written == 0) return nullptr;
    cookieLog_ = snapshot_.Identity();
    return cookie_.Text();
}

uint64_t CLogIO::PlaceKeyBlock(unsigned char* buffer, uint32_t capacity) {
    // When the key block cannot be built the chunk holds bundles only and
    // the flag stays set, so the next chunk tries again.
    uint32_t keyLength = capacity;
    if (capacity == 0 || !BuildKeyBlock(buffer, keyLength) || keyLength > capacity) return 0;
    cookie_.Append(kKeyBlockNumber);
    return keyLength;
}

uint64_t CLogIO::AddFrames(CLogFile& file, unsigned char* buffer, uint64_t written, uint64_t capacity,
                           uint32_t limit) {
    // The chunk may exceed the limit by an eighth of the capacity, never the
    // capacity itself.
    const uint64_t bound = std::min<uint64_t>(capacity, static_cast<uint64_t>(limit) + capacity / 8);
    const std::size_t framePrefixSize = FramePrefixSize(guidMode_);
    // The file's length as the status gave it under this lock; asking the
    // open file is the fallback.
    uint64_t fileSize = snapshot_.FileSize();
    bool sizeKnown = snapshot_.SizeKnown();
    bool sizeTried = sizeKnown;

    const std::vector<uint32_t>& index = snapshot_.Index();
    const bool ordered = snapshot_.EnsureOrder();
    uint32_t last = 0;  // no pending bundle carries the number 0
    // Walking the order gives the oldest bundle first, the first in index
    // order among equal numbers; among those the others wait.
    for (std::size_t k = ordered ? snapshot_.FirstLiveInOrder() : snapshot_.OrderSize(); k < snapshot_.OrderSize();
         ++k) {
        const uint32_t position = snapshot_.OrderAt(k);
        const uint32_t number = index[position];
        if (number == 0) continue;  // freed since the order was built
        if (written >= limit) break;
        if (number == last) continue;
        last = number;
        // The cookie names every frame of the chunk; a number it cannot hold
        // ends the chunk, so cookie and frames stay in step.
        if (!cookie_.HasRoomFor(number)) break;
        if (!sizeTried) {
            sizeTried = true;
            sizeKnown = file.Size(fileSize);
        }
        if (!sizeKnown) break;
        const uint64_t room = bound > written ? bound - written : 0;

        SlotPrefix slot;
        if (!ReadPendingSlot(file, k, number, fileSize, room, slot)) continue;

        // A whole bundle that does not fit the room ends the chunk; the next
        // chunk starts with it.
        const uint64_t frameSize = framePrefixSize + static_cast<uint64_t>(slot.payloadLength);
        if (frameSize > room) break;

        FramePrefix frame;
        frame.userId = header_.userId;
        std::memcpy(frame.recordId, slot.recordId, kRecordIdSize);
        frame.number = number;
        frame.payloadLength = slot.payloadLength;
        EncodeFramePrefix(guidMode_, frame, buffer + written);
        // Only the bundle's own bytes are read, straight into the chunk.
        if (file.ReadNext(buffer + written + framePrefixSize, slot.payloadLength) != slot.payloadLength) continue;

        cookie_.Append(number);
        written += frameSize;
    }
    return written;
}

bool CLogIO::ReadPendingSlot(CLogFile& file, std::size_t k, uint32_t number, uint64_t fileSize, uint64_t room,
                             SlotPrefix& slot) {
    // What the file holds of this slot. A slot that holds less than the
    // bundle's own prefix, or less than its recorded length, is passed over:
    // it stays pending, and the bundles after it still go out instead of
    // waiting behind it for good.
    const std::size_t slotPrefixSize = SlotPrefixSize(guidMode_);
    const uint64_t slotStart = SlotOffset(header_, snapshot_.OrderAt(k));
    const uint64_t available = fileSize > slotStart ? std::min<uint64_t>(header_.slotSize, fileSize - slotStart) : 0;
    if (available < kSlotPrefixSizeVek0) return false;
    const std::size_t prefixWanted = static_cast<std::size_t>(std::min<uint64_t>(slotPrefixSize, available));
    if (!file.Holds(slotStart, prefixWanted)) file.Fetch(slotStart, ReadAheadLength(k, number, room));
    // A whole prefix is decoded where the window holds it; a short one is
    // read out with zeros behind it.
    const unsigned char* prefix = prefixWanted == slotPrefixSize ? file.View(slotStart, prefixWanted) : nullptr;
    unsigned char prefixBytes[kSlotPrefixSizeVek1] = {};
    if (prefix == nullptr) {
        if (file.ReadAt(slotStart, prefixBytes, prefixWanted) != prefixWanted) return false;
        prefix = prefixBytes;
    }
    DecodeSlotPrefix(guidMode_, prefix, slot);
    // A bundle goes out only under the number its slot records: an entry that
    // names a slot still holding an older bundle (or nothing of its own) was
    // left by a writer that stopped half-way, and is passed over like a slot
    // that cannot be read. The file stands just after the prefix.
    return slot.number == number && slotPrefixSize + static_cast<uint64_t>(slot.payloadLength) <= available;
}

std::size_t CLogIO::ReadAheadLength(std::size_t k, uint32_t number, uint64_t room) const {
    // Adjacent slots that this chunk can still take come in with one read,
    // as many as the window, the room and the cookie allow. A slot on its
    // own (or one as large as the window) is read only as far as a small
    // bundle goes; a longer payload then comes straight from the file into
    // the chunk.
    const uint32_t slotSize = header_.slotSize;
    const uint64_t byCookie = cookie_.RoomFor(number);
    const uint64_t byRoom = room / slotSize + 1;
    const uint64_t byWindow = CLogFile::kMaxWindow / slotSize;
    const uint32_t slots =
        byWindow < 2 ? 1 : snapshot_.AdjacentRun(k, static_cast<uint32_t>(std::min({byCookie, byRoom, byWindow})));
    return slots > 1 ? static_cast<std::size_t>(slots) * slotSize : std::min<std::size_t>(slotSize, kSingleSlotRead);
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
        // Opened for update at once, so that the call opens the log once;
        // what is written, and whether anything is, follows from the cookie.
        Locked lock(*this);
        CLogFile file;
        bool updatable = false;
        // The numbers of the cookie name bundles of the log the chunk was
        // read from; a log made anew at the same path since then numbers its
        // own bundles from 1 again, and not one of them was sent.
        if (lock.Owned() && ReadLog(file, Access::Update, updatable) && IsSameLog(cookieLog_, snapshot_.Identity())) {
            Acknowledgement done;
            FreeNamedBundles(updatable, done);
            // The store's own writes force no re-read; writes that did not
            // reach the file do, so that memory does not claim what the file
            // lacks. The file is closed before the lock goes.
            const bool written = !done.writing || WriteAcknowledgement(file, done);
            if (!written) snapshot_.Invalidate();
            file.Close();
            if (done.inMemoryOnly) snapshot_.Invalidate();
            if (done.inMemoryOnly || !written) HoldFreeings(done);
        }
    }
    cookie_.Clear();
}

void CLogIO::FreeNamedBundles(bool updatable, Acknowledgement& done) {
    uint32_t numbers[CCookie::kMaxNumbers];
    const std::size_t count = cookie_.Parse(numbers);
    // The cookie names its bundles in rising numbers, so one walk along the
    // order finds them all.
    CIndexSnapshot::Finder finder(snapshot_);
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
        snapshot_.FreeEntry(position);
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
    if (heldFreeings_.empty()) heldLog_ = snapshot_.Identity();
    try {
        heldFreeings_.insert(heldFreeings_.end(), done.acknowledged, done.acknowledged + done.acknowledgedCount);
    } catch (const std::bad_alloc&) {
        snapshot_.Invalidate();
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
            snapshot_.NoteHeaderWrite(flags.offset, flags.bytes, kHeaderWordSize);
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
    snapshot_.NoteHeaderWrite(counter.offset, counter.bytes, kHeaderWordSize);
    return file.Close() && ok;
}

}  // namespace Tracking
