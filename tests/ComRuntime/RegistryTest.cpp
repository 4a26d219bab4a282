// The file-backed registry of the Linux build: the Windows behaviour of the
// Reg* functions that registration relies on, its folder, its file and its
// conduct when two processes change it at once or it cannot be written.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ComRuntime/Registry.h"
#include "ComRuntime/RegistryKey.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Key = ComRuntime::RegistryKey;

// Every path the tests pass is relative to HKEY_CLASSES_ROOT, and missing parents are made along
// the way. The handle comes back through key.Receive(). Pass disposition where a test must tell a
// new key from one that was already there.
LONG Create(const char* path, Key& key, DWORD* disposition = nullptr, REGSAM access = KEY_ALL_ACCESS) {
    return RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key.Receive(),
                           disposition);
}

// Unlike Create, this makes nothing: a path that is not there gives ERROR_FILE_NOT_FOUND. The
// access asked for here stays with the handle and limits what later calls may do through it.
LONG Open(const char* path, Key& key, REGSAM access = KEY_ALL_ACCESS) {
    return RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, access, key.Receive());
}

// The length is taken from the string and not from a terminator, so embedded NULs are stored and a
// REG_SZ can be written without its closing NUL.
LONG SetBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// c_str() has size() + 1 readable bytes, so the stored data ends in a NUL: "x" becomes two bytes.
// Expected values in the tests must therefore count that NUL too.
LONG SetText(HKEY key, const char* name, const std::string& text) {
    return SetBytes(key, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

// The value's bytes; the result of the query in *result.
std::string Query(HKEY key, const char* name, DWORD* type = nullptr, LONG* result = nullptr) {
    char buffer[4096];
    DWORD size = sizeof(buffer);
    // size goes in as the room in the buffer and comes out as the length of the data. A value over
    // 4096 bytes fails here, and a failure returns an empty string just as an empty value does.
    // Callers that must tell the two apart pass result.
    LONG r = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
    if (result != nullptr) *result = r;
    return r == ERROR_SUCCESS ? std::string(buffer, size) : std::string();
}

// Walks the indices from 0 until the registry says there are no more, so the names come back in
// the registry's own enumeration order.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Must be set anew on each pass, because the call overwrites it with the length of the
        // name just read. The buffer holds the longest allowed name, 255 characters, and its NUL.
        DWORD length = sizeof(name);
        LONG r = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(r, ERROR_SUCCESS);
        // Without this break, an error that repeats for every index would keep the loop running
        // forever.
        if (r != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// The error_code overload makes a folder that is missing or unreadable yield an empty set instead
// of throwing in the middle of a test.
std::set<std::string> FolderEntries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

// Gives each test a registry of its own in a fresh temporary folder, so a test may list the whole
// root and know every key in it.
class ModuleRegistryTest : public ::testing::Test {
protected:
    fs::path Folder() const { return dir_.path() / "registry"; }
    fs::path Hive() const { return Folder() / "hive"; }

    // Has to be declared before registry_, whose initialiser uses it: members are built in the
    // order of their declaration and destroyed in reverse.
    TestSupport::TempDir dir_;
    TestSupport::ScopedEnv registry_{"ZODEZAZO_REGISTRY", dir_ / "registry"};
};

TEST_F(ModuleRegistryTest, ValuesKeepTheirTypeAndBytes) {
    Key key;
    ASSERT_EQ(Create("Values", key), ERROR_SUCCESS);
    // The explicit length is needed because the first byte is a NUL. The quote, the percent sign
    // and the newline also have a meaning in the hive's text, so they must be escaped there to
    // survive.
    const std::string binary("\x00\x01\xFF\x7F\"%\n\r\t ", 10);
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
    };
    const Case cases[] = {
        {"", REG_SZ, std::string("default\0", 8)},
        {"NoTerminator", REG_SZ, "abc"},
        {"Binary", REG_BINARY, binary},
        {"Dword", REG_DWORD, std::string("\x2A\x00\x00\x00", 4)},
        {"Empty", REG_SZ, ""},
        {"Quoted \"name\" with %41 and \\", REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
        {"Utf8 \xC3\xA9t\xC3\xA9", REG_SZ, std::string("\xE2\x82\xAC\0", 4)},
    };
    // All values are written before the first is read back, so one that overwrote or damaged
    // another would show.
    for (const Case& c : cases) ASSERT_EQ(SetBytes(key.Get(), c.name, c.type, c.bytes), ERROR_SUCCESS) << c.name;
    // Read back through a new handle, from the file.
    Key again;
    ASSERT_EQ(Open("values", again, KEY_READ), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0;
        LONG result = 0;
        // Query fills type and result here, so this has to run before the two checks below. The
        // result matters most for the empty value, whose bytes alone look like a failed query.
        EXPECT_EQ(Query(again.Get(), c.name, &type, &result), c.bytes);
        EXPECT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
    }
    // Null and "" both name the default value.
    EXPECT_EQ(Query(again.Get(), nullptr), std::string("default\0", 8));
}

TEST_F(ModuleRegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
    Key key;
    DWORD disposition = 0;
    // Makes both MixedCase and Child; the disposition speaks of the last part of the path.
    ASSERT_EQ(Create("MixedCase\\Child", key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    Key same;
    ASSERT_EQ(Create("MIXEDCASE\\child", same, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(SetText(key.Get(), "ThreadingModel", "Apartment"), ERROR_SUCCESS);
    // Writes through the second handle and in another case, yet must replace the value set through
    // the first. The enumeration at the end shows that the name kept its first spelling.
    ASSERT_EQ(SetText(same.Get(), "THREADINGMODEL", "Both"), ERROR_SUCCESS);
    EXPECT_EQ(Query(key.Get(), "threadingmodel"), std::string("Both\0", 5));

    Key root;
    ASSERT_EQ(Open("mixedcase", root), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(root.Get()), std::vector<std::string>{"Child"});
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), std::vector<std::string>{"MixedCase"});
    char name[64];
    DWORD nameLength = sizeof(name);
    ASSERT_EQ(RegEnumValueA(key.Get(), 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, nameLength), "ThreadingModel");
}

TEST_F(ModuleRegistryTest, QueryTellsTheSizeAndRefusesSmallBuffers) {
    Key key;
    ASSERT_EQ(Create("Sizes", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key.Get(), "Text", "twelve chars"), ERROR_SUCCESS);

    DWORD type = 0;
    DWORD size = 0;
    // With no buffer the call only reports type and size: 12 characters and the NUL make 13.
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(type, REG_SZ);

    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    // size still holds 13 from the query above. Left so, it would promise more room than the 5
    // bytes of small.
    size = sizeof(small);
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 13u);
    // A refused read writes nothing into the buffer, not even the part that would have fitted.
    EXPECT_EQ(small[0], 'x');

    EXPECT_EQ(RegQueryValueExA(key.Get(), "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(key.Get(), "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleRegistryTest, KeysWithSubkeysCannotBeDeleted) {
    Key key;
    ASSERT_EQ(Create("Parent\\Child\\Grandchild", key), ERROR_SUCCESS);
    // Deletion has to go from the leaf upwards. The refusals here must leave the tree whole, or
    // the deletion of Grandchild below would not find it.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent\\Child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent\\Child\\Grandchild"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent\\Child\\Grandchild"), ERROR_FILE_NOT_FOUND);
    Key parent;
    ASSERT_EQ(Open("Parent", parent), ERROR_SUCCESS);
    // The path is taken relative to the open handle, and its case does not matter.
    EXPECT_EQ(RegDeleteKeyA(parent.Get(), "CHILD"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(Open("Parent", gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(gone.Get(), nullptr);
    // The root itself stays.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
}

TEST_F(ModuleRegistryTest, HandleOfADeletedKeyStaysDeletedWhenTheNameComesBack) {
    Key key;
    ASSERT_EQ(Create("Doomed", key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(SetText(key.Get(), "Value", "x"), ERROR_KEY_DELETED);
    Key reborn;
    ASSERT_EQ(Create("Doomed", reborn), ERROR_SUCCESS);
    // A key of the same name exists again, but it is another key. A handle that merely remembered
    // its path would wrongly write into the new one.
    EXPECT_EQ(SetText(key.Get(), "Value", "x"), ERROR_KEY_DELETED);
    EXPECT_EQ(SetText(reborn.Get(), "Value", "x"), ERROR_SUCCESS);
}

TEST_F(ModuleRegistryTest, SubkeysEnumerateInNameOrder) {
    for (const char* name : {"b", "C", "a", "D"}) {
        Key key;
        ASSERT_EQ(Create((std::string("List\\") + name).c_str(), key), ERROR_SUCCESS);
    }
    Key list;
    ASSERT_EQ(Open("List", list), ERROR_SUCCESS);
    // Order ignores case; by plain byte values it would be C, D, a, b.
    EXPECT_EQ(SubkeyNames(list.Get()), (std::vector<std::string>{"a", "b", "C", "D"}));

    char tiny[1];
    DWORD length = sizeof(tiny);
    EXPECT_EQ(RegEnumKeyExA(list.Get(), 0, tiny, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    length = sizeof(tiny);
    // Index 4 is one past the last of the four keys. The end is reported although the buffer would
    // be too small for any name.
    EXPECT_EQ(RegEnumKeyExA(list.Get(), 4, tiny, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // values starts at 7 so that the expected 0 proves the call wrote it. longest counts
    // characters without the NUL, hence 1.
    DWORD subkeys = 0, longest = 0, values = 7;
    ASSERT_EQ(RegQueryInfoKeyW(list.Get(), nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 4u);
    EXPECT_EQ(longest, 1u);
    EXPECT_EQ(values, 0u);
}

TEST_F(ModuleRegistryTest, ValuesNeedTheRightsTheHandleWasOpenedWith) {
    Key key;
    ASSERT_EQ(Create("Rights", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key.Get(), "Value", "x"), ERROR_SUCCESS);
    Key reader;
    ASSERT_EQ(Open("Rights", reader, KEY_READ), ERROR_SUCCESS);
    // The rights belong to the handle, not to the key: the same value can still be deleted through
    // key below.
    EXPECT_EQ(SetText(reader.Get(), "Value", "y"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(reader.Get(), "Value"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Query(reader.Get(), "Value"), std::string("x\0", 2));
    EXPECT_EQ(RegDeleteValueA(key.Get(), "Value"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key.Get(), "Value"), ERROR_FILE_NOT_FOUND);
}

TEST_F(ModuleRegistryTest, MadeUpHandlesAreRefused) {
    // Its address is not null and points at real memory, so a check for null alone would not
    // refuse it.
    int notAKey = 0;
    HKEY madeUp = reinterpret_cast<HKEY>(&notAKey);
    EXPECT_EQ(RegCloseKey(madeUp), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(madeUp, "Value", "x"), ERROR_INVALID_HANDLE);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(madeUp, "x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    // Closing the predefined root is allowed and changes nothing.
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
    // A handle closed once is no handle any more.
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Twice", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    // A raw HKEY is used because the test closes it twice itself. No key is opened between the two
    // calls, so the old handle value cannot have been given out again.
    EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleRegistryTest, MalformedKeyPathsAreRefused) {
    struct Case {
        std::string path;
        LONG expected;
    };
    // Empty parts are refused, except the one after a single trailing separator. The length limit
    // is 255 characters for a part, tried on both sides: 255 passes and 256 does not.
    const Case cases[] = {
        {"\\Leading", ERROR_BAD_PATHNAME},
        {"Double\\\\Separator", ERROR_BAD_PATHNAME},
        {"\\", ERROR_BAD_PATHNAME},
        {std::string(256, 'n'), ERROR_INVALID_PARAMETER},
        {"Trailing\\", ERROR_SUCCESS},
        {std::string(255, 'n'), ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new Key for each case, so the null check below cannot see a handle left by an earlier
        // one.
        Key key;
        EXPECT_EQ(Create(c.path.c_str(), key), c.expected);
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(key.Get(), nullptr);
        }
    }
}

TEST_F(ModuleRegistryTest, NamesThatLookLikePathsStayNamesInsideTheHive) {
    // Only the backslash separates keys, so a slash or dots are plain characters of a name.
    // "%2e%2e" would turn into ".." if it were unescaped once too often, and the last two equal
    // the names of the registry's own files.
    const char* names[] = {"..", "../../escaped", "a/b", "/etc", ".", "%2e%2e", "hive", "hive.lock"};
    for (const char* name : names) {
        Key key;
        ASSERT_EQ(Create((std::string("Paths\\") + name).c_str(), key), ERROR_SUCCESS) << name;
        ASSERT_EQ(SetText(key.Get(), name, name), ERROR_SUCCESS);
    }
    // A second loop, after all keys exist: if two names fell together, one key would lack the
    // value named after it.
    for (const char* name : names) {
        Key key;
        ASSERT_EQ(Open((std::string("Paths\\") + name).c_str(), key), ERROR_SUCCESS) << name;
        EXPECT_EQ(Query(key.Get(), name), std::string(name) + '\0');
    }
    // Nothing but the hive's own files, and nothing beside the folder.
    EXPECT_EQ(FolderEntries(Folder()), (std::set<std::string>{"hive", "hive.lock"}));
    EXPECT_EQ(FolderEntries(dir_.path()), std::set<std::string>{"registry"});
}

TEST_F(ModuleRegistryTest, EveryOperationReadsTheFileAfresh) {
    Key key;
    ASSERT_EQ(Create("Shared", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key.Get(), "Value", "one"), ERROR_SUCCESS);
    std::string text = TestSupport::ReadFileText(Hive());
    ASSERT_EQ(text.rfind("ZODezazo registry 1\n", 0), 0u) << text;
    // Another writer changed the value meanwhile.
    const std::string before = "\"one%00\"";
    // The terminating NUL of the text appears in the file as %00.
    ASSERT_NE(text.find(before), std::string::npos) << text;
    text.replace(text.find(before), before.size(), "\"two%00\"");
    TestSupport::WriteFileText(Hive(), text);
    // key was opened before the file was changed by hand, so a handle must not carry cached
    // values.
    EXPECT_EQ(Query(key.Get(), "Value"), std::string("two\0", 4));
}

TEST_F(ModuleRegistryTest, CorruptHiveIsReportedAndLeftAlone) {
    Key key;
    ASSERT_EQ(Create("Before", key), ERROR_SUCCESS);
    key.Close();
    // Each text breaks one rule, in this order: the header line, a parent for every key,
    // hexadecimal digits after a percent sign, key numbers below next-id, a newline at the end, no
    // NUL in a key name, and no two sibling names that differ only in case.
    const std::string corrupt[] = {
        "not a hive\n",
        "ZODezazo registry 1\nnext-id 5\nkey 1 \"\"\nkey 2 \"Orphan\\Child\"\n",
        "ZODezazo registry 1\nnext-id 5\nkey 1 \"\"\nvalue \"x\" 1 \"%G0\"\n",
        "ZODezazo registry 1\nnext-id 5\nkey 1 \"\"\nkey 9 \"IdTooLarge\"\n",
        "ZODezazo registry 1\nnext-id 5\nkey 1 \"\"\nkey 2 \"Unended\"",
        "ZODezazo registry 1\nnext-id 5\nkey 1 \"\"\nkey 2 \"Nul%00Name\"\n",
        "ZODezazo registry 1\nnext-id 5\nkey 1 \"\"\nkey 2 \"Twice\"\nkey 3 \"twice\"\n",
    };
    for (const std::string& text : corrupt) {
        SCOPED_TRACE(text);
        TestSupport::WriteFileText(Hive(), text);
        // None of the texts contains Before, so this also shows that a damaged hive is reported as
        // such and not as a missing key.
        EXPECT_EQ(Open("Before", key), ERROR_BADDB);
        EXPECT_EQ(Create("After", key), ERROR_BADDB);
        EXPECT_EQ(TestSupport::ReadFileText(Hive()), text);
    }
}

TEST(ModuleRegistryFolderTest, FolderThatCannotBeMadeGivesAccessDenied) {
    TestSupport::TempDir dir;
    // A plain file stands where a parent folder is needed. That stops the folder from being made
    // whatever rights the user running the test has, root included.
    TestSupport::WriteFileText(dir / "file", "");
    TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "file/registry");
    Key key;
    EXPECT_EQ(Create("Anything", key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.Get(), nullptr);
    // Reading finds an empty registry.
    EXPECT_EQ(Open("Anything", key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), std::vector<std::string>{});
}

TEST(ModuleRegistryFolderTest, DefaultFolderFollowsTheDataHome) {
    TestSupport::TempDir dir;
    TestSupport::ScopedEnv noRegistry("ZODEZAZO_REGISTRY", "");
    struct Case {
        const char* name;
        std::string dataHome;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", dir / "data", dir.path() / "data/zodezazo/registry/hive"},
        {"relative XDG_DATA_HOME is ignored", "relative/data", dir.path() / "home/.local/share/zodezazo/registry/hive"},
        {"no XDG_DATA_HOME", "", dir.path() / "home/.local/share/zodezazo/registry/hive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HOME is set for every case, so the fallback to .local/share ends up in the temporary
        // folder and not in the real home.
        TestSupport::ScopedEnv home("HOME", dir / "home");
        TestSupport::ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        Key key;
        ASSERT_EQ(Create(c.name, key), ERROR_SUCCESS);
        EXPECT_TRUE(fs::exists(c.expected));
    }
}

// Runs body in a child process; its exit status.
template <class Body>
int InChild(Body&& body) {
    // The child leaves through _exit, so it runs no destructors or exit handlers of the test
    // program, which would otherwise act on state such as the temporary folder that the parent
    // still uses.
    pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    // -1 stands for a failed fork or wait and for a child ended by a signal. It cannot be mistaken
    // for an exit status, which lies between 0 and 255.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(ModuleRegistryTest, WriteThatDoesNotFitLeavesTheHiveAsItWas) {
    Key key;
    ASSERT_EQ(Create("Fits", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key.Get(), "Small", "value"), ERROR_SUCCESS);
    const std::string before = TestSupport::ReadFileText(Hive());

    // Runs in a child because the file size limit holds for the whole process, and a lowered hard
    // limit cannot be raised again without privileges.
    int status = InChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The value's 8192 characters alone exceed the 4096 bytes a file may have. With SIGXFSZ
        // ignored, the write fails with an error instead of ending the process.
        rlimit rl{4096, 4096};
        // 100 tells a limit that could not be set from an unexpected registry result, which gives
        // 1.
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 100;
        LONG r = SetText(key.Get(), "Large", std::string(8192, 'L'));
        return r == ERROR_DISK_FULL ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TestSupport::ReadFileText(Hive()), before);
    // The failed attempt must not leave its temporary file behind either.
    EXPECT_FALSE(fs::exists(Folder() / "hive.tmp"));
    EXPECT_EQ(Query(key.Get(), "Small"), std::string("value\0", 6));
}

TEST_F(ModuleRegistryTest, ALinkPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
    Key key;
    ASSERT_EQ(Create("Linked", key), ERROR_SUCCESS);
    const fs::path target = Folder() / "elsewhere.txt";
    TestSupport::WriteFileText(target, "kept");
    fs::create_symlink(target, Folder() / "hive.tmp");
    ASSERT_EQ(SetText(key.Get(), "Name", "value"), ERROR_SUCCESS);
    EXPECT_EQ(TestSupport::ReadFileText(target), "kept");
    EXPECT_FALSE(fs::is_symlink(Hive()));
    EXPECT_EQ(Query(key.Get(), "Name"), std::string("value\0", 6));
}

TEST_F(ModuleRegistryTest, ProcessesChangingTheRegistryAtOnceLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kKeysEach = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = ::fork();
        if (child == 0) {
            // Failures are counted and sent back as the exit status, since a gtest expectation
            // that fails in the child would not be recorded in the parent.
            int failures = 0;
            for (int k = 0; k < kKeysEach; ++k) {
                // Process 2 writes Race\P2\K0 to Race\P2\K24. Race is common to all four, so they
                // compete to create it, and every write changes the one hive.
                const std::string path = "Race\\P" + std::to_string(p) + "\\K" + std::to_string(k);
                HKEY key = nullptr;
                if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                if (SetText(key, "Value", path) != ERROR_SUCCESS) ++failures;
                RegCloseKey(key);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    // All children must be done before the check below, or keys not yet written would look lost.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Looks for all 4 * 25 = 100 keys. Had one process written back a hive it read before
    // another's change, that other's key or value would be missing here.
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeysEach; ++k) {
            const std::string path = "Race\\P" + std::to_string(p) + "\\K" + std::to_string(k);
            Key key;
            ASSERT_EQ(Open(path.c_str(), key, KEY_READ), ERROR_SUCCESS) << path;
            EXPECT_EQ(Query(key.Get(), "Value"), path + '\0');
        }
    }
}

}  // namespace
