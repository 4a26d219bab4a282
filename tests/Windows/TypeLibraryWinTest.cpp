// Type library registration on Windows: from the module's own "TYPELIB" 1
// resource, or from the ".tlb" beside it; the registry then names the module.
// The library is the component's own, compiled from its interface definition
// by widl.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "Platform/FileSystem.h"
#include "ComRuntime/TypeLibrary.h"
#include "TargetWidth.h"
#include "TestSupport.h"

using ComRuntime::RegisterModuleTypeLibrary;
using ComRuntime::UnregisterModuleTypeLibrary;

namespace {

// {89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}, version 1.0, locale 0x0409.
const ComRuntime::TypeLibraryIdentity kIdentity = {
    {0x89aa2f2a, 0x1739, 0x47b2, {0x8d, 0x65, 0xbe, 0xc7, 0xbd, 0xab, 0x19, 0x52}},
    1, 0, 0x0409, 0, "ZODezazo 1.0 Type Library"};
const char kVersionKey[] = "TypeLib\\{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}\\1.0";
const char kLibraryKey[] = "TypeLib\\{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}";

// The default value of a key under HKEY_CLASSES_ROOT, or "<none>".
std::string DefaultValue(const std::string& key) {
    char value[1024] = {};
    LONG size = sizeof(value);
    if (::RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), value, &size) != ERROR_SUCCESS) return "<none>";
    return value;
}

bool KeyExists(const char* key) {
    HKEY handle = nullptr;
    if (::RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    ::RegCloseKey(handle);
    return true;
}

std::string OwnPath() {
    char path[Platform::kMaxPath];
    return Platform::GetOwnModulePath(path, sizeof(path)) ? path : "";
}

class TypeLibraryWin : public testing::Test {
protected:
    void SetUp() override {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ASSERT_FALSE(KeyExists(kLibraryKey)) << "left over from an earlier run";
    }
    void TearDown() override {
        // Whatever a failed test left behind must not fail the next one.
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, kLibraryKey);
        ::CoUninitialize();
    }
};

}  // namespace

TEST_F(TypeLibraryWin, RegistersTheModulesOwnLibraryUnderItsPathAndRemovesItAgain) {
    const std::string module = OwnPath();
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(S_OK, RegisterModuleTypeLibrary(module.c_str(), kIdentity));
    EXPECT_EQ("ZODezazo 1.0 Type Library", DefaultValue(kVersionKey));
    EXPECT_EQ(module, DefaultValue(std::string(kVersionKey) + "\\409\\" + kOwnTypeLibraryPlatform));
    // The library's own flags are 0; Wine writes the "has a disk image" bit
    // (8) of the loaded library as well.
    EXPECT_EQ(0, std::stoi(DefaultValue(std::string(kVersionKey) + "\\FLAGS")) & ~LIBFLAG_FHASDISKIMAGE);

    ASSERT_EQ(S_OK, UnregisterModuleTypeLibrary(module.c_str(), kIdentity));
    EXPECT_FALSE(KeyExists(kLibraryKey));
}

TEST_F(TypeLibraryWin, WithoutAResourceTheLibraryBesideTheModuleServesAndIsNamed) {
    TestSupport::TempDir dir;
    const std::string module = dir / "Beside.dll";
    std::filesystem::copy_file(ZODEZAZO_TEST_TLB, dir / "Beside.tlb");
    TestSupport::WriteFileText(module, "not a module");

    ASSERT_EQ(S_OK, RegisterModuleTypeLibrary(module.c_str(), kIdentity));
    EXPECT_NE("<none>", DefaultValue(std::string(kVersionKey) + "\\409\\" + kOwnTypeLibraryPlatform));
    // Unregistering loads the library again from the file the registry
    // names: that must be the file it came from, the ".tlb", or the keys
    // could never be removed.
    EXPECT_EQ(dir / "Beside.tlb", DefaultValue(std::string(kVersionKey) + "\\409\\" + kOwnTypeLibraryPlatform));
    EXPECT_EQ(S_OK, UnregisterModuleTypeLibrary(module.c_str(), kIdentity));
    EXPECT_FALSE(KeyExists(kLibraryKey));
}

TEST_F(TypeLibraryWin, NoLibraryAnywhereFailsAndRegistersNothing) {
    TestSupport::TempDir dir;
    const std::string module = dir / "Nothing.dll";
    EXPECT_TRUE(FAILED(RegisterModuleTypeLibrary(module.c_str(), kIdentity)));
    EXPECT_TRUE(FAILED(UnregisterModuleTypeLibrary(module.c_str(), kIdentity)));
    EXPECT_FALSE(KeyExists(kLibraryKey));

    // A module path whose ".tlb" form would not fit the 260-byte buffer.
    const std::string longPath = "C:\\" + std::string(253, 'a') + ".d";  // 258 characters
    EXPECT_EQ(E_FAIL, RegisterModuleTypeLibrary(longPath.c_str(), kIdentity));
    EXPECT_TRUE(FAILED(RegisterModuleTypeLibrary(nullptr, kIdentity)));
}
