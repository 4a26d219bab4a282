// zodezazo doctor: every state of an installation that keeps its bundles
// from the server, each on one line with what fixes it. Each check asks the
// component's own code (placement, the log audit, the settings reader, the key
// material loader, the lock, the public key rules), so that the verdict is
// the component's and no rule is written twice.
//
// A line starts with "stop" (nothing, or nothing new, reaches the server until
// it is fixed), "warn" (something is lost or a host of one width is left
// out, but uploads go on), "ok" or "note". The exit status is non-zero when
// one line says "stop".

#include <filesystem>
#include <ostream>
#include <set>

#include "ComRuntime/RegistryKey.h"
#include "DoctorSystem.h"
#include "LogAudit.h"
#include "LogFormat/LogFormat.h"
#include "LogStore/LogLock.h"
#include "LogStore/LogPlacement.h"
#include "Platform/FileSystem.h"
#include "Platform/NamedMutex.h"
#include "Settings/PublicKeyInfo.h"
#include "Settings/SealedSettings.h"
#include "Settings/Settings.h"
#include "ToolSupport.h"
#include "Toolkit.h"
#include "UploadController/Registration.h"
#include "Util/KeyMaterial.h"
#include "Util/SecureBuffer.h"

namespace Tools {

namespace {

namespace fs = std::filesystem;

// A log with thousands of torn entries gets this many lines of them, then one
// that counts the rest.
constexpr std::size_t kMaxEntryLines = 20;

class Findings {
public:
    explicit Findings(std::ostream& out) : out_(out) {}
    void Stop(const std::string& what, const std::string& fix) {
        ++stops_;
        out_ << "stop: " << what << "; fix: " << fix << "\n";
    }
    void Warn(const std::string& what, const std::string& fix) { out_ << "warn: " << what << "; fix: " << fix << "\n"; }
    void Ok(const std::string& what) { out_ << "ok: " << what << "\n"; }
    void Note(const std::string& what) { out_ << "note: " << what << "\n"; }
    int Finish() {
        if (stops_ == 0) {
            out_ << "nothing stops uploads\n";
            return kExitOk;
        }
        out_ << stops_ << (stops_ == 1 ? " finding stops" : " findings stop") << " uploads\n";
        return kExitFailure;
    }

private:
    std::ostream& out_;
    unsigned stops_ = 0;
};

enum class PathKind { Missing, File, Folder, Other };

PathKind KindOf(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) return PathKind::Missing;
    if (fs::is_regular_file(status)) return PathKind::File;
    return fs::is_directory(status) ? PathKind::Folder : PathKind::Other;
}

std::string LogName(Tracking::GuidMode mode) { return fs::path(LogPathForBase("", mode)).filename().string(); }

std::string ModeText(Tracking::GuidMode mode) {
    return std::string("GUID mode ") + (mode == Tracking::GuidMode::Vek1 ? "1" : "0") + " (" + LogName(mode) + ")";
}

// The base folder as the host names it to Initialize: a folder path whose
// last separator ends it.
std::string AsFolderPath(const std::string& base) {
    const bool ended = !base.empty() && (base.back() == Platform::kPathSeparator || base.back() == '/');
    return base.empty() || ended ? base : base + Platform::kPathSeparator;
}

struct Placement {
    Tracking::LogPlacement log;
    std::string featureFile;
};

// The feature file and the log it places. False when the paths do not fit.
bool CheckPlacement(const std::string& base, Findings& findings, Placement& placement) {
    const std::string folder = AsFolderPath(base);
    char featureFile[Platform::kMaxPath] = {};
    if (!Tracking::FeatureFilePath(folder.c_str(), featureFile, sizeof featureFile) ||
        !Tracking::PlaceLog(folder.c_str(), placement.log)) {
        findings.Stop("the base folder " + base + " gives paths longer than 259 bytes",
                      "install below a shorter folder");
        return false;
    }
    placement.featureFile = featureFile;
    const Tracking::GuidMode mode = placement.log.guidMode;
    switch (KindOf(featureFile)) {
        case PathKind::Missing:
            findings.Note(std::string("no feature file ") + featureFile + ": " + ModeText(mode) + " by default");
            break;
        case PathKind::File:
            findings.Ok(std::string("feature file ") + featureFile + ": " + ModeText(mode));
            break;
        default:
            findings.Note(std::string("the feature file ") + featureFile + " is no file: " + ModeText(mode) +
                          " by default");
            break;
    }
    return true;
}

// False when there is no log file to look into.
bool CheckLogPresent(const std::string& base, const Placement& placement, Findings& findings) {
    const std::string log = placement.log.logPath;
    const Tracking::GuidMode mode = placement.log.guidMode;
    switch (KindOf(log)) {
        case PathKind::File:
            return true;
        case PathKind::Folder:
            findings.Stop("the log " + log + " is a folder",
                          "remove that folder; the application makes the log anew with its next bundle");
            return false;
        case PathKind::Other:
            findings.Stop("the log " + log + " is not a regular file",
                          "remove it; the application makes the log anew with its next bundle");
            return false;
        case PathKind::Missing:
            break;
    }
    const Tracking::GuidMode other =
        mode == Tracking::GuidMode::Vek1 ? Tracking::GuidMode::Vek0 : Tracking::GuidMode::Vek1;
    const std::string otherLog = LogPathForBase(base, other);
    if (KindOf(otherLog) == PathKind::File) {
        findings.Stop("no log at " + log + ", but a log of " + ModeText(other) + " is at " + otherLog,
                      "the feature file and the application disagree: set GUIDON=" +
                          std::string(other == Tracking::GuidMode::Vek1 ? "1" : "0") + " in [TrackingGUID] of " +
                          placement.featureFile + ", or have the application write " + LogName(mode));
    } else {
        findings.Stop("no log at " + log,
                      "the application makes the log with its first bundle (from set.xml beside it); until then "
                      "there is nothing to upload");
    }
    return false;
}

// True when the lock was free (and is given back at once).
bool CheckLock(const std::string& logPath, Findings& findings) {
    char name[2 * Platform::kMaxPath] = {};
    Platform::NamedMutex mutex;
    if (Tracking::BuildLogMutexName(logPath.c_str(), name, sizeof name))
        mutex = Platform::NamedMutex(name, logPath.c_str());
    if (!mutex.IsValid()) {
        findings.Stop("no lock can be had for the log " + logPath,
                      "let the host's user create and write files in the log's folder");
        return false;
    }
    switch (mutex.Wait(0)) {
        case Platform::WaitResult::Obtained:
        case Platform::WaitResult::Abandoned:
            mutex.Release();
            findings.Ok("the log's lock is free");
            return true;
        default:
            break;
    }
    findings.Stop("the log's lock is held by " + DescribeLogLockHolder(logPath),
                  "each host call waits " + std::to_string(Tracking::kLogLockWaitMilliseconds / 1000) +
                      " s for it and fails; end that process, or fix it to hold the lock only while it writes");
    return false;
}

void CheckLogContent(const std::string& logPath, Findings& findings) {
    LogInspection log;
    try {
        log = InspectLog(logPath);
    } catch (const ToolError& e) {
        findings.Stop(e.what(), "let the host's user read and write the log");
        return;
    }
    std::set<std::string> entryFaults;
    for (const InspectedBundle& bundle : log.bundles) entryFaults.insert(bundle.faults.begin(), bundle.faults.end());
    bool damaged = !log.headerRead || !Tracking::IsUsableLogHeader(log.header);
    for (const std::string& problem : log.problems) {
        if (entryFaults.count(problem)) continue;
        damaged = true;
        findings.Stop("the log " + logPath + " is damaged: " + problem,
                      "move it aside (its pending bundles are lost); the application makes a new one with its next "
                      "bundle");
    }
    if (damaged) return;
    findings.Ok("the log " + logPath + " is a valid " + std::string(Tracking::MagicFor(log.guidMode), 4) + " log of " +
                std::to_string(log.entryCount) + " slots");

    std::size_t shown = 0;
    std::size_t torn = 0;
    for (const InspectedBundle& bundle : log.bundles) {
        if (bundle.faults.empty()) continue;
        ++torn;
        if (shown++ >= kMaxEntryLines) continue;
        findings.Warn("torn entry: " + bundle.faults.front(),
                      "none needed: the component frees such an entry when it meets it, with the trace line \"EK: "
                      "Bundle " + std::to_string(bundle.indexNumber) + " is not whole in slot " +
                          std::to_string(bundle.position) + "; its index entry is freed.\", and sends the others; "
                          "that bundle is lost");
    }
    if (torn > kMaxEntryLines)
        findings.Warn(std::to_string(torn - kMaxEntryLines) + " more torn entries",
                      "none needed: the component frees each when it meets it");

    const uint32_t pending = log.PendingCount() - static_cast<uint32_t>(torn);
    if (pending == 0)
        findings.Note("no bundle is pending: the host has nothing to send until the application adds one");
    else
        findings.Ok(std::to_string(pending) + " bundle" + (pending == 1 ? "" : "s") + " pending");

    const uint32_t flags = log.header.statusFlags;
    findings.Note("status flags: " + StatusFlagNames(flags));
    if (flags & Tracking::StatusDeactivate)
        findings.Stop("the server deactivated tracking (StatusDeactivate)",
                      "the application stops writing bundles, so nothing new arrives; it clears the flag when "
                      "tracking is to start again");
    if (flags & Tracking::StatusSuspend)
        findings.Stop("the server suspended tracking (StatusSuspend)",
                      "the application pauses writing bundles, so nothing new arrives; it clears the flag when it "
                      "resumes");
    if (flags & Tracking::StatusSendEnvironment)
        findings.Note("the server asks for the environment (StatusSendEnvironment): the application adds a bundle "
                      "that describes it, then clears the flag");
    if (flags & Tracking::StatusKeyPending)
        findings.Note("the key block is pending (StatusKeyPending): the next chunk starts with it, and the component "
                      "clears the flag when the server takes that chunk; the application leaves it alone");
}

// True when usable key material was found.
bool CheckKeyMaterial(Findings& findings) {
    char keyPath[Platform::kMaxPath] = {};
    const bool named = Tracking::GetKeyMaterialPath(keyPath, sizeof keyPath);
    const std::string where = named ? keyPath : "(no path)";
    Tracking::SecureBuffer material;
    if (Tracking::LoadFileKeyMaterial(material)) {
        findings.Ok("file key material at " + where);
        return true;
    }
    findings.Stop("no usable file key material at " + where + " (looked for: " + Tracking::kKeyMaterialVariable +
                      ", else " + Tracking::kKeyMaterialFileName + " beside the component's library; this tool looks "
                      "beside itself)",
                  "put the deployment's " + std::to_string(Tracking::kKeyMaterialSize) + "-byte " +
                      Tracking::kKeyMaterialFileName + " there, or set " + Tracking::kKeyMaterialVariable +
                      " for the host; without it no key block goes out");
    return false;
}

void CheckPublicKey(const Tracking::SettingsValues& values, Findings& findings) {
    Tracking::RsaPublicKeyParts parts;
    if (!Tracking::DecodeRsaPublicKeyInfo(values.tkSecret.data(), values.tkSecretLength, parts)) {
        findings.Stop("TKSecret is no public key the component takes (a DER SubjectPublicKeyInfo of RSA, modulus of " +
                          std::to_string(Tracking::kMinModulusSize) + " bytes to " +
                          std::to_string(Tracking::kMaxModulusSize * 8) + " bits)",
                      "seal the server's RSA public key into TKSecret of set.xml");
        return;
    }
    if (const char* weakness = Tracking::RsaPublicKeyWeakness(parts)) {
        findings.Stop(std::string("the component refuses TKSecret: ") + weakness,
                      "seal the server's RSA public key of at least " + std::to_string(Tracking::kMinSafeModulusBits) +
                          " bits with an odd exponent of 3 or more (65537) into TKSecret of set.xml");
        return;
    }
    findings.Ok("the public key TKSecret: RSA, " + std::to_string(parts.modulusLength * 8) + " bits");
}

void CheckSettings(const std::string& logPath, Findings& findings) {
    char settingsPath[Platform::kMaxPath] = {};
    if (!Tracking::GetSettingsPath(logPath.c_str(), settingsPath, sizeof settingsPath)) {
        findings.Stop("the settings path beside " + logPath + " is longer than 259 bytes",
                      "install below a shorter folder");
        return;
    }
    const std::string settings = settingsPath;
    const bool keys = CheckKeyMaterial(findings);
    if (KindOf(settings) != PathKind::File) {
        findings.Stop("no settings document " + settings,
                      "the application writes set.xml beside the log, sealed with the deployment's key material; "
                      "without it no key block goes out");
        return;
    }
    std::vector<unsigned char> sealed;
    try {
        sealed = ReadWholeFile(settings, Tracking::kSealedSettingsLimit, "the settings document");
    } catch (const ToolError& e) {
        findings.Stop(e.what(), "let the host's user read set.xml");
        return;
    }
    if (!keys) return;
    Tracking::SecureBuffer plain;
    const Tracking::SealOutcome opened = Tracking::OpenSealedSettings(sealed.data(), sealed.size(), plain);
    if (opened != Tracking::SealOutcome::Done) {
        findings.Stop(settings + " does not decrypt with the key material to a settings document",
                      "seal it with the deployment's key material (zodezazo settings seal), or give the host the "
                      "key material it was sealed with");
        return;
    }

    static const struct {
        uint32_t request;
        const char* name;
    } kValues[] = {
        {Tracking::kSettingsUserIdAndBundleSize, "UserID"}, {Tracking::kSettingsUserSecret, "UserSecret"},
        {Tracking::kSettingsUserInitVector, "UserInitVector"}, {Tracking::kSettingsTKSecret, "TKSecret"},
        {Tracking::kSettingsTKSecretGen, "TKSecretGen"},
    };
    bool whole = true;
    for (const auto& value : kValues) {
        Tracking::SettingsValues probe;
        if (Tracking::ReadSettings(logPath.c_str(), value.request, probe)) continue;
        whole = false;
        findings.Stop(settings + " holds no " + value.name,
                      "the application writes every value into set.xml; without it no key block goes out");
    }
    if (!whole) return;
    findings.Ok("settings " + settings + " decrypt and hold every value");
    Tracking::SettingsValues values;
    if (Tracking::ReadSettings(logPath.c_str(), Tracking::kSettingsTKSecret, values)) CheckPublicKey(values, findings);
}

void CheckRegistration(Findings& findings) {
    const std::string key = std::string("CLSID\\") + Tracking::kControllerClsidText + "\\InprocServer32";
    std::vector<std::string> missing;
    std::vector<RegistryView> missingViews;
    for (const RegistryView& view : RegistryViews()) {
        ComRuntime::RegistryKey server;
        char module[Platform::kMaxPath + 1] = {};
        DWORD size = sizeof module - 1;
        DWORD type = 0;
        if (server.Open(HKEY_CLASSES_ROOT, key.c_str(), KEY_READ | static_cast<REGSAM>(view.access)) != ERROR_SUCCESS ||
            RegQueryValueExA(server.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(module), &size) !=
                ERROR_SUCCESS ||
            module[0] == '\0') {
            missingViews.push_back(view);
            continue;
        }
        if (KindOf(module) != PathKind::File) {
            findings.Stop("ZODezazo.Controller is registered in " + view.name + " to " + module +
                              ", which is not there",
                          RegistrationFix(view));
            continue;
        }
        findings.Ok("ZODezazo.Controller is registered in " + view.name + ": " + module);
    }
    const bool none = missingViews.size() == RegistryViews().size();
    for (const RegistryView& view : missingViews) {
        if (none)
            findings.Stop("ZODezazo.Controller is not registered in " + view.name, RegistrationFix(view));
        else
            findings.Warn("ZODezazo.Controller is not registered in " + view.name +
                              ": hosts that look there cannot make it",
                          RegistrationFix(view));
    }
}

}  // namespace

int Doctor(const std::string& base, std::ostream& out) {
    if (base.empty()) throw ToolError("give the base folder");
    Findings findings(out);
    if (KindOf(base) != PathKind::Folder) {
        findings.Stop("the base folder " + base + " does not exist",
                      "give the folder that the host passes to Initialize");
        return findings.Finish();
    }
    Placement placement;
    if (!CheckPlacement(base, findings, placement)) return findings.Finish();
    const std::string logPath = placement.log.logPath;
    if (CheckLogPresent(base, placement, findings) && CheckLock(logPath, findings))
        CheckLogContent(logPath, findings);
    CheckSettings(logPath, findings);
    CheckRegistration(findings);
    return findings.Finish();
}

}  // namespace Tools
