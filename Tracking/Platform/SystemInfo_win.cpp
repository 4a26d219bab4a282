// The system's version as GetVersionExA reports it. The version lie of newer
// systems (6.2 for any application without a compatibility manifest) does not
// matter here: the component only asks whether it runs on NT 5 or later.

#include "Platform/SystemInfo.h"

#include <windows.h>

namespace Platform {

OsVersion GetOsVersion() {
    OSVERSIONINFOA info;
    ::ZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    // The result is deliberately not tested: after a failure the zeroed
    // structure answers "not NT", which is the safe reading.
    ::GetVersionExA(&info);

    OsVersion version;
    version.platformId = info.dwPlatformId;
    version.majorVersion = info.dwMajorVersion;
    version.minorVersion = info.dwMinorVersion;
    return version;
}

}  // namespace Platform
