// What the component learns of the system's version.

#include "Platform/SystemInfo.h"

#include <gtest/gtest.h>

namespace {

// The log store's "Global\" prefix depends on this answer: platform NT,
// major version 5 or later, on every system the component runs on now.
TEST(PlatformOsVersion, IsAnNtSystemOfVersionFiveOrLater) {
    const Platform::OsVersion version = Platform::GetOsVersion();
    EXPECT_EQ(Platform::kPlatformWin32Nt, version.platformId);
    EXPECT_GE(version.majorVersion, 5u);
}

}  // namespace
