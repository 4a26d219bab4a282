#pragma once
// The application's side of the event log: creating the file and adding
// bundles, by the rules every writer of the log follows. The upload component
// itself never writes bundles; tests, tools and benchmarks use this library
// to build real logs, and it takes the same named lock as the log store.

#include <cstdint>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "Platform/FileSystem.h"
#include "LogStore/BundleOrder.h"
#include "LogStore/IndexCache.h"
#include "LogStore/LogIndex.h"
#include "LogStore/LogLock.h"

namespace Tracking {

class CLogFile;

// What a writer needs to lay out a new log.
struct LogGeometry {
    uint64_t userId = kUnknownUserId;
    uint16_t slotSize = kDefaultSlotSize;
    uint32_t logSizeMax = kDefaultLogSizeMax;
};

// The geometry and user identifier of the settings document beside the log;
// what the document lacks keeps the presets (user identifier all ones, slot
// size 1024, maximum log size 1048576).
LogGeometry GeometryFromSettings(const char* logPath);

// The header of a new log: magic by GUID mode ("VEK1" or "VEK0"),
// format version 0x0100, change counter 1, last bundle number 0, status flags
// StatusKeyPending, index at 32, logSizeMax / slotSize slots. False when the
// format cannot hold the geometry: slot size 0, no slot, or more than 16375.
bool MakeNewLogHeader(GuidMode guidMode, const LogGeometry& geometry, LogHeader& header);

// Creates the log, under the log's lock: header and an index of zeros, no
// slot, complete before it takes the log's name. False when the geometry is
// refused, anything exists at logPath already, or the file cannot be written.
bool CreateLogFile(const char* logPath, GuidMode guidMode, const LogGeometry& geometry);

// The same with the geometry and user identifier of the settings document
// beside the log; what the document lacks keeps the presets (user identifier
// all ones, slot size 1024, maximum log size 1048576).
bool CreateLogFileFromSettings(const char* logPath, GuidMode guidMode);

// Adds bundles to one log. Each AddBundle takes the log's lock for its
// duration, creates the log from the settings when it is missing, and places
// the bundle in the first free slot, or over the oldest bundle when the log
// is full.
class CLogWriter {
public:
    explicit CLogWriter(const char* logPath, GuidMode guidMode = GuidMode::Vek1);
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // Returns the new bundle's number, or 0 when nothing was written (lock not
    // obtained, log unreadable, bundle larger than its slot). recordId: 32
    // bytes for VEK1 bundles, by default 32 "F" characters; ignored in GUID
    // mode 0.
    uint32_t AddBundle(const unsigned char* payload, uint32_t length, const char* recordId = nullptr);

    const char* LogPath() const { return logPath_; }

    // Durable adds: the slot reaches stable storage before the index entry
    // that names it, and the entry before AddBundle returns, so that an add
    // that returned survives a power loss. Off by default: each add then
    // costs two flushes of the file.
    void SetDurable(bool durable) { durable_ = durable; }
    bool Durable() const { return durable_; }

private:
    // Opens the log for update, creating it from the settings when nothing
    // is at its path.
    bool OpenOrCreate(CLogFile& file);

    char logPath_[Platform::kMaxPath + 1] = {};
    GuidMode guidMode_;
    CLogLock lock_;
    // The index as this writer last read or wrote it, by the store's cache
    // rule, and the order that names the oldest bundle of a full log.
    CLogIndex index_;
    CIndexCache cache_;
    CBundleOrder order_{index_};
    bool durable_ = false;
};

// A log as the file holds it now, read without the lock (for tools and
// checks after the fact).
struct LogSnapshot {
    LogHeader header;
    std::vector<uint32_t> index;
    uint64_t fileSize = 0;
};
bool ReadLogSnapshot(const char* logPath, LogSnapshot& snapshot);

// One bundle as its slot holds it; false when the slot does not hold it whole.
struct StoredBundle {
    uint32_t number = 0;
    char recordId[kRecordIdSize] = {};
    std::vector<unsigned char> payload;
};
bool ReadStoredBundle(const char* logPath, GuidMode guidMode, uint32_t position, StoredBundle& bundle);

}  // namespace Tracking
