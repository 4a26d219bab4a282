#include "UploadController/SettingsBesideLog.h"

#include "Platform/FileSystem.h"
#include "Settings/KeyBlock.h"
#include "Settings/Settings.h"

namespace Tracking {

bool CSettingsBesideLog::DocumentPresent(const char* logPath) {
    // Only that the file is there: whether it can be read shows when
    // something is read from it.
    char settingsPath[Platform::kMaxPath];
    Platform::FileStatus settingsStatus;
    return GetSettingsPath(logPath, settingsPath, sizeof(settingsPath)) &&
           Platform::GetFileStatus(settingsPath, settingsStatus);
}

uint16_t CSettingsBesideLog::BundleSize(const char* logPath) {
    SettingsValues settings;
    if (!ReadSettings(logPath, kSettingsUserIdAndBundleSize | kSettingsLogSizeMax, settings)) return 0;
    return settings.bundleSize;
}

bool CSettingsBesideLog::BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination,
                                       uint32_t& length) {
    return Tracking::BuildKeyBlock(logPath, userId, destination, length);
}

ILogStoreSettings& SettingsBesideLog() {
    static CSettingsBesideLog settings;
    return settings;
}

}  // namespace Tracking
