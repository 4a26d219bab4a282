#include "LogStore/ChunkFrames.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "LogStore/BundleOrder.h"
#include "LogStore/Cookie.h"
#include "LogStore/LogFile.h"
#include "LogStore/LogIndex.h"
#include "LogStore/LogStoreSettings.h"

namespace Tracking {

namespace {

// How much of a slot read on its own comes in before its payload length is
// known: enough for a small bundle, and a larger payload's rest is read
// straight into the chunk.
constexpr std::size_t kSingleSlotRead = 4096;

}  // namespace

CChunkFrames::CChunkFrames(const LogHeader& header, GuidMode guidMode, const CLogIndex& index,
                           CBundleOrder& order, uint64_t fileSize, bool sizeKnown, ILogStoreSettings* settings,
                           const char* logPath, CCookie& cookie)
    : header_(header),
      guidMode_(guidMode),
      index_(index),
      order_(order),
      fileSize_(fileSize),
      sizeKnown_(sizeKnown),
      settings_(settings),
      logPath_(logPath),
      cookie_(cookie) {}

uint64_t CChunkFrames::Assemble(CLogFile& file, unsigned char* buffer, uint32_t capacity, uint32_t limit) {
    uint64_t written = 0;
    if ((header_.statusFlags & StatusKeyPending) != 0) written = PlaceKeyBlock(buffer, capacity);
    return AddFrames(file, buffer, written, capacity, limit);
}

uint64_t CChunkFrames::PlaceKeyBlock(unsigned char* buffer, uint32_t capacity) {
    // When the key block cannot be built the chunk holds bundles only and
    // the flag stays set, so the next chunk tries again. Without a settings
    // source there is no key block to build, as without the document.
    uint32_t keyLength = capacity;
    if (capacity == 0 || settings_ == nullptr ||
        !settings_->BuildKeyBlock(logPath_, header_.userId, buffer, keyLength) || keyLength > capacity)
        return 0;
    cookie_.Append(kKeyBlockNumber);
    return keyLength;
}

uint64_t CChunkFrames::AddFrames(CLogFile& file, unsigned char* buffer, uint64_t written, uint64_t capacity,
                                 uint32_t limit) {
    const uint64_t bound = MostWritten(capacity, limit);
    const std::size_t framePrefixSize = FramePrefixSize(guidMode_);
    // The file's length as the status gave it under this lock; asking the
    // open file is the fallback.
    uint64_t fileSize = fileSize_;
    bool sizeKnown = sizeKnown_;
    bool sizeTried = sizeKnown;

    const std::vector<uint32_t>& index = index_.Entries();
    const bool ordered = order_.EnsureOrder();
    uint32_t last = 0;  // no pending bundle carries the number 0
    // Walking the order gives the oldest bundle first, the first in index
    // order among equal numbers; among those the others wait.
    for (std::size_t k = ordered ? order_.FirstLiveInOrder() : order_.OrderSize(); k < order_.OrderSize(); ++k) {
        const uint32_t position = order_.OrderAt(k);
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
        const SlotState state = ReadPendingSlot(file, k, number, fileSize, room, slot);
        if (state == SlotState::Torn) torn_.Add(position, number);
        if (state != SlotState::Whole) continue;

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

CChunkFrames::SlotState CChunkFrames::ReadPendingSlot(CLogFile& file, std::size_t k, uint32_t number,
                                                      uint64_t fileSize, uint64_t room, SlotPrefix& slot) {
    // What the file holds of this slot, under the lock: a writer always
    // finishes its add before anyone reads, so a slot that holds less than
    // the bundle's own prefix, or less than its recorded length, will never
    // hold more. The bundles after it still go out instead of waiting behind
    // it for good.
    const std::size_t slotPrefixSize = SlotPrefixSize(guidMode_);
    const uint64_t slotStart = SlotOffset(header_, order_.OrderAt(k));
    const uint64_t available = fileSize > slotStart ? std::min<uint64_t>(header_.slotSize, fileSize - slotStart) : 0;
    if (available < kSlotPrefixSizeVek0) return SlotState::Torn;
    const std::size_t prefixWanted = static_cast<std::size_t>(std::min<uint64_t>(slotPrefixSize, available));
    if (!file.Holds(slotStart, prefixWanted)) file.Fetch(slotStart, ReadAheadLength(k, number, room));
    // A whole prefix is decoded where the window holds it; a short one is
    // read out with zeros behind it.
    const unsigned char* prefix = prefixWanted == slotPrefixSize ? file.View(slotStart, prefixWanted) : nullptr;
    unsigned char prefixBytes[kSlotPrefixSizeVek1] = {};
    if (prefix == nullptr) {
        if (file.ReadAt(slotStart, prefixBytes, prefixWanted) != prefixWanted) return SlotState::Unread;
        prefix = prefixBytes;
    }
    DecodeSlotPrefix(guidMode_, prefix, slot);
    // A bundle goes out only under the number its slot records: an entry that
    // names a slot holding another bundle (or nothing of its own) was left by
    // a writer that stopped half-way, for instance while it overwrote the
    // oldest slot of a full log, and the bundle it names is gone. A length
    // that even the shorter slot layout cannot hold is as final; one that
    // only the other layout holds (a log written in the other GUID mode) is
    // passed over and stays pending. The file stands just after the prefix.
    const uint64_t payloadLength = slot.payloadLength;
    if (slot.number != number || kSlotPrefixSizeVek0 + payloadLength > available) return SlotState::Torn;
    return slotPrefixSize + payloadLength <= available ? SlotState::Whole : SlotState::Unread;
}

bool CChunkFrames::CheckOldest(CLogFile& file, const TornEntries::Entry* skip, TornEntries::Entry& whole) {
    if (index_.PendingEntries() == 0 || !order_.EnsureOrder()) return false;
    uint64_t fileSize = fileSize_;
    if (!sizeKnown_ && !file.Size(fileSize)) return false;
    const std::vector<uint32_t>& index = index_.Entries();
    for (std::size_t k = order_.FirstLiveInOrder(); k < order_.OrderSize() && !torn_.Full(); ++k) {
        const uint32_t position = order_.OrderAt(k);
        const uint32_t number = index[position];
        if (number == 0) continue;
        if (skip != nullptr && skip->position == position && skip->number == number) {
            whole = *skip;
            return true;
        }
        SlotPrefix slot;
        const SlotState state = ReadPendingSlot(file, k, number, fileSize, 0, slot);
        if (state == SlotState::Whole) {
            whole = {position, number};
            return true;
        }
        if (state == SlotState::Unread) return false;
        torn_.Add(position, number);
    }
    return false;
}

std::size_t CChunkFrames::ReadAheadLength(std::size_t k, uint32_t number, uint64_t room) const {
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
        byWindow < 2 ? 1 : order_.AdjacentRun(k, static_cast<uint32_t>(std::min({byCookie, byRoom, byWindow})));
    return slots > 1 ? static_cast<std::size_t>(slots) * slotSize : std::min<std::size_t>(slotSize, kSingleSlotRead);
}

}  // namespace Tracking
