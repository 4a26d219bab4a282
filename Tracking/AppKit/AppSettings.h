#pragma once
// The settings document of an installation, sealed and opened for the
// application from its seven values, by the settings library's rules.

#include "AppKit/zodezazo_app.h"

namespace Tracking {

zodezazo_result SealInstallationSettings(const char* baseFolder, const zodezazo_settings& settings);
zodezazo_result OpenInstallationSettings(const char* baseFolder, zodezazo_settings& settings);

}  // namespace Tracking
