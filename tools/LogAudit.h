#pragma once
// A read-only look at an event log file, for `log dump` and `log verify`:
// header, index and every pending bundle, with each structural fault found
// on the way. The file is trusted in nothing: every offset and length in it is
// checked against the file's real size before it is read.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"

namespace Tools {

struct InspectedBundle {
    uint32_t position = 0;       // slot
    uint32_t indexNumber = 0;    // the index entry
    bool readable = false;       // the slot's number and length could be read
    uint32_t slotNumber = 0;     // the number stored in the slot
    uint32_t length = 0;         // payload length stored in the slot
    bool payloadWhole = false;   // the payload lies inside slot and file
    std::array<unsigned char, 32> recordId{};  // VEK1 logs
    std::vector<unsigned char> payload;
    std::vector<std::string> faults;  // this entry's lines of LogInspection::problems
};

struct LogInspection {
    std::string path;
    uint64_t fileSize = 0;
    bool headerRead = false;     // 32 bytes were there
    Tracking::LogHeader header;
    // The slot layout the magic stands for: Vek1 with record identifiers.
    Tracking::GuidMode guidMode = Tracking::GuidMode::Vek0;
    bool indexRead = false;
    uint32_t entryCount = 0;
    std::vector<uint32_t> index;
    std::vector<InspectedBundle> bundles;  // pending entries, in index order
    std::vector<std::string> problems;     // one line each, the entries' faults among them

    uint32_t PendingCount() const { return static_cast<uint32_t>(bundles.size()); }
};

// Reads the file at path under the log's lock. ToolError when the file is
// missing or unreadable; faults of its content go to problems.
LogInspection InspectLog(const std::string& path);

void PrintLogText(const LogInspection& log, std::ostream& out);
void PrintLogJson(const LogInspection& log, std::ostream& out);

}  // namespace Tools
