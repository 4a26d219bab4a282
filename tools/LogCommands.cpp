// log create / add / dump / verify: the application's side of the event log
// (through the writer library) and a read-only look at a log file.

#include <cstring>
#include <filesystem>
#include <iostream>

#include "LogAudit.h"
#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "Settings/Settings.h"
#include "ToolSupport.h"
#include "Toolkit.h"
#include "Util/KeyMaterial.h"

namespace Tools {

namespace fs = std::filesystem;

namespace {

// The biggest payload any slot can hold: a 16-bit slot size less the prefix.
constexpr uint64_t kMaxPayloadInput = 65535;

struct ResolvedLog {
    std::string path;
    Tracking::GuidMode guid = Tracking::GuidMode::Vek1;
};

// The GUID mode a log file's name stands for: the controller reads
// events.log in mode 0 and events_v1.log in mode 1.
Tracking::GuidMode GuidForName(const std::string& path) {
    return fs::path(path).filename() == "events.log" ? Tracking::GuidMode::Vek0 : Tracking::GuidMode::Vek1;
}

ResolvedLog ResolveLog(const LogTarget& target) {
    if (target.base.empty() == target.log.empty()) throw ToolError("give either --base DIR or --log FILE");
    if (target.guid && *target.guid != 0 && *target.guid != 1) throw ToolError("--guid must be 0 or 1");
    ResolvedLog resolved;
    if (!target.base.empty()) {
        resolved.guid = target.guid ? GuidModeOption(*target.guid) : Tracking::GuidMode::Vek1;
        resolved.path = LogPathForBase(target.base, resolved.guid);
    } else {
        resolved.path = target.log;
        resolved.guid = target.guid ? GuidModeOption(*target.guid) : GuidForName(target.log);
    }
    if (resolved.path.size() >= Platform::kMaxPath)
        throw ToolError("the log path " + resolved.path + " is longer than 259 bytes");
    return resolved;
}

bool Exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The settings document must be there and open with the key material: a
// writer that cannot read it would lay out a log with the presets and a user
// identifier of all ones, which no server can place.
void RequireReadableSettings(const std::string& logPath) {
    const std::string settings = SettingsPathForLog(logPath);
    if (!Exists(settings)) throw ToolError("no settings document " + settings + " beside the log");
    RequireReadableFile(settings, "the settings document");
    RequireKeyMaterial();
    // Asking for the user identifier makes the verdict mean something: a
    // wrong key passes the padding check now and then, but its garbage holds
    // no Settings element.
    Tracking::SettingsValues probe;
    if (!Tracking::ReadSettings(logPath.c_str(), Tracking::kSettingsUserIdAndBundleSize | Tracking::kSettingsLogSizeMax,
                                probe))
        throw ToolError(settings + " does not decrypt with the key material, or holds no UserID");
}

}  // namespace


int LogCreate(const LogTarget& target, std::ostream& out) {
    const ResolvedLog log = ResolveLog(target);
    if (Exists(log.path)) throw ToolError("a log already exists at " + log.path);
    RequireReadableSettings(log.path);

    // The writer's rule: the presets, then whatever the document holds.
    const Tracking::LogGeometry geometry = Tracking::GeometryFromSettings(log.path.c_str());
    Tracking::LogHeader fresh;
    if (!Tracking::MakeNewLogHeader(log.guid, geometry, fresh))
        throw ToolError("the settings' BundleSize " + std::to_string(geometry.slotSize) + " and LogSizeMax " +
                        std::to_string(geometry.logSizeMax) + " give no log the format can hold (1 to " +
                        std::to_string(Tracking::kMaxSlotCount) + " slots)");

    // The writer leaves no partial log behind, and never replaces a file that
    // appeared at the path meanwhile: nothing to clear up on failure.
    if (!Tracking::CreateLogFileFromSettings(log.path.c_str(), log.guid))
        throw ToolError("cannot create the log " + log.path);
    Tracking::LogSnapshot snapshot;
    if (!Tracking::ReadLogSnapshot(log.path.c_str(), snapshot))
        throw ToolError("the log " + log.path + " was created but cannot be read back");
    char userId[24];
    std::snprintf(userId, sizeof userId, "%llx", static_cast<unsigned long long>(snapshot.header.userId));
    out << "created " << log.path << ": " << std::string(snapshot.header.magic, 4) << ", "
        << Tracking::IndexEntryCount(snapshot.header) << " slots of " << snapshot.header.slotSize
        << " bytes, user id " << userId << ", status " << StatusFlagNames(snapshot.header.statusFlags) << "\n";
    return kExitOk;
}

int LogAdd(const LogTarget& target, const std::string& payloadFile, std::istream& in, std::ostream& out) {
    const ResolvedLog requested = ResolveLog(target);
    if (!Exists(requested.path))
        throw ToolError("no log at " + requested.path + " (make one with: zodezazo log create)");
    Tracking::LogSnapshot snapshot;
    if (!Tracking::ReadLogSnapshot(requested.path.c_str(), snapshot) || !Tracking::IsUsableLogHeader(snapshot.header))
        throw ToolError("the log " + requested.path + " has no usable header");

    // A bundle's slot layout must be the log's own: a VEK0 bundle in a VEK1
    // log would be read with its payload shifted by the record identifier.
    const Tracking::GuidMode logGuid = Tracking::GuidModeOfLog(snapshot.header);
    if (target.guid && GuidModeOption(*target.guid) != logGuid)
        throw ToolError("the log is " + std::string(Tracking::MagicFor(logGuid), Tracking::kMagicSize) + "; --guid " +
                        std::to_string(*target.guid) + " does not fit it");

    std::vector<unsigned char> payload;
    if (payloadFile.empty() || payloadFile == "-") {
        // No slot holds more than 65535 bytes: read one byte past that at most.
        char buffer[4096];
        while (payload.size() <= kMaxPayloadInput && in.read(buffer, sizeof buffer).gcount() > 0)
            payload.insert(payload.end(), buffer, buffer + in.gcount());
        if (in.bad()) throw ToolError("cannot read the bundle from standard input");
        if (payload.size() > kMaxPayloadInput)
            throw ToolError("the bundle on standard input has more than " + std::to_string(kMaxPayloadInput) +
                            " bytes");
    } else {
        payload = ReadWholeFile(payloadFile, kMaxPayloadInput, "bundle file");
    }
    const uint64_t room = snapshot.header.slotSize > Tracking::SlotPrefixSize(logGuid)
                              ? snapshot.header.slotSize - Tracking::SlotPrefixSize(logGuid)
                              : 0;
    if (payload.size() > room)
        throw ToolError("a bundle of " + std::to_string(payload.size()) + " bytes does not fit the log's " +
                        std::to_string(snapshot.header.slotSize) + "-byte slots (at most " + std::to_string(room) +
                        " bytes)");

    Tracking::CLogWriter writer(requested.path.c_str(), logGuid);
    const uint32_t number = writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()));
    if (number == 0) throw ToolError("the writer could not add the bundle to " + requested.path);
    out << "added bundle " << number << " (" << payload.size() << " bytes) to " << requested.path << "\n";
    return kExitOk;
}

int LogDump(const LogTarget& target, bool json, std::ostream& out) {
    const ResolvedLog log = ResolveLog(target);
    const LogInspection inspection = InspectLog(log.path);
    if (!inspection.headerRead || !Tracking::IsUsableLogHeader(inspection.header))
        throw ToolError(log.path + " is not an event log: " +
                        (inspection.problems.empty() ? std::string("no usable header") : inspection.problems.front()));
    if (json) {
        PrintLogJson(inspection, out);
    } else {
        PrintLogText(inspection, out);
    }
    return kExitOk;
}

int LogVerify(const LogTarget& target, std::ostream& out) {
    const ResolvedLog log = ResolveLog(target);
    const LogInspection inspection = InspectLog(log.path);
    for (const std::string& problem : inspection.problems) out << log.path << ": " << problem << "\n";
    if (!inspection.problems.empty())
        throw ToolError(std::to_string(inspection.problems.size()) + " problem" +
                        (inspection.problems.size() == 1 ? "" : "s") + " in " + log.path);
    out << log.path << ": OK, " << inspection.PendingCount() << " pending bundle"
        << (inspection.PendingCount() == 1 ? "" : "s") << " in " << inspection.entryCount << " slots, status "
        << StatusFlagNames(inspection.header.statusFlags) << "\n";
    return kExitOk;
}

}  // namespace Tools
