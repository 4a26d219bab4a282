// Counting, handing out and acknowledging bundles, and keeping the file short.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "LogStore/LogFile.h"
#include "LogStore/LogIO.h"
#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Settings/Settings.h"
#include "Util/ByteOrder.h"

namespace Tracking {

namespace {

constexpr char kMagicVek0[4] = {'V', 'E', 'K', '0'};
constexpr char kMagicVek1[4] = {'V', 'E', 'K', '1'};
// How much of a slot read on its own comes in before its payload length is
// known: enough for a small bundle, and a larger payload's rest is read
// straight into the chunk.
constexpr std::size_t kSingleSlotRead = 4096;

std::size_t DecimalDigits(uint32_t number, char (&digits)[16]) {
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof(digits), number).ptr - digits);
}

}  // namespace

void CLogIO::EmptyCookie() {
    cookie_[0] = '\0';
    cookieLength_ = 0;
}

bool CLogIO::CookieHasRoomFor(uint32_t number) const {
    char digits[16];
    const std::size_t separator = cookieLength_ == 0 ? 0 : 1;
    return cookieLength_ + separator + DecimalDigits(number, digits) <= kCookieCapacity - 1;
}

bool CLogIO::AppendToCookie(uint32_t number) {
    if (!CookieHasRoomFor(number)) return false;
    char digits[16];
    const std::size_t digitCount = DecimalDigits(number, digits);
    if (cookieLength_ != 0) cookie_[cookieLength_++] = ',';
    std::memcpy(cookie_ + cookieLength_, digits, digitCount);
    cookieLength_ += digitCount;
    cookie_[cookieLength_] = '\0';
    return true;
}

void CLogIO::BuildOrder() {
    orderValid_ = false;
    orderRotated_ = false;
    orderStart_ = 0;
    order_.clear();

    // Rising numbers with at most one step down, and the last number below
    // the first: read from the step on, wrapping to slot 0, they rise
    // throughout, and no two are equal.
    bool any = false;
    bool rising = true;
    uint32_t steps = 0;
    uint32_t rotation = 0;
    uint32_t first = 0;
    uint32_t previous = 0;
    for (uint32_t position = 0; position < index_.size() && rising; ++position) {
        const uint32_t number = index_[position];
        if (number == 0) continue;
        if (!any) {
            any = true;
            first = number;
        } else if (number == previous || (number < previous && ++steps > 1)) {
            rising = false;
        } else if (number < previous) {
            rotation = position;
        }
        previous = number;
    }
    if (rising && (steps == 0 || previous < first)) {
        std::vector<uint16_t>().swap(order_);
        orderRotated_ = true;
        rotation_ = rotation;
        orderValid_ = true;
        return;
    }

    try {
        if (order_.capacity() < static_cast<std::size_t>(pendingEntries_)) {
            // Let go of the old list first: the peak holds one list, not two.
            std::vector<uint16_t>().swap(order_);
            order_.reserve(static_cast<std::size_t>(pendingEntries_));
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    for (uint32_t position = 0; position < index_.size(); ++position)
        if (index_[position] != 0) order_.push_back(static_cast<uint16_t>(position));
    std::sort(order_.begin(), order_.end(), [this](uint16_t a, uint16_t b) {
        return index_[a] != index_[b] ? index_[a] < index_[b] : a < b;
    });
    orderValid_ = true;
}

std::size_t CLogIO::FirstLiveInOrder() {
    while (orderStart_ < OrderSize() && index_[OrderAt(orderStart_)] == 0) ++orderStart_;
    return orderStart_;
}

void CLogIO::FreeEntry(uint32_t position) {
    index_[position] = 0;
    --pendingEntries_;
}

uint32_t CLogIO::AdjacentRun(std::size_t i, uint32_t maxSlots) const {
    const uint32_t first = OrderAt(i);
    uint32_t run = 1;
    for (std::size_t j = i + 1; j < OrderSize() && run < maxSlots; ++j) {
        const uint32_t position = OrderAt(j);
        if (index_[position] == 0) continue;
        if (position != first + run) break;
        ++run;
    }
    return run;
}

int32_t CLogIO::GetPendingCount() {
    if (logPath_[0] == '\0') return 0;
    // Without its settings document the application has not set tracking up,
    // and nothing counts as pending.
    char settingsPath[Platform::kMaxPath];
    Platform::FileStatus settingsStatus;
    if (!GetSettingsPath(logPath_, settingsPath, sizeof(settingsPath)) ||
        !Platform::GetFileStatus(settingsPath, settingsStatus))
        return 0;

    if (!AcquireLogLock()) return 0;
    if (!ReadLog()) {
        ReleaseLogLock();
        return 0;
    }

    // Kept with the index: counted when it was read, lowered with every
    // entry this object frees. Entries only ever become free while the
    // index stands, so the last used position only moves down.
    int32_t count = pendingEntries_;
    while (lastUsedHint_ > 0 && index_[lastUsedHint_] == 0) --lastUsedHint_;
    uint32_t lastUsed = lastUsedHint_;
    if ((header_.statusFlags & StatusKeyPending) != 0) ++count;
    // Entries freed in memory only still hold their bundles in the file.
    for (const HeldFreeing& held : heldFreeings_) lastUsed = std::max(lastUsed, held.position);

    // Slots behind the last used one are free; the file gives their space
    // back and grows again when the application writes there. The index
    // itself stays whole.
    const uint64_t usedLength = SlotOffset(header_, lastUsed + 1);
    if (cachedSize_ > usedLength || !cacheValid_) {
        Platform::ShrinkFile(logPath_, usedLength);
        // The new length is this object's own change; it forces no re-read.
        if (!NoteFileIdentity()) InvalidateCache();
    }

    ReleaseLogLock();
    return count;
}

const char* CLogIO::GetBundles(unsigned char* buffer, uint32_t* length, uint32_t limit) {
    EmptyCookie();
    if (length == nullptr) return nullptr;
    const uint32_t capacity = buffer != nullptr ? *length : 0;
    uint64_t written = 0;

    if (!AcquireLogLock()) {
        *length = 0;
        return nullptr;
    }
    // One open file for the whole call: the header, the index when it must
    // be read again, and the slots.
    CLogFile file;
    OpenedLog opened;
    if (!ReadLog(file, false, opened)) {
        file.Close();
        ReleaseLogLock();
        *length = 0;
        return nullptr;
    }

    if ((header_.statusFlags & StatusKeyPending) != 0) {
        // The key block goes first; when it cannot be built the chunk holds
        // bundles only and the flag stays set, so the next chunk tries again.
        uint32_t keyLength = capacity;
        if (capacity != 0 && BuildKeyBlock(buffer, keyLength) && keyLength <= capacity) {
            written = keyLength;
            AppendToCookie(0);
        }
    }

    // The chunk may exceed the limit by an eighth of the capacity, never the
    // capacity itself.
    const uint64_t bound = std::min<uint64_t>(capacity, static_cast<uint64_t>(limit) + capacity / 8);
    const std::size_t slotPrefix = SlotPrefixSize(guidMode_);
    const std::size_t framePrefix = FramePrefixSize(guidMode_);
    const uint32_t slotSize = header_.slotSize;

    if (!orderValid_) BuildOrder();
    bool sizeTried = false;
    bool sizeKnown = false;
    uint64_t fileSize = 0;
    uint32_t last = 0;  // no pending bundle carries the number 0
    // Walking the order gives the oldest bundle first, the first in index
    // order among equal numbers.
    for (std::size_t i = orderValid_ ? FirstLiveInOrder() : OrderSize(); i < OrderSize(); ++i) {
        const uint32_t position = OrderAt(i);
        const uint32_t number = index_[position];
        if (number == 0) continue;  // freed since the order was built
        if (written >= limit) break;
        // Among equal numbers the first in index order goes; the others wait.
        if (number == last) continue;
        last = number;

        const uint64_t room = bound > written ? bound - written : 0;

        // The cookie names every frame of the chunk; a number it cannot hold
        // ends the chunk, so cookie and frames stay in step.
        if (!CookieHasRoomFor(number)) break;

        if (!sizeTried) {
            sizeTried = true;
            // The length the file's status gave under this lock, as ReadLog
            // found it; asking the open file is the fallback.
            if (opened.sizeKnown) {
                fileSize = opened.size;
                sizeKnown = true;
            } else {
                sizeKnown = file.Size(fileSize);
            }
        }
        if (!sizeKnown) break;

        // What the file holds of this slot. A slot that holds less than the
        // bundle's own prefix, or less than its recorded length, is passed
        // over: it stays pending, and the bundles after it still go out
        // instead of waiting behind it for good.
        const uint64_t slotStart = SlotOffset(header_, position);
        const uint64_t available = fileSize > slotStart ? std::min<uint64_t>(slotSize, fileSize - slotStart) : 0;
        if (available < kSlotPrefixSizeVek0) continue;
        unsigned char prefix[kSlotPrefixSizeVek1];
        const std::size_t prefixWanted = static_cast<std::size_t>(std::min<uint64_t>(slotPrefix, available));

        if (!file.Holds(slotStart, prefixWanted)) {
            // Adjacent slots that this chunk can still take come in with one
            // read, as many as the window, the room and the cookie allow. A
            // slot on its own (or one as large as the window) is read only
            // as far as a small bundle goes; a longer payload then comes
            // straight from the file into the chunk.
            char digits[16];
            const std::size_t digitCount = DecimalDigits(number, digits);
            const std::size_t cookieLeft = kCookieCapacity - 1 - cookieLength_ - (cookieLength_ == 0 ? 0 : 1);
            const uint64_t byCookie = 1 + (cookieLeft - digitCount) / (digitCount + 1);
            const uint64_t byRoom = room / slotSize + 1;
            const uint64_t byWindow = CLogFile::kMaxWindow / slotSize;
            const uint32_t slots =
                byWindow < 2 ? 1
                             : AdjacentRun(i, static_cast<uint32_t>(std::min({byCookie, byRoom, byWindow})));
            const std::size_t fetch =
                slots > 1 ? static_cast<std::size_t>(slots) * slotSize : std::min<std::size_t>(slotSize, kSingleSlotRead);
            file.Fetch(slotStart, fetch);
        }

        if (file.ReadAt(slotStart, prefix, prefixWanted) != prefixWanted) continue;
        // A bundle goes out only under the number its slot records: an entry
        // that names a slot still holding an older bundle (or nothing of its
        // own) was left by a writer that stopped half-way, and is passed over
        // like a slot that cannot be read.
        if (DecodeFixed32(prefix) != number) continue;
        const uint32_t payloadLength = DecodeFixed32(prefix + 4);
        if (slotPrefix + static_cast<uint64_t>(payloadLength) > available) continue;

        // A whole bundle that does not fit the room ends the chunk; the next
        // chunk starts with it.
        const uint64_t frameSize = framePrefix + static_cast<uint64_t>(payloadLength);
        if (frameSize > room) break;

        unsigned char* frame = buffer + written;
        if (guidMode_ == 1) {
            std::memcpy(frame, kMagicVek1, 4);
            EncodeFixed64(frame + 4, header_.userId);
            std::memcpy(frame + 12, prefix + 8, kRecordIdSize);
            EncodeFixed32(frame + 44, number);
            EncodeFixed32(frame + 48, payloadLength);
        } else {
            std::memcpy(frame, kMagicVek0, 4);
            EncodeFixed64(frame + 4, header_.userId);
            EncodeFixed32(frame + 12, number);
            EncodeFixed32(frame + 16, payloadLength);
        }
        // Only the bundle's own bytes are read, straight into the chunk.
        if (file.ReadNext(frame + framePrefix, payloadLength) != payloadLength) continue;

        AppendToCookie(number);
        written += frameSize;
    }
    file.Close();

    *length = static_cast<uint32_t>(written);
    ReleaseLogLock();
    if (written == 0) return nullptr;
    cookieLog_ = opened.identity;
    return cookie_;
}

void CLogIO::AcknowledgeUpload(const char* cookie) {
    if (cookieLength_ == 0 || cookie == nullptr || std::strcmp(cookie, cookie_) != 0) {
        EmptyCookie();
        return;
    }
    if (!AcquireLogLock()) {
        EmptyCookie();
        return;
    }
    // Opened for update at once, so that the call opens the log once; what
    // is written, and whether anything is, follows from the cookie alone.
    CLogFile file;
    OpenedLog opened;
    // The numbers of the cookie name bundles of the log the chunk was read
    // from; a log made anew at the same path since then numbers its own
    // bundles from 1 again, and not one of them was sent.
    if (!ReadLog(file, true, opened) || !IsSameLog(cookieLog_, opened.identity)) {
        file.Close();
        ReleaseLogLock();
        EmptyCookie();
        return;
    }

    if (!orderValid_) BuildOrder();
    std::vector<HeldFreeing> acknowledged;
    std::vector<uint32_t> freed;
    bool statusChanged = false;
    bool inMemoryOnly = false;
    bool writing = false;
    bool written = true;  // every write the acknowledgement made reached the file
    auto openForUpdate = [&]() {
        if (opened.updatable) writing = true;
        return opened.updatable;
    };
    // The first index entry that holds number, or none. The cookie names
    // its bundles in rising numbers, so one walk along the order from its
    // first live entry finds them all; a number below the one before starts
    // the walk again.
    std::size_t walk = orderValid_ ? FirstLiveInOrder() : 0;
    uint32_t previous = 0;
    auto findEntry = [&](uint32_t number, uint32_t& position) {
        if (!orderValid_) {
            for (position = 0; position < index_.size(); ++position)
                if (index_[position] == number) return true;
            return false;
        }
        if (number < previous) walk = FirstLiveInOrder();
        previous = number;
        for (; walk < OrderSize(); ++walk) {
            const uint32_t held = index_[OrderAt(walk)];
            if (held != 0 && held >= number) break;
        }
        if (walk == OrderSize() || index_[OrderAt(walk)] != number) return false;
        position = OrderAt(walk);
        return true;
    };

    const char* item = cookie_;
    const char* const end = cookie_ + cookieLength_;
    while (item <= end) {
        const char* comma = std::find(item, end, ',');
        // The cookie is this object's own text, so every item is a decimal
        // number; anything else would count as 0.
        uint32_t number = 0;
        if (std::from_chars(item, comma, number).ec != std::errc()) number = 0;
        item = comma + 1;

        if (number != 0) {
            uint32_t position = 0;
            if (!findEntry(number, position)) continue;
            FreeEntry(position);
            acknowledged.push_back({position, number});
            if (openForUpdate())
                freed.push_back(position);
            else
                inMemoryOnly = true;
        } else {
            // Delivered: the key block is not asked for again by this
            // object, and the file learns it with the next write that works.
            header_.statusFlags &= ~StatusKeyPending;
            unwrittenSetFlags_ &= ~StatusKeyPending;
            unwrittenClearFlags_ |= StatusKeyPending;
            if (!openForUpdate()) {
                inMemoryOnly = true;
                continue;
            }
            statusChanged = true;
        }
    }

    if (writing) {
        bool ok = true;
        // Runs of adjacent freed entries go out as one write each.
        std::sort(freed.begin(), freed.end());
        static const unsigned char zeros[4096] = {};
        for (std::size_t i = 0; i < freed.size();) {
            std::size_t j = i + 1;
            while (j < freed.size() && freed[j] == freed[j - 1] + 1 && (j - i) < sizeof(zeros) / 4) ++j;
            ok = file.WriteAt(header_.indexOffset + 4 * static_cast<uint64_t>(freed[i]), zeros, 4 * (j - i)) && ok;
            i = j;
        }
        unsigned char word[4];
        if (statusChanged) {
            EncodeFixed32(word, header_.statusFlags);
            if (file.WriteAt(kOffsetStatusFlags, word, 4)) {
                std::memcpy(cachedHeaderBytes_ + kOffsetStatusFlags, word, 4);
                // The whole word is in the file now, with every bit set in memory.
                unwrittenSetFlags_ = 0;
                unwrittenClearFlags_ = 0;
            } else {
                ok = false;
            }
        }
        ++header_.changeCounter;
        EncodeFixed32(word, header_.changeCounter);
        ok = file.WriteAt(kOffsetChangeCounter, word, 4) && ok;
        std::memcpy(cachedHeaderBytes_ + kOffsetChangeCounter, word, 4);
        ok = file.Close() && ok;
        // The store's own writes force no re-read; writes that did not reach
        // the file do, so that memory does not claim what the file lacks.
        if (!ok) InvalidateCache();
        written = ok;
    }
    // Closed before the lock goes (a no-op when it was closed above); a file
    // opened for update but not written to is left as it was.
    file.Close();
    if (inMemoryOnly) InvalidateCache();
    if (inMemoryOnly || !written) {
        // The chunk was delivered: handing its bundles out again in this
        // cycle would only send them again, over and over while the log
        // stays unwritable. They stay pending in the file for a later cycle.
        if (heldFreeings_.empty()) heldLog_ = opened.identity;
        heldFreeings_.insert(heldFreeings_.end(), acknowledged.begin(), acknowledged.end());
        Platform::DebugOutput(
            "EK: Unable to write the acknowledgement to the log file; its bundles stay there for the next upload.\n");
    }

    ReleaseLogLock();
    EmptyCookie();
}

}  // namespace Tracking
