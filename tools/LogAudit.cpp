#include "LogAudit.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "Fingerprint.h"
#include "Platform/FileSystem.h"
#include "ToolSupport.h"

namespace Tools {

namespace {

using Tracking::LogHeader;

// Makes raw bytes printable on one line: the bytes 'V', 0x0a come out as V\x0a. An escape takes
// four characters and the terminator, so the buffer of 8 is enough.
std::string Printable(const unsigned char* bytes, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7f) {
            text.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// Escapes byte by byte, so the result is plain ASCII whatever the input holds, even a path that is
// not valid UTF-8. Text that already went through Printable has its backslashes doubled here, so
// \x0a reaches a JSON reader as those four characters.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// The longest result is 0x, 16 digits and the terminator, 19 characters in all.
std::string Hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

class FileReader {
public:
    explicit FileReader(const std::string& path)
        : opened_(file_.Open(path.c_str(), Platform::RegularFile::Access::Read)) {}
    // Why the log could not be opened (Ok when it was).
    Platform::FileResult Opened() const { return opened_; }
    // Size of the file that was opened, whatever the path names by now.
    bool Size(uint64_t& size) const {
        Platform::FileStatus status;
        if (!file_.Status(status)) return false;
        size = status.size;
        return true;
    }
    // Reads exactly count bytes at offset, or nothing.
    bool ReadAt(uint64_t offset, void* destination, std::size_t count) {
        return static_cast<bool>(file_.ReadExactlyAt(offset, destination, count));
    }

private:
    Platform::RegularFile file_;
    Platform::FileResult opened_;
};

void InspectSlots(LogInspection& log, FileReader& reader) {
    const LogHeader& header = log.header;
    const bool vek1 = log.guidMode == Tracking::GuidMode::Vek1;
    const uint64_t prefix = Tracking::SlotPrefixSize(log.guidMode);
    if (header.slotSize <= prefix)
        log.problems.push_back("slot size " + std::to_string(header.slotSize) + " leaves no room for a payload");

    std::map<uint32_t, uint32_t> firstSlotOf;
    for (uint32_t position = 0; position < log.entryCount; ++position) {
        const uint32_t number = log.index[position];
        if (number == 0) continue;
        InspectedBundle bundle;
        bundle.position = position;
        bundle.indexNumber = number;
        const std::string where = "slot " + std::to_string(position) + " (bundle " + std::to_string(number) + ")";
        const auto fault = [&](std::string line) {
            bundle.faults.push_back(line);
            log.problems.push_back(std::move(line));
        };

        const auto [it, fresh] = firstSlotOf.emplace(number, position);
        if (!fresh)
            fault("bundle number " + std::to_string(number) + " is in slot " + std::to_string(it->second) +
                  " and slot " + std::to_string(position));
        if (number > header.lastBundleNumber)
            fault(where + ": number above the last bundle number " + std::to_string(header.lastBundleNumber));

        const uint64_t start = Tracking::SlotOffset(header, position);
        unsigned char head[Tracking::kSlotPrefixSizeVek1];
        const uint64_t readable = std::min<uint64_t>(prefix, header.slotSize);
        if (start + Tracking::kSlotPrefixSizeVek0 > log.fileSize || readable < Tracking::kSlotPrefixSizeVek0 ||
            start + readable > log.fileSize || !reader.ReadAt(start, head, static_cast<std::size_t>(readable))) {
            fault(where + ": slot at offset " + std::to_string(start) + " cannot be read (the file ends at " +
                  std::to_string(log.fileSize) + ")");
            log.bundles.push_back(std::move(bundle));
            continue;
        }
        bundle.readable = readable == prefix;
        // A VEK1 slot too small for its record identifier still shows its
        // number and length, which the VEK0 prefix holds.
        Tracking::SlotPrefix slot;
        Tracking::DecodeSlotPrefix(vek1 && bundle.readable ? Tracking::GuidMode::Vek1 : Tracking::GuidMode::Vek0, head,
                                   slot);
        bundle.slotNumber = slot.number;
        bundle.length = slot.payloadLength;
        if (bundle.slotNumber != number)
            fault(where + ": the slot holds bundle number " + std::to_string(bundle.slotNumber));
        if (vek1 && bundle.readable) std::memcpy(bundle.recordId.data(), slot.recordId, bundle.recordId.size());

        const uint64_t need = prefix + static_cast<uint64_t>(bundle.length);
        if (need > header.slotSize) {
            fault(where + ": payload length " + std::to_string(bundle.length) + " does not fit the " +
                  std::to_string(header.slotSize) + "-byte slot");
        } else if (start + need > log.fileSize) {
            fault(where + ": payload runs past the end of the file");
        } else if (bundle.readable) {
            bundle.payload.resize(bundle.length);
            if (bundle.length == 0 || reader.ReadAt(start + prefix, bundle.payload.data(), bundle.length)) {
                bundle.payloadWhole = true;
            } else {
                bundle.payload.clear();
                fault(where + ": payload cannot be read");
            }
        }
        log.bundles.push_back(std::move(bundle));
    }
}

}  // namespace

LogInspection InspectLog(const std::string& path) {
    LogInspection log;
    log.path = path;
    // The file is judged as opened: what is at the path is checked on the
    // open file, and its size comes from it once the lock is held.
    FileReader reader(path);
    const Platform::FileError opened = reader.Opened().Error();
    if (opened == Platform::FileError::NotFound || opened == Platform::FileError::NotRegular)
        throw ToolError("no log file at " + path);
    if (opened != Platform::FileError::Ok) throw ToolError("cannot read the log " + path);
    Tracking::CLogLock logLock;
    Tracking::CScopedLogLock lock(logLock, path.c_str());
    RequireLogLock(lock, path);
    if (!reader.Size(log.fileSize)) throw ToolError("cannot read the log " + path);

    unsigned char headerBytes[Tracking::kLogHeaderSize];
    if (log.fileSize < Tracking::kLogHeaderSize || !reader.ReadAt(0, headerBytes, sizeof headerBytes)) {
        log.problems.push_back("file of " + std::to_string(log.fileSize) + " bytes has no whole 32-byte header");
        return log;
    }
    log.headerRead = true;
    Tracking::DecodeLogHeader(headerBytes, log.header);
    const LogHeader& header = log.header;
    log.guidMode = Tracking::GuidModeOfLog(header);
    if (log.guidMode == Tracking::GuidMode::Vek0 &&
        std::memcmp(header.magic, Tracking::kMagicVek0, Tracking::kMagicSize) != 0) {
        log.problems.push_back("unknown magic \"" + Printable(reinterpret_cast<const unsigned char*>(header.magic), 4) +
                               "\" (read as VEK0)");
    }
    if (header.slotSize == 0) log.problems.push_back("slot size 0");
    if (header.indexOffset < Tracking::kLogHeaderSize)
        log.problems.push_back("index offset " + std::to_string(header.indexOffset) + " lies inside the header");
    if (header.dataOffset < header.indexOffset)
        log.problems.push_back("data offset " + std::to_string(header.dataOffset) + " lies before the index offset " +
                               std::to_string(header.indexOffset));
    if (!Tracking::IsUsableLogHeader(header)) return log;
    if ((header.dataOffset - header.indexOffset) % Tracking::kIndexEntrySize != 0)
        log.problems.push_back("the index area of " + std::to_string(header.dataOffset - header.indexOffset) +
                               " bytes is not a whole number of entries");

    log.entryCount = Tracking::IndexEntryCount(header);
    const uint64_t indexEnd = Tracking::IndexEntryOffset(header, log.entryCount);
    if (indexEnd > log.fileSize) {
        log.problems.push_back("the index ends at offset " + std::to_string(indexEnd) + ", past the end of the file at " +
                               std::to_string(log.fileSize));
        return log;
    }
    std::vector<unsigned char> indexBytes(Tracking::kIndexEntrySize * log.entryCount);
    if (!indexBytes.empty() && !reader.ReadAt(header.indexOffset, indexBytes.data(), indexBytes.size()))
        throw ToolError("cannot read the index of " + path);
    log.index.resize(log.entryCount);
    for (uint32_t i = 0; i < log.entryCount; ++i)
        log.index[i] = Tracking::DecodeIndexEntry(&indexBytes[Tracking::kIndexEntrySize * i]);
    log.indexRead = true;
    InspectSlots(log, reader);
    return log;
}

void PrintLogText(const LogInspection& log, std::ostream& out) {
    out << "log " << log.path << " (" << log.fileSize << " bytes)\n";
    if (log.headerRead) {
        const LogHeader& h = log.header;
        char version[16];
        std::snprintf(version, sizeof version, "0x%04x", h.formatVersion);
        out << "header\n"
            << "  magic               " << Printable(reinterpret_cast<const unsigned char*>(h.magic), 4) << "\n"
            << "  format version      " << version << "\n"
            << "  slot size           " << h.slotSize << "\n"
            << "  index offset        " << h.indexOffset << "\n"
            << "  data offset         " << h.dataOffset << "\n"
            << "  change counter      " << h.changeCounter << "\n"
            << "  last bundle number  " << h.lastBundleNumber << "\n"
            << "  user id             " << Hex64(h.userId) << "\n"
            << "  status flags        " << Hex64(h.statusFlags) << " " << StatusFlagNames(h.statusFlags) << "\n";
    }
    if (log.indexRead) {
        out << "index: " << log.entryCount << " entries, " << log.PendingCount() << " pending\n";
    }
    if (!log.bundles.empty()) out << "bundles (slot: number, length, fingerprint)\n";
    for (const InspectedBundle& b : log.bundles) {
        out << "  slot " << b.position << ": bundle " << b.indexNumber;
        if (!b.readable) {
            out << ", unreadable\n";
            continue;
        }
        out << ", " << b.length << " bytes";
        if (log.guidMode == Tracking::GuidMode::Vek1)
            out << ", record id " << Printable(b.recordId.data(), b.recordId.size());
        if (b.payloadWhole) out << ", sha256 " << Fingerprint(b.payload);
        out << "\n";
    }
    for (const std::string& problem : log.problems) out << "problem: " << problem << "\n";
}

void PrintLogJson(const LogInspection& log, std::ostream& out) {
    out << "{\n  \"path\": " << JsonString(log.path) << ",\n  \"fileSize\": " << log.fileSize;
    if (log.headerRead) {
        const LogHeader& h = log.header;
        out << ",\n  \"header\": {"
            << "\"magic\": " << JsonString(Printable(reinterpret_cast<const unsigned char*>(h.magic), 4))
            << ", \"formatVersion\": " << h.formatVersion << ", \"slotSize\": " << h.slotSize
            << ", \"indexOffset\": " << h.indexOffset << ", \"dataOffset\": " << h.dataOffset
            << ", \"changeCounter\": " << h.changeCounter << ", \"lastBundleNumber\": " << h.lastBundleNumber
            << ", \"userId\": " << JsonString(Hex64(h.userId)) << ", \"statusFlags\": " << h.statusFlags
            << ", \"statusFlagNames\": [";
        bool first = true;
        const std::string names = h.statusFlags ? StatusFlagNames(h.statusFlags) : "";
        std::size_t start = 0;
        while (start < names.size()) {
            std::size_t bar = names.find('|', start);
            if (bar == std::string::npos) bar = names.size();
            out << (first ? "" : ", ") << JsonString(names.substr(start, bar - start));
            first = false;
            start = bar + 1;
        }
        out << "]}";
    }
    if (log.indexRead) {
        out << ",\n  \"index\": [";
        for (uint32_t i = 0; i < log.entryCount; ++i) out << (i ? "," : "") << log.index[i];
        out << "]";
    }
    out << ",\n  \"bundles\": [";
    bool first = true;
    for (const InspectedBundle& b : log.bundles) {
        out << (first ? "\n" : ",\n") << "    {\"slot\": " << b.position << ", \"number\": " << b.indexNumber
            << ", \"readable\": " << (b.readable ? "true" : "false");
        if (b.readable) {
            out << ", \"slotNumber\": " << b.slotNumber << ", \"length\": " << b.length;
            if (log.guidMode == Tracking::GuidMode::Vek1)
                out << ", \"recordId\": " << JsonString(Printable(b.recordId.data(), b.recordId.size()));
            if (b.payloadWhole) out << ", \"sha256\": " << JsonString(Fingerprint(b.payload));
        }
        out << "}";
        first = false;
    }
    out << (first ? "]" : "\n  ]") << ",\n  \"problems\": [";
    for (std::size_t i = 0; i < log.problems.size(); ++i) out << (i ? ", " : "") << JsonString(log.problems[i]);
    out << "]\n}\n";
}

}  // namespace Tools
