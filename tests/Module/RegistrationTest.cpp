// DllRegisterServer and DllUnregisterServer, judged by the registry they
// leave behind, read back through the Reg* functions.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ModuleTestSupport.h"
#include "Platform/Registry/TypeLibrary.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ModuleTest::LoadedModule;
using ModuleTest::RegistryKeys;
using ModuleTest::StringValue;

const std::string kClsid = "{DCB2B478-EFF6-48F6-B718-13E98876854E}";
const std::string kLibid = "{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}";
const std::string kClassKey = "CLSID\\" + kClsid;
const std::string kTypeLibKey = "TypeLib\\" + kLibid;
const std::string kIid = "{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}";
const std::string kProxyClassKey = "CLSID\\" + kIid;
const std::string kInterfaceKey = "Interface\\" + kIid;

// What the registration script writes, written out here on its own so that
// a slip in the module's table shows.
RegistryKeys ScriptKeys(const std::string& modulePath) {
    return {
        {"ZODezazo.Controller.1", {{"", StringValue("Controller Class")}}},
        {"ZODezazo.Controller.1\\CLSID", {{"", StringValue(kClsid)}}},
        {"ZODezazo.Controller", {{"", StringValue("Controller Class")}}},
        {"ZODezazo.Controller\\CLSID", {{"", StringValue(kClsid)}}},
        {"ZODezazo.Controller\\CurVer", {{"", StringValue("ZODezazo.Controller.1")}}},
        {"CLSID", {}},
        {kClassKey, {{"", StringValue("Controller Class")}, {"AppID", StringValue(kClsid)}}},
        {kClassKey + "\\ProgID", {{"", StringValue("ZODezazo.Controller.1")}}},
        {kClassKey + "\\VersionIndependentProgID", {{"", StringValue("ZODezazo.Controller")}}},
        {kClassKey + "\\InprocServer32",
         {{"", StringValue(modulePath)}, {"ThreadingModel", StringValue("Apartment")}}},
        {kClassKey + "\\TypeLib", {{"", StringValue(kLibid)}}},
        // The interface's proxy and stub, served by the same library, and the
        // AppID through which the system's surrogate can serve the class.
        {kProxyClassKey, {{"", StringValue("PSFactoryBuffer")}}},
        {kProxyClassKey + "\\InprocServer32",
         {{"", StringValue(modulePath)}, {"ThreadingModel", StringValue("Both")}}},
        {"Interface", {}},
        {kInterfaceKey, {{"", StringValue("IUploadStream")}}},
        {kInterfaceKey + "\\ProxyStubClsid32", {{"", StringValue(kIid)}}},
        {kInterfaceKey + "\\NumMethods", {{"", StringValue("8")}}},
        {"AppID", {}},
        {"AppID\\" + kClsid, {{"", StringValue("ZODezazo")}, {"DllSurrogate", StringValue("")}}},
    };
}

// The roots that unregistration never removes: HKEY_CLASSES_ROOT\CLSID,
// \Interface and \AppID are the system's, as is \TypeLib.
RegistryKeys SystemRoots() { return {{"CLSID", {}}, {"Interface", {}}, {"AppID", {}}, {"TypeLib", {}}}; }

// What the type library registration adds: version 1.0, locale 0x409.
RegistryKeys TypeLibraryKeys(const std::string& modulePath) {
    return {
        {"TypeLib", {}},
        {kTypeLibKey, {}},
        {kTypeLibKey + "\\1.0", {{"", StringValue("ZODezazo 1.0 Type Library")}}},
        {kTypeLibKey + "\\1.0\\FLAGS", {{"", StringValue("0")}}},
        {kTypeLibKey + "\\1.0\\HELPDIR", {{"", StringValue("")}}},
        {kTypeLibKey + "\\1.0\\409", {}},
        {kTypeLibKey + "\\1.0\\409\\win32", {{"", StringValue(modulePath)}}},
    };
}

RegistryKeys Registered(const std::string& modulePath) {
    RegistryKeys keys = ScriptKeys(modulePath);
    keys.merge(TypeLibraryKeys(modulePath));
    return keys;
}

class ModuleRegistrationTest : public ::testing::Test {
protected:
    std::string RegistryFolder() const { return dir_ / "registry"; }

    TestSupport::TempDir dir_;
    TestSupport::ScopedEnv registry_{"ZODEZAZO_REGISTRY", dir_ / "registry"};
    LoadedModule module_{dir_.path() / "module"};
};

TEST_F(ModuleRegistrationTest, RegisterWritesExactlyTheScriptAndTheTypeLibrary) {
    ASSERT_EQ(module_.DllRegisterServer(), S_OK);
    EXPECT_EQ(ModuleTest::DumpRegistry(), Registered(module_.Path()));
}

TEST_F(ModuleRegistrationTest, RegisteringAgainGivesTheSameContentAndRebuildsTheClassKey) {
    ASSERT_EQ(module_.DllRegisterServer(), S_OK);
    // Left over from an older version, or placed by hand.
    ModuleTest::PlaceValue(kClassKey, "Stale", "by hand");
    ModuleTest::PlaceValue(kClassKey + "\\InprocServer32", "Stale", "by hand");
    ModuleTest::PlaceValue(kClassKey + "\\LocalServer32", "", "/old/server");
    ModuleTest::PlaceValue(kClassKey + "\\ProgID", "", "Other.Thing.7");

    ASSERT_EQ(module_.DllRegisterServer(), S_OK);
    EXPECT_EQ(ModuleTest::DumpRegistry(), Registered(module_.Path()));
}

TEST_F(ModuleRegistrationTest, UnregisterRemovesAllButTheClassRoot) {
    ASSERT_EQ(module_.DllRegisterServer(), S_OK);
    ASSERT_EQ(module_.DllUnregisterServer(), S_OK);
    EXPECT_EQ(ModuleTest::DumpRegistry(), SystemRoots());
}

TEST_F(ModuleRegistrationTest, UnregisterLeavesKeysThatHoldForeignSubkeys) {
    const std::string otherClass = "CLSID\\{00000000-1111-2222-3333-444444444444}";
    ModuleTest::PlaceValue(otherClass + "\\InprocServer32", "", "/other/library.so");
    ASSERT_EQ(module_.DllRegisterServer(), S_OK);
    ModuleTest::PlaceValue(kClassKey + "\\InprocServer32\\Foreign", "", "kept");
    ModuleTest::PlaceValue("ZODezazo.Controller\\Extra", "", "kept");

    ASSERT_EQ(module_.DllUnregisterServer(), S_OK);
    RegistryKeys expected = {
        {"CLSID", {}},
        {otherClass, {}},
        {otherClass + "\\InprocServer32", {{"", StringValue("/other/library.so")}}},
        // Named values go; a key that stays keeps its default value.
        {kClassKey, {{"", StringValue("Controller Class")}}},
        {kClassKey + "\\InprocServer32", {{"", StringValue(module_.Path())}}},
        {kClassKey + "\\InprocServer32\\Foreign", {{"", StringValue("kept")}}},
        {"ZODezazo.Controller", {{"", StringValue("Controller Class")}}},
        {"ZODezazo.Controller\\Extra", {{"", StringValue("kept")}}},
    };
    expected.merge(SystemRoots());
    EXPECT_EQ(ModuleTest::DumpRegistry(), expected);
}

TEST_F(ModuleRegistrationTest, UnregisterWithNothingRegisteredPassesTheScript) {
    const std::string otherClass = "CLSID\\{00000000-1111-2222-3333-444444444444}";
    ModuleTest::PlaceValue(otherClass, "", "Other Class");
    const RegistryKeys before = ModuleTest::DumpRegistry();

    // The script passes; the result is the type library's, which is not there.
    EXPECT_EQ(module_.DllUnregisterServer(), TYPE_E_REGISTRYACCESS);
    EXPECT_EQ(ModuleTest::DumpRegistry(), before);
}

TEST_F(ModuleRegistrationTest, UnregisterOnAnEmptyRegistryWritesNothing) {
    EXPECT_EQ(module_.DllUnregisterServer(), TYPE_E_REGISTRYACCESS);
    EXPECT_TRUE(ModuleTest::DumpRegistry().empty());
    EXPECT_FALSE(fs::exists(fs::path(RegistryFolder()) / "hive"));
}

TEST(ModuleRegistrationPathTest, PathWithASingleQuoteIsWrittenUnchanged) {
    TestSupport::TempDir dir;
    TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "registry");
    LoadedModule module(dir.path() / "it's the 'module' folder");
    ASSERT_TRUE(module.IsLoaded());
    ASSERT_NE(module.Path().find('\''), std::string::npos);

    ASSERT_EQ(module.DllRegisterServer(), S_OK);
    EXPECT_EQ(ModuleTest::DefaultValue(kClassKey + "\\InprocServer32"), module.Path());
    EXPECT_EQ(ModuleTest::DefaultValue(kTypeLibKey + "\\1.0\\409\\win32"), module.Path());
    EXPECT_EQ(ModuleTest::DumpRegistry(), Registered(module.Path()));
}

// A folder below base whose "libZODezazo.so" has a path of exactly length
// characters, made of components of at most 100 characters.
fs::path FolderForPathLength(const fs::path& base, std::size_t length) {
    const std::size_t fileLength = std::string("/libZODezazo.so").size();
    std::string folder = base.string();
    while (folder.size() + fileLength < length) {
        // Each component costs its separator and at least one character.
        const std::size_t room = length - fileLength - folder.size();
        std::size_t name = room - 1;
        if (room > 101) name = room - 101 >= 2 ? 100 : 50;
        folder += '/' + std::string(name, 'p');
    }
    return folder;
}

TEST(ModuleRegistrationPathTest, LibraryPathsOf260CharactersOrMoreAreRefusedBeforeTheRegistry) {
    struct Case {
        std::size_t length;
        HRESULT expected;
    };
    const Case cases[] = {{259, S_OK}, {260, static_cast<HRESULT>(0x8007007A)}, {400, static_cast<HRESULT>(0x8007007A)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TestSupport::TempDir dir;
        ASSERT_LT(dir.path().string().size() + 20, 259u);
        TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "registry");
        LoadedModule module(FolderForPathLength(dir.path(), c.length));
        ASSERT_TRUE(module.IsLoaded());
        ASSERT_EQ(module.Path().size(), c.length);

        EXPECT_EQ(module.DllRegisterServer(), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(ModuleTest::DumpRegistry(), Registered(module.Path()));
            EXPECT_EQ(module.DllUnregisterServer(), S_OK);
        } else {
            EXPECT_EQ(module.DllUnregisterServer(), c.expected);
            // Not even the registry's folder was made.
            EXPECT_FALSE(fs::exists(dir.path() / "registry"));
        }
    }
}

TEST(ModuleRegistrationFailureTest, RegistryThatCannotBeWrittenGivesAccessDeniedAndNoKeys) {
    TestSupport::TempDir dir;
    // A folder below a regular file can be made by nobody, root included.
    TestSupport::WriteFileText(dir / "not-a-folder", "");
    TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "not-a-folder/registry");
    LoadedModule module(dir.path() / "module");

    EXPECT_EQ(module.DllRegisterServer(), HRESULT_FROM_WIN32(static_cast<DWORD>(ERROR_ACCESS_DENIED)));
    EXPECT_TRUE(ModuleTest::DumpRegistry().empty());
    EXPECT_EQ(TestSupport::ReadFileText(dir / "not-a-folder"), "");
}

// Runs DllRegisterServer in a child process whose files may not grow beyond
// limit bytes, so that the hive cannot be written once it is that large.
HRESULT RegisterWithFileSizeLimit(const LoadedModule& module, rlim_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) return E_UNEXPECTED;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        rlimit rl{limit, limit};
        HRESULT hr = ::setrlimit(RLIMIT_FSIZE, &rl) == 0 ? module.DllRegisterServer() : E_UNEXPECTED;
        ssize_t written = ::write(fds[1], &hr, sizeof(hr));
        ::_exit(written == sizeof(hr) ? 0 : 1);
    }
    ::close(fds[1]);
    HRESULT hr = E_UNEXPECTED;
    if (child < 0 || ::read(fds[0], &hr, sizeof(hr)) != sizeof(hr)) hr = E_UNEXPECTED;
    ::close(fds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return hr;
}

TEST(ModuleRegistrationFailureTest, FailedWriteTakesBackWhatTheScriptWrote) {
    TestSupport::TempDir dir;
    LoadedModule module(dir.path() / "module");
    ASSERT_TRUE(module.IsLoaded());
    uintmax_t fullSize = 0;
    {
        TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "reference");
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
        fullSize = fs::file_size(dir.path() / "reference" / "hive");
    }
    const RegistryKeys script = ScriptKeys(module.Path());

    int rolledBack = 0;
    for (int eighth = 1; eighth < 8; ++eighth) {
        const rlim_t limit = static_cast<rlim_t>(fullSize * eighth / 8);
        SCOPED_TRACE(limit);
        TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / ("limit-" + std::to_string(eighth)));
        HRESULT hr = RegisterWithFileSizeLimit(module, limit);
        RegistryKeys left = ModuleTest::DumpRegistry();
        if (hr == HRESULT_FROM_WIN32(static_cast<DWORD>(ERROR_DISK_FULL))) {
            ++rolledBack;
            // At most the system's roots survive, empty: they are never removed.
            for (const auto& [root, none] : SystemRoots()) {
                if (left.count(root) != 0) {
                    EXPECT_TRUE(left[root].empty()) << root;
                }
                left.erase(root);
            }
            EXPECT_TRUE(left.empty());
        } else {
            // The script went through; the type library did not fit.
            ASSERT_EQ(hr, TYPE_E_REGISTRYACCESS);
            for (const auto& [path, values] : script) EXPECT_EQ(left[path], values) << path;
        }
    }
    EXPECT_GT(rolledBack, 0);
}

}  // namespace
