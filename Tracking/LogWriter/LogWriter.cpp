// The writer's rules: how the application creates the event log and places
// its bundles. Kept apart from the log store, which never writes bundles.
#include "LogWriter/LogWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "LogStore/LogFile.h"
#include "LogStore/IndexCache.h"
#include "LogStore/LogIndex.h"
#include "LogStore/LogLock.h"
#include "Settings/Settings.h"

namespace Tracking {

namespace {

// The header and an index of zeros, written through file from its start.
bool WriteNewLog(CLogFile& file, GuidMode guidMode, const LogGeometry& geometry) {
    LogHeader header;
    if (!MakeNewLogHeader(guidMode, geometry, header)) return false;
    std::vector<unsigned char> bytes;
    try {
        bytes.assign(header.dataOffset, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    EncodeLogHeader(header, bytes.data());
    return file.WriteAt(0, bytes.data(), bytes.size());
}

// Where a new log is laid out before it takes its name. Only a writer that
// holds the log's lock uses it, so one fixed name serves, and what a killed
// writer left there is cleared by the next one.
std::string NewLogFilePath(const char* logPath) { return std::string(logPath) + ".tmp"; }

// The log appears whole or not at all: written in full under the temporary
// name, then renamed into place, never over a file that is there already. A
// writer killed on the way leaves no log (so the next one creates it) rather
// than an empty or partial file that no reader or writer could use.
bool WriteNewLogFile(const char* logPath, GuidMode guidMode, const LogGeometry& geometry, bool durable = false) {
    LogHeader header;
    if (logPath == nullptr || logPath[0] == '\0' || !MakeNewLogHeader(guidMode, geometry, header)) return false;
    std::string temporary;
    try {
        temporary = NewLogFilePath(logPath);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::remove(temporary.c_str());
    CLogFile file;
    if (!file.OpenNew(temporary.c_str())) return false;
    // A durable writer's log is on the disk before it has its name, so the
    // name never stands for an empty file after a power loss.
    const bool written = WriteNewLog(file, guidMode, geometry) && (!durable || file.Flush());
    if (!file.Close() || !written || !Platform::RenameNoReplace(temporary.c_str(), logPath)) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Header and index as the file holds them now, through a cache of its own.
bool ReadHeaderAndIndex(CLogFile& file, LogHeader& header, std::vector<uint32_t>& index) {
    CLogIndex logIndex;
    CIndexCache cache;
    if (!cache.Refresh(file, logIndex)) return false;
    header = cache.Header();
    index = logIndex.Entries();
    return true;
}

}  // namespace

LogGeometry GeometryFromSettings(const char* logPath) {
    // Whatever the document holds replaces the presets; its verdict does not
    // matter here, as the presets stand in for what is missing.
    SettingsValues settings;
    ReadSettings(logPath, kSettingsUserIdAndBundleSize | kSettingsLogSizeMax, settings);
    LogGeometry geometry;
    geometry.userId = settings.userId;
    geometry.slotSize = settings.bundleSize;
    geometry.logSizeMax = settings.logSizeMax;
    return geometry;
}

bool MakeNewLogHeader(GuidMode guidMode, const LogGeometry& geometry, LogHeader& header) {
    // The data offset is a 16-bit field and a slot needs a size: geometries
    // the format cannot represent make no log at all.
    if (geometry.slotSize == 0) return false;
    const uint32_t slots = geometry.logSizeMax / geometry.slotSize;
    if (slots == 0 || slots > kMaxSlotCount) return false;
    header = LogHeader();
    std::memcpy(header.magic, MagicFor(guidMode), kMagicSize);
    header.formatVersion = kLogFormatVersion;
    header.slotSize = geometry.slotSize;
    header.indexOffset = static_cast<uint16_t>(kLogHeaderSize);
    header.dataOffset = static_cast<uint16_t>(kLogHeaderSize + kIndexEntrySize * slots);
    header.changeCounter = 1;
    header.lastBundleNumber = 0;
    header.userId = geometry.userId;
    header.statusFlags = StatusKeyPending;
    return true;
}

bool CreateLogFile(const char* logPath, GuidMode guidMode, const LogGeometry& geometry) {
    CLogLock logLock;
    CScopedLogLock lock(logLock, logPath);
    if (!lock.Owned()) return false;
    return WriteNewLogFile(logPath, guidMode, geometry);
}

bool CreateLogFileFromSettings(const char* logPath, GuidMode guidMode) {
    CLogLock logLock;
    CScopedLogLock lock(logLock, logPath);
    if (!lock.Owned()) return false;
    return WriteNewLogFile(logPath, guidMode, GeometryFromSettings(logPath));
}

CLogWriter::CLogWriter(const char* logPath, GuidMode guidMode) : guidMode_(guidMode) {
    if (logPath != nullptr && strnlen(logPath, sizeof(logPath_)) < sizeof(logPath_))
        std::strcpy(logPath_, logPath);
}

uint32_t CLogWriter::AddBundle(const unsigned char* payload, uint32_t length, const char* recordId) {
    if (logPath_[0] == '\0' || (payload == nullptr && length != 0)) return 0;
    CScopedLogLock lock(lock_, logPath_);
    if (!lock.Owned()) return 0;

    // A writer that adds many bundles reads the index once, by the cache
    // rule; it needs the file's status to tell a replaced file.
    CLogFile file;
    if (!OpenOrCreate(file) || !cache_.Refresh(file, index_) || !cache_.SizeKnown()) {
        cache_.Invalidate();
        return 0;
    }
    const LogHeader& header = cache_.Header();
    const std::vector<uint32_t>& index = index_.Entries();
    if (index.empty()) return 0;

    const std::size_t slotPrefixSize = SlotPrefixSize(guidMode_);
    if (slotPrefixSize + static_cast<uint64_t>(length) > header.slotSize) return 0;
    // Bundle number 0 would read as a free entry (and name the key block).
    if (header.lastBundleNumber == UINT32_MAX) return 0;

    // The first free entry in index order; in a full log the oldest bundle
    // goes: the first of the order in which the store hands bundles out.
    uint32_t position = index_.FirstFreePosition();
    if (position == index.size()) {
        if (!order_.EnsureOrder()) return 0;
        position = order_.OrderAt(order_.FirstLiveInOrder());
    }
    const uint32_t number = header.lastBundleNumber + 1;
    const uint32_t changeCounter = header.changeCounter + 1;

    std::vector<unsigned char> slot;
    try {
        slot.resize(slotPrefixSize + length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    SlotPrefix prefix;
    prefix.number = number;
    prefix.payloadLength = length;
    std::memcpy(prefix.recordId, recordId != nullptr ? recordId : kDefaultRecordId, kRecordIdSize);
    EncodeSlotPrefix(guidMode_, prefix, slot.data());
    if (length != 0) std::memcpy(slot.data() + slotPrefixSize, payload, length);

    const uint64_t slotStart = SlotOffset(header, position);
    const uint64_t entryOffset = IndexEntryOffset(header, position);
    // An index entry must never name a slot that does not hold its bundle,
    // whatever point a writer dies or fails at. The slot goes first: a slot
    // that cannot be written (a full disk, a failing device) leaves header
    // and index as they were. In a full log the entry of the bundle being
    // overwritten then names a slot that records another number, which every
    // reader passes over. The change counter follows, so that every cached
    // copy of the index is read again, then the last bundle number, and the
    // entry comes last, only when everything before it reached the file.
    bool ok = true;
    // Durable, over the oldest bundle of a full log: its entry is freed on
    // the disk before its slot is overwritten. A power loss may keep any
    // sector of a slot written in place, so otherwise the entry could be
    // left naming a slot that holds the old bundle's prefix over part of
    // the new payload, and deliver it damaged.
    if (durable_ && index[position] != 0) {
        unsigned char freed[kIndexEntrySize];
        EncodeIndexEntry(0, freed);
        ok = file.WriteAt(entryOffset, freed, kIndexEntrySize) && file.Flush();
    }
    ok = ok && file.WriteAt(slotStart, slot.data(), slot.size());
    // Durable: the slot is on the disk before anything that names it.
    if (ok && durable_) ok = file.Flush();
    if (ok) {
        const HeaderWordBytes counter = EncodeHeaderWord(LogHeaderWord::ChangeCounter, changeCounter);
        ok = file.WriteAt(counter.offset, counter.bytes, kHeaderWordSize);
        cache_.NoteHeaderWrite(counter.offset, counter.bytes, kHeaderWordSize);
    }
    if (ok) {
        const HeaderWordBytes last = EncodeHeaderWord(LogHeaderWord::LastBundleNumber, number);
        ok = file.WriteAt(last.offset, last.bytes, kHeaderWordSize);
        cache_.NoteHeaderWrite(last.offset, last.bytes, kHeaderWordSize);
    }
    unsigned char entry[kIndexEntrySize];
    EncodeIndexEntry(number, entry);
    ok = ok && file.WriteAt(entryOffset, entry, kIndexEntrySize);
    // Durable: the entry is on the disk before the add reports its number.
    if (ok && durable_) ok = file.Flush();
    ok = file.Close() && ok;
    if (!ok) {
        // What reached the file is not known: the next bundle reads afresh.
        cache_.Invalidate();
        return 0;
    }
    // This writer's own change: the header as written, the entry, and the
    // file grown to the end of the slot's bytes when they reach past it.
    index_.SetEntry(position, number);
    cache_.NoteGrowth(slotStart + slot.size());
    return number;
}

bool CLogWriter::OpenOrCreate(CLogFile& file) {
    if (file.Open(logPath_, CLogFile::Access::Update)) return true;
    // No log (or none that opens): a new one, made whole and only where
    // nothing is, so that a log that merely failed to open is never emptied.
    // One that appeared meanwhile is opened as it is.
    cache_.Invalidate();
    WriteNewLogFile(logPath_, guidMode_, GeometryFromSettings(logPath_), durable_);
    return static_cast<bool>(file.Open(logPath_, CLogFile::Access::Update));
}

bool ReadLogSnapshot(const char* logPath, LogSnapshot& snapshot) {
    CLogFile file;
    if (!file.Open(logPath, CLogFile::Access::Read)) return false;
    if (!ReadHeaderAndIndex(file, snapshot.header, snapshot.index)) return false;
    return file.Size(snapshot.fileSize);
}

bool ReadStoredBundle(const char* logPath, GuidMode guidMode, uint32_t position, StoredBundle& bundle) {
    CLogFile file;
    LogHeader header;
    std::vector<uint32_t> index;
    if (!file.Open(logPath, CLogFile::Access::Read) || !ReadHeaderAndIndex(file, header, index) || position >= index.size())
        return false;
    uint64_t fileSize = 0;
    if (!file.Size(fileSize)) return false;
    const uint64_t start = SlotOffset(header, position);
    const std::size_t slotPrefixSize = SlotPrefixSize(guidMode);
    unsigned char prefixBytes[kSlotPrefixSizeVek1];
    if (slotPrefixSize > header.slotSize || file.ReadAt(start, prefixBytes, slotPrefixSize) != slotPrefixSize)
        return false;
    SlotPrefix prefix;
    DecodeSlotPrefix(guidMode, prefixBytes, prefix);
    if (slotPrefixSize + static_cast<uint64_t>(prefix.payloadLength) > header.slotSize ||
        start + slotPrefixSize + static_cast<uint64_t>(prefix.payloadLength) > fileSize)
        return false;
    bundle.number = prefix.number;
    std::memset(bundle.recordId, 0, sizeof(bundle.recordId));
    if (guidMode == GuidMode::Vek1) std::memcpy(bundle.recordId, prefix.recordId, kRecordIdSize);
    bundle.payload.resize(prefix.payloadLength);
    return prefix.payloadLength == 0 || file.ReadNext(bundle.payload.data(), prefix.payloadLength) == prefix.payloadLength;
}

}  // namespace Tracking
