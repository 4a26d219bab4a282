#include "UploadController/SettingsBesideLog.h"

#include <cstring>

#include "Platform/DebugOutput.h"
#include "Platform/FileSystem.h"
#include "Settings/KeyBlock.h"
#include "Settings/Settings.h"
#include "Util/KeyMaterial.h"

namespace Tracking {

bool CSettingsBesideLog::DocumentPresent(const char* logPath) {
    // Only that the file is there: whether it can be read shows when
    // something is read from it.
    // Every count asks, so only what tells that.
    char settingsPath[Platform::kMaxPath];
    return GetSettingsPath(logPath, settingsPath, sizeof(settingsPath)) && Platform::HasFileStatus(settingsPath);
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

namespace {

// Room for the block of any key the settings reader accepts.
constexpr uint32_t kKeyBlockScratchSize = 8192;

bool SameFile(const Platform::FileStatus& a, const Platform::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modificationTime == b.modificationTime &&
           a.modificationTimeNs == b.modificationTimeNs && a.birthTimeNs == b.birthTimeNs;
}

}  // namespace

CSettingsBesideLog::Inputs CSettingsBesideLog::InputsOf(const char* logPath, uint64_t userId) {
    Inputs inputs;
    inputs.userId = userId;
    inputs.settingsPresent = GetSettingsPath(logPath, inputs.settingsPath, sizeof(inputs.settingsPath)) &&
                             Platform::GetFileStatus(inputs.settingsPath, inputs.settings);
    char materialPath[Platform::kMaxPath];
    inputs.materialPresent = GetKeyMaterialPath(materialPath, sizeof(materialPath)) &&
                             Platform::GetFileStatus(materialPath, inputs.material);
    return inputs;
}

bool CSettingsBesideLog::SameInputs(const Inputs& a, const Inputs& b) {
    return a.userId == b.userId && std::strcmp(a.settingsPath, b.settingsPath) == 0 &&
           a.settingsPresent == b.settingsPresent && a.materialPresent == b.materialPresent &&
           (!a.settingsPresent || SameFile(a.settings, b.settings)) &&
           (!a.materialPresent || SameFile(a.material, b.material));
}

bool CSettingsBesideLog::KeyBlockBuildable(const char* logPath, uint64_t userId) {
    const Inputs inputs = InputsOf(logPath, userId);
    if (known_ && SameInputs(inputs, inputs_)) return buildable_;
    unsigned char scratch[kKeyBlockScratchSize];
    uint32_t length = sizeof(scratch);
    buildable_ = Tracking::BuildKeyBlock(logPath, userId, scratch, length);
    if (!buildable_)
        Platform::DebugOutput(
            "EK: The key block cannot be built from the settings document and the file key material; it stays "
            "pending and is not counted.\n");
    inputs_ = inputs;
    known_ = true;
    return buildable_;
}

ILogStoreSettings& SettingsBesideLog() {
    static CSettingsBesideLog settings;
    return settings;
}

}  // namespace Tracking
