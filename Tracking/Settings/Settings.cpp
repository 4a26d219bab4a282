// Placeholder until the settings reader lands: no document can be read yet.
#include "Settings/Settings.h"

#include "Platform/FileSystem.h"

namespace Tracking {

bool GetSettingsPath(const char* logPath, char* out, std::size_t capacity) {
    char drive[Platform::kMaxPath];
    char directory[Platform::kMaxPath];
    Platform::SplitPath(logPath, drive, directory, nullptr, nullptr);
    return Platform::MakePath(out, capacity, drive, directory, "set", ".xml");
}

bool ReadSettings(const char*, LogHeader*, uint32_t*, unsigned char*, unsigned char*, unsigned char*,
                  uint32_t*, int32_t*) {
    return false;
}

uint32_t DecodeHex(unsigned char*, uint32_t, const char*) { return 0; }

}  // namespace Tracking
