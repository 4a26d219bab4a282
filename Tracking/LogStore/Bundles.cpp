// Counting, handing out and acknowledging bundles, and keeping the file short.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "LogStore/LogFile.h"
#include "LogStore/LogIO.h"
#include "Platform/FileSystem.h"
#include "Settings/Settings.h"
#include "Util/ByteOrder.h"

namespace Tracking {

namespace {

constexpr char kMagicVek0[4] = {'V', 'E', 'K', '0'};
constexpr char kMagicVek1[4] = {'V', 'E', 'K', '1'};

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

std::vector<CLogIO::PendingBundle> CLogIO::SortedPendingBundles() const {
    std::vector<PendingBundle> pending;
    pending.reserve(index_.size());
    for (uint32_t position = 0; position < index_.size(); ++position)
        if (index_[position] != 0) pending.push_back({index_[position], position});
    std::sort(pending.begin(), pending.end(), [](const PendingBundle& a, const PendingBundle& b) {
        return a.number != b.number ? a.number < b.number : a.position < b.position;
    });
    return pending;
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

    int32_t count = 0;
    uint32_t lastUsed = 0;
    for (uint32_t position = 0; position < index_.size(); ++position) {
        if (index_[position] != 0) {
            ++count;
            lastUsed = position;
        }
    }
    if ((header_.statusFlags & StatusKeyPending) != 0) ++count;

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
    if (!ReadLog()) {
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

    CLogFile file;
    bool fileTried = false;
    uint64_t fileSize = 0;
    uint32_t last = 0;  // no pending bundle carries the number 0
    for (const PendingBundle& bundle : SortedPendingBundles()) {
        if (written >= limit) break;
        // Among equal numbers the first in index order goes; the others wait.
        if (bundle.number == last) continue;
        last = bundle.number;

        const uint64_t room = bound > written ? bound - written : 0;

        // The cookie names every frame of the chunk; a number it cannot hold
        // ends the chunk, so cookie and frames stay in step.
        if (!CookieHasRoomFor(bundle.number)) break;

        if (!fileTried) {
            fileTried = true;
            if (!file.Open(logPath_, "rb") || !file.Size(fileSize)) break;
        }
        if (!file.IsOpen()) break;

        // What the file holds of this slot. A slot that holds less than the
        // bundle's own prefix, or less than its recorded length, is passed
        // over: it stays pending, and the bundles after it still go out
        // instead of waiting behind it for good.
        const uint64_t slotStart = SlotOffset(header_, bundle.position);
        const uint64_t available =
            fileSize > slotStart ? std::min<uint64_t>(header_.slotSize, fileSize - slotStart) : 0;
        if (available < kSlotPrefixSizeVek0) continue;
        unsigned char prefix[kSlotPrefixSizeVek1];
        const std::size_t prefixWanted = static_cast<std::size_t>(std::min<uint64_t>(slotPrefix, available));
        if (file.ReadAt(slotStart, prefix, prefixWanted) != prefixWanted) continue;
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
            EncodeFixed32(frame + 44, bundle.number);
            EncodeFixed32(frame + 48, payloadLength);
        } else {
            std::memcpy(frame, kMagicVek0, 4);
            EncodeFixed64(frame + 4, header_.userId);
            EncodeFixed32(frame + 12, bundle.number);
            EncodeFixed32(frame + 16, payloadLength);
        }
        // Only the bundle's own bytes are read, straight into the chunk.
        if (file.ReadNext(frame + framePrefix, payloadLength) != payloadLength) continue;

        AppendToCookie(bundle.number);
        written += frameSize;
    }
    file.Close();

    *length = static_cast<uint32_t>(written);
    ReleaseLogLock();
    return written == 0 ? nullptr : cookie_;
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
    if (!ReadLog()) {
        ReleaseLogLock();
        EmptyCookie();
        return;
    }

    // One lookup table per call: the first index position of each number.
    const std::vector<PendingBundle> pending = SortedPendingBundles();
    std::vector<uint32_t> freed;
    bool statusChanged = false;
    bool inMemoryOnly = false;
    CLogFile file;
    bool fileTried = false;
    auto openForUpdate = [&]() {
        if (!fileTried) {
            fileTried = true;
            file.Open(logPath_, "r+b");
        }
        return file.IsOpen();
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
            auto it = std::lower_bound(pending.begin(), pending.end(), number,
                                       [](const PendingBundle& p, uint32_t n) { return p.number < n; });
            while (it != pending.end() && it->number == number && index_[it->position] == 0) ++it;
            if (it == pending.end() || it->number != number) continue;
            index_[it->position] = 0;
            if (openForUpdate())
                freed.push_back(it->position);
            else
                inMemoryOnly = true;
        } else {
            header_.statusFlags &= ~StatusKeyPending;
            unwrittenSetFlags_ &= ~StatusKeyPending;
            if (!openForUpdate()) {
                inMemoryOnly = true;
                break;
            }
            statusChanged = true;
        }
    }

    if (file.IsOpen()) {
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
    }
    if (inMemoryOnly) InvalidateCache();

    ReleaseLogLock();
    EmptyCookie();
}

}  // namespace Tracking
