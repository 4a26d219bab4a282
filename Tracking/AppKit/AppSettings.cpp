#include "AppKit/AppSettings.h"

#include <cstring>

#include "AppKit/AppLog.h"
#include "LogStore/LogPlacement.h"
#include "LogWriter/LogWriter.h"
#include "Platform/FileSystem.h"
#include "Settings/SealedSettings.h"
#include "Settings/Settings.h"
#include "Settings/TrackingFileIO.h"

namespace Tracking {

namespace {

constexpr uint32_t kAllSettings = kSettingsUserIdAndBundleSize | kSettingsLogSizeMax | kSettingsUserSecret |
                                  kSettingsUserInitVector | kSettingsTKSecret | kSettingsTKSecretGen;

// The installation's log and settings paths; the log's folder must exist.
struct SettingsPlace {
    LogPlacement log;
    char settingsPath[Platform::kMaxPath] = {};
};

zodezazo_result FindSettings(const char* baseFolder, SettingsPlace& place) {
    char folder[Platform::kMaxPath];
    char logFolder[Platform::kMaxPath];
    if (!FolderWithSeparator(baseFolder, folder, sizeof folder) || !PlaceLog(folder, place.log) ||
        !FolderOf(place.log.logPath, logFolder, sizeof logFolder) ||
        !GetSettingsPath(place.log.logPath, place.settingsPath, sizeof place.settingsPath))
        return ZODEZAZO_E_TOO_LARGE;
    Platform::FileStatus status;
    if (!Platform::GetFileStatus(logFolder, status)) return ZODEZAZO_E_NOT_FOUND;
    return ZODEZAZO_OK;
}

// OK when a regular file stands at path, ZODEZAZO_E_NOT_FOUND when nothing
// does, else ZODEZAZO_E_NOT_REGULAR_FILE (status receives its status).
zodezazo_result InspectSettingsFile(const char* path, Platform::FileStatus& status) {
    if (!Platform::GetFileStatus(path, status)) return ZODEZAZO_E_NOT_FOUND;
    Platform::RegularFile file;
    if (!file.Open(path, Platform::RegularFile::Access::Read)) return ZODEZAZO_E_NOT_REGULAR_FILE;
    return ZODEZAZO_OK;
}

zodezazo_result ResultOf(SealOutcome outcome) {
    switch (outcome) {
        case SealOutcome::Done:
            return ZODEZAZO_OK;
        case SealOutcome::TooLarge:
            return ZODEZAZO_E_TOO_LARGE;
        case SealOutcome::NoKeyMaterial:
            return ZODEZAZO_E_NO_KEY_MATERIAL;
        case SealOutcome::CryptoFailed:
        case SealOutcome::NotSealed:
            return ZODEZAZO_E_CRYPTO;
        case SealOutcome::NotSettings:
            return ZODEZAZO_E_BAD_FORMAT;
        case SealOutcome::OutOfMemory:
            return ZODEZAZO_E_OUT_OF_MEMORY;
    }
    return ZODEZAZO_E_CRYPTO;
}

}  // namespace

zodezazo_result SealInstallationSettings(const char* baseFolder, const zodezazo_settings& settings) {
    // A geometry that makes no log is refused here rather than found out
    // by the first bundle.
    LogGeometry geometry;
    geometry.userId = settings.user_id;
    geometry.slotSize = static_cast<uint16_t>(settings.bundle_size);
    geometry.logSizeMax = settings.log_size_max;
    LogHeader header;
    if (settings.bundle_size > UINT16_MAX || !NewLogHeader(GuidMode::Vek1, geometry, header) ||
        settings.tk_secret_length > kTKSecretCapacity)
        return ZODEZAZO_E_INVALID_ARGUMENT;

    SettingsPlace place;
    zodezazo_result found = FindSettings(baseFolder, place);
    if (found != ZODEZAZO_OK) return found;
    Platform::FileStatus status;
    found = InspectSettingsFile(place.settingsPath, status);
    if (found != ZODEZAZO_OK && found != ZODEZAZO_E_NOT_FOUND) return found;

    SettingsValues values;
    values.userId = settings.user_id;
    values.bundleSize = static_cast<uint16_t>(settings.bundle_size);
    values.logSizeMax = settings.log_size_max;
    std::memcpy(values.userSecret.data(), settings.user_secret, kUserSecretSize);
    std::memcpy(values.userInitVector.data(), settings.user_init_vector, kUserInitVectorSize);
    std::memcpy(values.tkSecret.data(), settings.tk_secret, settings.tk_secret_length);
    values.tkSecretLength = settings.tk_secret_length;
    values.tkSecretGen = settings.tk_secret_gen;

    SecureBuffer text;
    if (!ComposeSettingsDocument(values, text)) return ZODEZAZO_E_OUT_OF_MEMORY;
    SecureBuffer sealed;
    const zodezazo_result result = ResultOf(SealSettingsText(text.Data(), text.Size(), sealed));
    if (result != ZODEZAZO_OK) return result;
    if (!Platform::WriteNewFile(place.settingsPath, sealed.Data(), sealed.Size())) return ZODEZAZO_E_IO;
    return ZODEZAZO_OK;
}

zodezazo_result OpenInstallationSettings(const char* baseFolder, zodezazo_settings& settings) {
    SettingsPlace place;
    zodezazo_result found = FindSettings(baseFolder, place);
    if (found != ZODEZAZO_OK) return found;
    Platform::FileStatus status;
    found = InspectSettingsFile(place.settingsPath, status);
    if (found != ZODEZAZO_OK) return found;
    if (status.size > kSealedSettingsLimit) return ZODEZAZO_E_TOO_LARGE;

    // Opened first to tell a wrong key from a document that lacks values;
    // the values then come from the component's own reader.
    CWholeFile sealed(place.settingsPath, kSealedSettingsLimit);
    if (!sealed.Complete()) return ZODEZAZO_E_IO;
    SecureBuffer plain;
    const zodezazo_result opened = ResultOf(OpenSealedSettings(sealed.Data(), sealed.Length(), plain));
    if (opened != ZODEZAZO_OK) return opened;

    SettingsValues values;
    if (!ReadSettings(place.log.logPath, kAllSettings, values)) return ZODEZAZO_E_BAD_FORMAT;
    settings.user_id = values.userId;
    settings.bundle_size = values.bundleSize;
    settings.log_size_max = values.logSizeMax;
    std::memcpy(settings.user_secret, values.userSecret.data(), kUserSecretSize);
    std::memcpy(settings.user_init_vector, values.userInitVector.data(), kUserInitVectorSize);
    std::memset(settings.tk_secret, 0, sizeof settings.tk_secret);
    std::memcpy(settings.tk_secret, values.tkSecret.data(), values.tkSecretLength);
    settings.tk_secret_length = values.tkSecretLength;
    settings.tk_secret_gen = values.tkSecretGen;
    return ZODEZAZO_OK;
}

}  // namespace Tracking
