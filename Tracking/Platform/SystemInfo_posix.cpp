#include "Platform/SystemInfo.h"

namespace Platform {

// Linux has no version to ask for in these terms. Its named objects are
// visible to every user, like those in Windows' "Global\" namespace, so it
// answers as an NT-family system of major version 6.
OsVersion GetOsVersion() {
    OsVersion version;
    version.platformId = kPlatformWin32Nt;
    version.majorVersion = 6;
    version.minorVersion = 0;
    return version;
}

}  // namespace Platform
