#pragma once
// Where an installation keeps its event log: below the base folder, in
// components/ek, named by the GUID mode that the feature file
// components/PlacementConfiguration/NFDFeature.dat sets. The component and
// the application's writer both find the log through this one rule.

#include <cstddef>

#include "LogFormat/LogFormat.h"
#include "Platform/FileSystem.h"

namespace Tracking {

// The GUID mode of the feature file: Vek1 when GUIDON of section TrackingGUID
// begins with "1" (the default, when the file or key is absent), else Vek0.
GuidMode ReadGuidMode(const char* featureFilePath);

// The feature file of the installation whose base folder is the folder part
// of path (as PlaceLog takes it). False when it does not fit capacity bytes.
bool FeatureFilePath(const char* path, char* out, std::size_t capacity);

struct LogPlacement {
    char logPath[Platform::kMaxPath] = {};
    GuidMode guidMode = GuidMode::Vek1;
};

// The log of the installation whose base folder is the folder part of path:
// its last component counts as a file name and is dropped, so a folder is
// named with a trailing separator. Reads the feature file for the GUID mode.
// False when the feature file's or the log's path does not fit.
bool PlaceLog(const char* path, LogPlacement& placement);

}  // namespace Tracking
