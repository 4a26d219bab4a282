#include "LogStore/LogPlacement.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Platform/IniFile.h"

namespace Tracking {

namespace {

// Names below the base folder, joined with the system's separator.
constexpr const char* kLogNameParts[] = {"components", "ek", "events.log"};
constexpr const char* kLogNamePartsV1[] = {"components", "ek", "events_v1.log"};
constexpr const char* kFeatureFileParts[] = {"components", "PlacementConfiguration", "NFDFeature.dat"};
constexpr std::size_t kRelativeNameCapacity = 64;

template <std::size_t N>
void JoinRelativeName(const char* const (&parts)[N], char (&out)[kRelativeNameCapacity]) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out[length++] = Platform::kPathSeparator;
        std::size_t partLength = std::strlen(parts[i]);
        std::memcpy(out + length, parts[i], partLength);
        length += partLength;
    }
    out[length] = '\0';
}

}  // namespace

GuidMode ReadGuidMode(const char* featureFilePath) {
    char value[10];
    uint32_t count = Platform::ReadIniString(featureFilePath, "TrackingGUID", "GUIDON", "1", value, sizeof value);
    return (count >= 1 && value[0] == '1') ? GuidMode::Vek1 : GuidMode::Vek0;
}

bool FeatureFilePath(const char* path, char* out, std::size_t capacity) {
    char drive[Platform::kMaxPath];
    char directory[Platform::kMaxPath];
    Platform::SplitPath(path, drive, directory, nullptr, nullptr);
    char relativeName[kRelativeNameCapacity];
    JoinRelativeName(kFeatureFileParts, relativeName);
    return Platform::MakePath(out, capacity, drive, directory, relativeName, nullptr);
}

bool PlaceLog(const char* path, LogPlacement& placement) {
    char drive[Platform::kMaxPath];
    char directory[Platform::kMaxPath];
    Platform::SplitPath(path, drive, directory, nullptr, nullptr);

    char relativeName[kRelativeNameCapacity];
    char featureFilePath[Platform::kMaxPath];
    if (!FeatureFilePath(path, featureFilePath, sizeof featureFilePath)) return false;
    const GuidMode guidMode = ReadGuidMode(featureFilePath);
    if (guidMode == GuidMode::Vek1)
        JoinRelativeName(kLogNamePartsV1, relativeName);
    else
        JoinRelativeName(kLogNameParts, relativeName);
    char logPath[Platform::kMaxPath];
    if (!Platform::MakePath(logPath, sizeof logPath, drive, directory, relativeName, nullptr)) return false;
    std::memcpy(placement.logPath, logPath, sizeof placement.logPath);
    placement.guidMode = guidMode;
    return true;
}

}  // namespace Tracking
