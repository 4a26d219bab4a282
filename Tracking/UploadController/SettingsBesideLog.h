#pragma once
// The settings the controller hands its log store: those of the application's
// encrypted settings document "set.xml" beside the log. Holds nothing; each
// call reads what it needs, so one instance serves every store.

#include "LogStore/LogStoreSettings.h"

namespace Tracking {

class CSettingsBesideLog final : public ILogStoreSettings {
public:
    bool DocumentPresent(const char* logPath) override;
    uint16_t BundleSize(const char* logPath) override;
    bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination, uint32_t& length) override;
};

// The instance the controller hands its store, for whatever else drives a
// store as the controller does.
ILogStoreSettings& SettingsBesideLog();

}  // namespace Tracking
