// The version query: an NT-family system of version 5 or later on every
// system the DLL supports; under Wine the Windows 7 of a fresh configuration.

#include <gtest/gtest.h>
#include <windows.h>

#include "Platform/SystemInfo.h"

namespace {

bool RunningUnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

TEST(SystemInfoWin, ReportsAnNtSystemOfVersionFiveOrLater) {
    const Platform::OsVersion version = Platform::GetOsVersion();
    EXPECT_EQ(Platform::kPlatformWin32Nt, version.platformId);
    EXPECT_GE(version.majorVersion, 5u);
}

TEST(SystemInfoWin, WineReportsWindowsSeven) {
    if (!RunningUnderWine()) GTEST_SKIP() << "only Wine's default configuration is known";
    const Platform::OsVersion version = Platform::GetOsVersion();
    EXPECT_EQ(2u, version.platformId);
    EXPECT_EQ(6u, version.majorVersion);
    EXPECT_EQ(1u, version.minorVersion);
}
