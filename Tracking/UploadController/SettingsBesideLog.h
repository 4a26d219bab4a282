#pragma once
// The settings the controller hands its log store: those of the application's
// encrypted settings document "set.xml" beside the log. Each call reads what
// it needs; the one thing kept is whether a key block could be built, and
// for which files, since that changes only when the application or the
// deployment acts. One controller's (one thread at a time).

#include <cstdint>

#include "LogStore/LogStoreSettings.h"
#include "Platform/FileSystem.h"

namespace Tracking {

class CSettingsBesideLog final : public ILogStoreSettings {
public:
    bool DocumentPresent(const char* logPath) override;
    uint16_t BundleSize(const char* logPath) override;
    bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination, uint32_t& length) override;
    // Tries a build when the settings document, the file key material or the
    // user changed since the last answer (or there was none); a block that
    // cannot be built gets one trace line per such state.
    bool KeyBlockBuildable(const char* logPath, uint64_t userId) override;

private:
    // What a key block is built from, as far as telling a change goes.
    struct Inputs {
        char settingsPath[Platform::kMaxPath] = {};
        bool settingsPresent = false;
        Platform::FileStatus settings;
        bool materialPresent = false;
        Platform::FileStatus material;
        uint64_t userId = 0;
    };
    static Inputs InputsOf(const char* logPath, uint64_t userId);
    static bool SameInputs(const Inputs& a, const Inputs& b);

    bool known_ = false;
    bool buildable_ = false;
    Inputs inputs_;
};

// An instance for whatever else drives a store as the controller does (tools,
// tests), from one thread; each controller holds its own.
ILogStoreSettings& SettingsBesideLog();

}  // namespace Tracking
