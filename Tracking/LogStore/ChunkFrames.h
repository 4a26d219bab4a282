#pragma once
// How a chunk is assembled: the key block in front while the log asks for
// it, then whole upload frames of the pending bundles, oldest first, each
// read from its slot, until the limit, the capacity or the cookie says
// stop. The cookie names every frame placed. CLogIO::GetBundles runs one
// assembly under the log's lock, over the log it has just read.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "LogFormat/LogFormat.h"

namespace Tracking {

class CBundleOrder;
class CCookie;
class CLogFile;
class CLogIndex;
class ILogStoreSettings;

// Entries whose slots do not hold the bundles they name, met while reading
// slots: a writer always finishes its add under the lock before anyone
// reads, so such a bundle is gone for good. A fixed list, so that meeting one
// never needs memory; more than it holds are met again by the next reader.
struct TornEntries {
    static constexpr std::size_t kCapacity = 512;
    struct Entry {
        uint32_t position;
        uint32_t number;
    };
    Entry entries[kCapacity];
    std::size_t count = 0;
    void Add(uint32_t position, uint32_t number) {
        if (count < kCapacity) entries[count++] = {position, number};
    }
    bool Full() const { return count == kCapacity; }
};

class CChunkFrames {
public:
    // The log as read under the lock: its header, GUID mode, index and
    // order, and its length as the status gave it (sizeKnown false: to be
    // asked of the open file). settings builds the key block (none: no key
    // block); cookie receives the numbers of the frames placed.
    CChunkFrames(const LogHeader& header, GuidMode guidMode, const CLogIndex& index, CBundleOrder& order,
                 uint64_t fileSize, bool sizeKnown, ILogStoreSettings* settings, const char* logPath,
                 CCookie& cookie);
    CChunkFrames(const CChunkFrames&) = delete;
    CChunkFrames& operator=(const CChunkFrames&) = delete;

    // Fills buffer (capacity bytes) with the chunk read through file; the
    // bytes written. The chunk may exceed limit by an eighth of the capacity,
    // never the capacity itself.
    uint64_t Assemble(CLogFile& file, unsigned char* buffer, uint32_t capacity, uint32_t limit);
    // The most a chunk of that capacity and limit can fill.
    static uint64_t MostWritten(uint32_t capacity, uint32_t limit) {
        return std::min<uint64_t>(capacity, static_cast<uint64_t>(limit) + capacity / 8);
    }
    // Checks the slots of the oldest pending entries, in the order they go
    // out, until one holds its bundle whole (its position and number then
    // come back in whole) or none can be read; the torn ones on the way go
    // into torn. skip: an entry already found whole, which stands unread.
    bool CheckOldest(CLogFile& file, const TornEntries::Entry* skip, TornEntries::Entry& whole);

    // The entries met by Assemble or CheckOldest whose slots are torn.
    const TornEntries& Torn() const { return torn_; }

private:
    uint64_t PlaceKeyBlock(unsigned char* buffer, uint32_t capacity);
    uint64_t AddFrames(CLogFile& file, unsigned char* buffer, uint64_t written, uint64_t capacity, uint32_t limit);
    // What the slot of a pending entry holds: its bundle whole; something
    // else for good (another bundle's number, a length no slot layout
    // holds, or the end of the file); or nothing it can hand out now (a read
    // failed, or the bundle fits only the other GUID mode's layout).
    enum class SlotState { Whole, Torn, Unread };
    // Reads the prefix of the slot of the k-th entry of the order, which
    // holds number.
    SlotState ReadPendingSlot(CLogFile& file, std::size_t k, uint32_t number, uint64_t fileSize, uint64_t room,
                              SlotPrefix& slot);
    // How many bytes to bring in with one read at the slot of the k-th entry
    // of the order, given the room left in the chunk.
    std::size_t ReadAheadLength(std::size_t k, uint32_t number, uint64_t room) const;

    const LogHeader& header_;
    const GuidMode guidMode_;
    const CLogIndex& index_;
    CBundleOrder& order_;
    const uint64_t fileSize_;
    const bool sizeKnown_;
    ILogStoreSettings* const settings_;
    const char* const logPath_;
    CCookie& cookie_;
    TornEntries torn_;
};

}  // namespace Tracking
