// DllRegisterServer and DllUnregisterServer, judged by the registry they
// leave behind, read back through the Reg* functions.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ModuleTestSupport.h"
#include "RegistrationSuite.h"
#include "ComRuntime/TypeLibrary.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ModuleTest::LoadedModule;
using ModuleTest::RegistryKeys;
using ModuleTest::StringValue;

using RegistrationSuite::kClassKey;
using RegistrationSuite::kTypeLibKey;

// What the registration script writes (the shared table of the suite),
// with the system's roots it makes and keeps.
RegistryKeys ScriptKeys(const std::string& modulePath) {
    // The roots are seeded without values, so they are expected even where the table does not list
    // them.
    RegistryKeys keys = {{"CLSID", {}}, {"Interface", {}}, {"AppID", {}}};
    for (const auto& [path, values] : RegistrationSuite::ScriptKeys(modulePath)) {
        auto& into = keys[path];
        for (const auto& [name, value] : values) into[name] = ModuleTest::RegistryValue{value.type, value.data};
    }
    return keys;
}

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
    // merge moves over only the paths that keys does not have yet; where both tables held a path,
    // the script's entry would stay.
    keys.merge(TypeLibraryKeys(modulePath));
    return keys;
}

class ModuleRegistrationTest : public ::testing::Test {
protected:
    std::string RegistryFolder() const { return dir_ / "registry"; }

    // The order of the members matters: the folder comes first, then the variable that points the
    // registry into it, then the library. They are destroyed in reverse, so the library is
    // unloaded while the other two still exist.
    TestSupport::TempDir dir_;
    TestSupport::ScopedEnv registry_{"ZODEZAZO_REGISTRY", dir_ / "registry"};
    LoadedModule module_{dir_.path() / "module"};
};

TEST_F(ModuleRegistrationTest, RegisterWritesExactlyTheScriptAndTheTypeLibrary) {
    ASSERT_EQ(module_.DllRegisterServer(), S_OK);
    EXPECT_EQ(ModuleTest::DumpRegistry(), Registered(module_.Path()));
}

TEST_F(ModuleRegistrationTest, UnregisterOnAnEmptyRegistryWritesNothing) {
    EXPECT_EQ(module_.DllUnregisterServer(), TYPE_E_REGISTRYACCESS);
    EXPECT_TRUE(ModuleTest::DumpRegistry().empty());
    // An empty dump could also come from a hive without keys; the missing file shows that none was
    // written.
    EXPECT_FALSE(fs::exists(fs::path(RegistryFolder()) / "hive"));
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
        // A full component must leave at least 2 characters for the next one. With room for 102 it
        // would leave 1, so 50 is taken instead and the remaining 51 hold a separator and another
        // 50.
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
    // 259 is the longest path accepted and 260 the shortest refused; 400 lies well beyond the
    // limit.
    const Case cases[] = {{259, S_OK}, {260, static_cast<HRESULT>(0x8007007A)}, {400, static_cast<HRESULT>(0x8007007A)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TestSupport::TempDir dir;
        // Leaves the folder builder room to work in; from a base that is already too long it could
        // not reach 259.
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
        // The result travels through a pipe, since an exit status keeps only 8 bits of it. _exit
        // then ends the child without running the exit handlers or flushing the output buffers it
        // shares with the test program.
        ssize_t written = ::write(fds[1], &hr, sizeof(hr));
        ::_exit(written == sizeof(hr) ? 0 : 1);
    }
    ::close(fds[1]);
    HRESULT hr = E_UNEXPECTED;
    // The parent has closed its writing end, so a child that dies without an answer makes read
    // return 0 instead of blocking, and the result is E_UNEXPECTED.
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
        // An unlimited registration measures the full hive, from which the limits below are
        // derived.
        TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "reference");
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
        fullSize = fs::file_size(dir.path() / "reference" / "hive");
    }
    const RegistryKeys script = ScriptKeys(module.Path());

    int rolledBack = 0;
    // For a hive of 8000 bytes the limits are 1000, 2000 and so on to 7000. All lie below the full
    // size, so no run can succeed; how far it gets depends on the limit.
    for (int eighth = 1; eighth < 8; ++eighth) {
        const rlim_t limit = static_cast<rlim_t>(fullSize * eighth / 8);
        SCOPED_TRACE(limit);
        // Each limit has a registry folder of its own, so that no run finds the keys of an earlier
        // one.
        TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / ("limit-" + std::to_string(eighth)));
        HRESULT hr = RegisterWithFileSizeLimit(module, limit);
        RegistryKeys left = ModuleTest::DumpRegistry();
        if (hr == HRESULT_FROM_WIN32(static_cast<DWORD>(ERROR_DISK_FULL))) {
            ++rolledBack;
            // At most the system's roots survive, empty: they are never removed.
            for (const std::string& root : RegistrationSuite::kSystemRoots) {
                // The count is asked first because left[root] would create a missing root.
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
    // Makes sure that at least one limit was small enough to stop the script; otherwise the
    // rollback would have gone unchecked.
    EXPECT_GT(rolledBack, 0);
}

}  // namespace

// The suite's host on Linux: a copy of the library, loaded, registering in a
// registry of its own below the test's folder.
namespace RegistrationSuite {
namespace {

Keys Converted(const RegistryKeys& keys) {
    Keys out;
    for (const auto& [path, values] : keys) {
        auto& into = out[path];
        for (const auto& [name, value] : values) into[name] = Value{value.type, value.data};
    }
    return out;
}

// The added backslash keeps siblings apart: "ZODezazo.Controller.1" starts with
// "ZODezazo.Controller" but is not below it.
bool Below(const std::string& path, const std::string& root) {
    return path == root || path.rfind(root + "\\", 0) == 0;
}

class LinuxHost final : public RegistrationHost {
public:
    LinuxHost(const fs::path& work, const std::string& folderName)
        : registry_("ZODEZAZO_REGISTRY", (work / "registry").string()), module_(work / folderName) {
        EXPECT_TRUE(module_.IsLoaded());
    }
    const std::string& ModulePath() const override { return module_.Path(); }
    HRESULT Register() override { return module_.DllRegisterServer(); }
    HRESULT Unregister() override { return module_.DllUnregisterServer(); }
    // Dumps the whole registry and keeps what lies at or below one of the script's roots, so type
    // library keys outside those roots are left out; ExpectTypeLibraryFor checks them.
    Keys ComponentKeys() override {
        Keys keys;
        for (auto& [path, values] : Converted(ModuleTest::DumpRegistry()))
            for (const std::string& root : kScriptRoots)
                if (Below(path, root)) keys[path] = values;
        return keys;
    }
    void Place(const std::string& path, const std::string& name, const std::string& text) override {
        ModuleTest::PlaceValue(path, name, text);
    }
    bool KeyExists(const std::string& path) override { return ModuleTest::DumpRegistry().count(path) != 0; }
    void ExpectTypeLibraryFor(const std::string& modulePath) override {
        Keys library;
        for (auto& [path, values] : Converted(ModuleTest::DumpRegistry()))
            if (Below(path, kTypeLibKey)) library[path] = values;
        RegistryKeys expected = TypeLibraryKeys(modulePath);
        // The filter above keeps only the library's own key and those below it, so the shared
        // parent is taken out of the expected keys as well.
        expected.erase("TypeLib");
        EXPECT_EQ(library, Converted(expected));
    }
    // The same result that UnregisterOnAnEmptyRegistryWritesNothing expects of the library.
    HRESULT UnregisteredTypeLibraryResult() override { return TYPE_E_REGISTRYACCESS; }

private:
    // Declared before module_, so that the variable is set before the library is loaded and is
    // still in place while it is unloaded.
    TestSupport::ScopedEnv registry_;
    LoadedModule module_;
};

}  // namespace

std::unique_ptr<RegistrationHost> MakeRegistrationHost(const fs::path& work, const std::string& folderName) {
    return std::make_unique<LinuxHost>(work, folderName);
}

}  // namespace RegistrationSuite
