// The writer's rules: how the application creates the event log and places
// its bundles. Kept apart from the log store, which never writes bundles.
#include "LogStore/LogWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "LogStore/LogFile.h"
#include "LogStore/LogIO.h"
#include "Settings/Settings.h"
#include "Util/ByteOrder.h"

namespace Tracking {

namespace {

constexpr uint32_t kLockWaitMilliseconds = 2000;

// Holds the named lock of one log for one operation; the mutex is recursive
// for its owner, so a writer that already holds it may take it again.
class ScopedLogLock {
public:
    explicit ScopedLogLock(Platform::NamedMutex& mutex) : mutex_(mutex) {
        if (!mutex_.IsValid()) return;
        const Platform::WaitResult result = mutex_.Wait(kLockWaitMilliseconds);
        owned_ = result == Platform::WaitResult::Obtained || result == Platform::WaitResult::Abandoned;
    }
    ~ScopedLogLock() {
        if (owned_) mutex_.Release();
    }
    ScopedLogLock(const ScopedLogLock&) = delete;
    ScopedLogLock& operator=(const ScopedLogLock&) = delete;
    bool Owned() const { return owned_; }

private:
    Platform::NamedMutex& mutex_;
    bool owned_ = false;
};

Platform::NamedMutex OpenLogMutex(const char* logPath) {
    char name[2 * Platform::kMaxPath];
    if (!BuildLogMutexName(logPath, name, sizeof(name))) return Platform::NamedMutex();
    return Platform::NamedMutex(name);
}

// Where a new log is laid out before it takes its name. Only a writer that
// holds the log's lock uses it, so one fixed name serves, and what a killed
// writer left there is cleared by the next one.
std::string NewLogFilePath(const char* logPath) { return std::string(logPath) + ".tmp"; }

// The log appears whole or not at all: written in full under the temporary
// name, then renamed into place, never over a file that is there already. A
// writer killed on the way leaves no log (so the next one creates it) rather
// than an empty or partial file that no reader or writer could use.
bool WriteNewLogFile(const char* logPath, unsigned char guidMode, const LogGeometry& geometry) {
    LogHeader header;
    if (logPath == nullptr || logPath[0] == '\0' || !MakeNewLogHeader(guidMode, geometry, header)) return false;
    std::vector<unsigned char> bytes;
    std::string temporary;
    try {
        bytes.assign(header.dataOffset, 0);
        temporary = NewLogFilePath(logPath);
    } catch (const std::bad_alloc&) {
        return false;
    }
    EncodeLogHeader(header, bytes.data());
    std::remove(temporary.c_str());
    CLogFile file;
    if (!file.OpenNew(temporary.c_str())) return false;
    const bool written = file.WriteAt(0, bytes.data(), bytes.size());
    if (!file.Close() || !written || !Platform::RenameNoReplace(temporary.c_str(), logPath)) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool GeometryFromSettings(const char* logPath, LogGeometry& geometry) {
    LogHeader header;
    header.userId = kUnknownUserId;
    header.slotSize = kDefaultSlotSize;
    uint32_t logSizeMax = kDefaultLogSizeMax;
    // Whatever the document holds replaces the presets; its verdict does not
    // matter here, as the presets stand in for what is missing.
    ReadSettings(logPath, &header, &logSizeMax, nullptr, nullptr, nullptr, nullptr, nullptr);
    geometry.userId = header.userId;
    geometry.slotSize = header.slotSize;
    geometry.logSizeMax = logSizeMax;
    return true;
}

bool ReadHeader(CLogFile& file, unsigned char (&bytes)[kLogHeaderSize], LogHeader& header) {
    if (file.ReadAt(0, bytes, sizeof(bytes)) != sizeof(bytes)) return false;
    DecodeLogHeader(bytes, header);
    return IsUsableLogHeader(header);
}

bool ReadIndexEntries(CLogFile& file, const LogHeader& header, std::vector<uint32_t>& index) {
    const uint32_t count = IndexEntryCount(header);
    std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 4);
    if (count != 0 && file.ReadAt(header.indexOffset, raw.data(), raw.size()) != raw.size()) return false;
    index.resize(count);
    for (uint32_t i = 0; i < count; ++i) index[i] = DecodeFixed32(raw.data() + 4 * static_cast<std::size_t>(i));
    return true;
}

bool ReadHeaderAndIndex(CLogFile& file, LogHeader& header, std::vector<uint32_t>& index) {
    unsigned char bytes[kLogHeaderSize];
    return ReadHeader(file, bytes, header) && ReadIndexEntries(file, header, index);
}

// The first free entry in index order; in a full log the entry with the
// lowest bundle number, the first among equals: the oldest bundle goes.
uint32_t ChooseSlot(const std::vector<uint32_t>& index) {
    uint32_t oldest = 0;
    for (uint32_t position = 0; position < index.size(); ++position) {
        if (index[position] == 0) return position;
        if (index[position] < index[oldest]) oldest = position;
    }
    return oldest;
}

}  // namespace

bool MakeNewLogHeader(unsigned char guidMode, const LogGeometry& geometry, LogHeader& header) {
    // The data offset is a 16-bit field and a slot needs a size: geometries
    // the format cannot represent make no log at all.
    if (geometry.slotSize == 0) return false;
    const uint32_t slots = geometry.logSizeMax / geometry.slotSize;
    if (slots == 0 || slots > kMaxSlotCount) return false;
    header = LogHeader();
    std::memcpy(header.magic, guidMode == 1 ? "VEK1" : "VEK0", 4);
    header.formatVersion = kLogFormatVersion;
    header.slotSize = geometry.slotSize;
    header.indexOffset = static_cast<uint16_t>(kLogHeaderSize);
    header.dataOffset = static_cast<uint16_t>(kLogHeaderSize + 4 * slots);
    header.changeCounter = 1;
    header.lastBundleNumber = 0;
    header.userId = geometry.userId;
    header.statusFlags = StatusKeyPending;
    return true;
}

bool CreateLogFile(const char* logPath, unsigned char guidMode, const LogGeometry& geometry) {
    Platform::NamedMutex mutex = OpenLogMutex(logPath);
    ScopedLogLock lock(mutex);
    if (!lock.Owned()) return false;
    return WriteNewLogFile(logPath, guidMode, geometry);
}

bool CreateLogFileFromSettings(const char* logPath, unsigned char guidMode) {
    Platform::NamedMutex mutex = OpenLogMutex(logPath);
    ScopedLogLock lock(mutex);
    if (!lock.Owned()) return false;
    LogGeometry geometry;
    GeometryFromSettings(logPath, geometry);
    return WriteNewLogFile(logPath, guidMode, geometry);
}

CLogWriter::CLogWriter(const char* logPath, unsigned char guidMode) : guidMode_(guidMode) {
    if (logPath != nullptr && strnlen(logPath, sizeof(logPath_)) < sizeof(logPath_))
        std::strcpy(logPath_, logPath);
}

uint32_t CLogWriter::AddBundle(const unsigned char* payload, uint32_t length, const char* recordId) {
    if (logPath_[0] == '\0' || (payload == nullptr && length != 0)) return 0;
    if (!lock_.IsValid()) lock_ = OpenLogMutex(logPath_);
    ScopedLogLock lock(lock_);
    if (!lock.Owned()) return 0;

    Platform::FileStatus status;
    if (!Platform::GetFileStatus(logPath_, status)) {
        cacheValid_ = false;
        LogGeometry geometry;
        GeometryFromSettings(logPath_, geometry);
        if (!WriteNewLogFile(logPath_, guidMode_, geometry)) return 0;
        if (!Platform::GetFileStatus(logPath_, status)) return 0;
    }

    CLogFile file;
    if (!file.Open(logPath_, "r+b")) {
        cacheValid_ = false;
        return 0;
    }
    unsigned char headerBytes[kLogHeaderSize];
    LogHeader header;
    if (!ReadHeader(file, headerBytes, header)) {
        cacheValid_ = false;
        return 0;
    }
    // The status was taken under the lock, before the file was opened, so it
    // describes the file just read.
    const bool unchanged = cacheValid_ && std::memcmp(headerBytes, cachedHeaderBytes_, sizeof(headerBytes)) == 0 &&
                           status.device == cachedDevice_ && status.inode == cachedInode_ &&
                           status.size == cachedSize_ && index_.size() == IndexEntryCount(header);
    if (!unchanged) {
        cacheValid_ = false;
        if (!ReadIndexEntries(file, header, index_)) return 0;
        std::memcpy(cachedHeaderBytes_, headerBytes, sizeof(headerBytes));
        cachedDevice_ = status.device;
        cachedInode_ = status.inode;
        cachedSize_ = status.size;
        cacheValid_ = true;
    }
    if (index_.empty()) return 0;

    const std::size_t slotPrefix = SlotPrefixSize(guidMode_);
    if (slotPrefix + static_cast<uint64_t>(length) > header.slotSize) return 0;
    // Bundle number 0 would read as a free entry (and name the key block).
    if (header.lastBundleNumber == UINT32_MAX) return 0;

    const uint32_t position = ChooseSlot(index_);
    const uint32_t number = header.lastBundleNumber + 1;

    std::vector<unsigned char> slot(slotPrefix + length);
    EncodeFixed32(slot.data(), number);
    EncodeFixed32(slot.data() + 4, length);
    if (guidMode_ == 1) std::memcpy(slot.data() + 8, recordId != nullptr ? recordId : kDefaultRecordId, kRecordIdSize);
    if (length != 0) std::memcpy(slot.data() + slotPrefix, payload, length);

    unsigned char word[4];
    const uint64_t slotStart = SlotOffset(header, position);
    const uint64_t entryOffset = header.indexOffset + 4 * static_cast<uint64_t>(position);
    // An index entry must never name a slot that does not hold its bundle,
    // whatever point a writer dies or fails at. The slot goes first: a slot
    // that cannot be written (a full disk, a failing device) leaves header
    // and index as they were. In a full log the entry of the bundle being
    // overwritten then names a slot that records another number, which every
    // reader passes over. The change counter follows, so that every cached
    // copy of the index is read again, then the last bundle number, and the
    // entry comes last, only when everything before it reached the file.
    bool ok = file.WriteAt(slotStart, slot.data(), slot.size());
    if (ok) {
        EncodeFixed32(word, header.changeCounter + 1);
        ok = file.WriteAt(kOffsetChangeCounter, word, 4);
        std::memcpy(cachedHeaderBytes_ + kOffsetChangeCounter, word, 4);
    }
    EncodeFixed32(word, number);
    if (ok) {
        ok = file.WriteAt(kOffsetLastBundleNumber, word, 4);
        std::memcpy(cachedHeaderBytes_ + kOffsetLastBundleNumber, word, 4);
    }
    ok = ok && file.WriteAt(entryOffset, word, 4);
    ok = file.Close() && ok;
    if (!ok) {
        // What reached the file is not known: the next bundle reads afresh.
        cacheValid_ = false;
        return 0;
    }
    // This writer's own change: the header as written, the entry, and the
    // file grown to the end of the slot's bytes when they reach past it.
    index_[position] = number;
    cachedSize_ = std::max<uint64_t>(cachedSize_, slotStart + slot.size());
    return number;
}

bool ReadLogSnapshot(const char* logPath, LogSnapshot& snapshot) {
    CLogFile file;
    if (!file.Open(logPath, "rb")) return false;
    if (!ReadHeaderAndIndex(file, snapshot.header, snapshot.index)) return false;
    return file.Size(snapshot.fileSize);
}

bool ReadStoredBundle(const char* logPath, unsigned char guidMode, uint32_t position, StoredBundle& bundle) {
    CLogFile file;
    LogHeader header;
    std::vector<uint32_t> index;
    if (!file.Open(logPath, "rb") || !ReadHeaderAndIndex(file, header, index) || position >= index.size())
        return false;
    uint64_t fileSize = 0;
    if (!file.Size(fileSize)) return false;
    const uint64_t start = SlotOffset(header, position);
    const std::size_t slotPrefix = SlotPrefixSize(guidMode);
    unsigned char prefix[kSlotPrefixSizeVek1];
    if (slotPrefix > header.slotSize || file.ReadAt(start, prefix, slotPrefix) != slotPrefix) return false;
    const uint32_t length = DecodeFixed32(prefix + 4);
    if (slotPrefix + static_cast<uint64_t>(length) > header.slotSize ||
        start + slotPrefix + static_cast<uint64_t>(length) > fileSize)
        return false;
    bundle.number = DecodeFixed32(prefix);
    std::memset(bundle.recordId, 0, sizeof(bundle.recordId));
    if (guidMode == 1) std::memcpy(bundle.recordId, prefix + 8, kRecordIdSize);
    bundle.payload.resize(length);
    return length == 0 || file.ReadNext(bundle.payload.data(), length) == length;
}

}  // namespace Tracking
