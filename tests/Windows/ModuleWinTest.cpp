// ZODezazo.dll as Windows sees it: its resources and exports, the in-process
// server behind DllGetClassObject and DllCanUnloadNow, registration through
// regsvr32 read back from the registry, and the type library through
// ITypeLib. The interface and its identities come from the header that widl
// makes from ZODezazo.idl, as a host's would; the registration table comes
// from the component's own header, to be held against the DLL's script.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ModuleSupport.h"
#include "OuterObject.h"
#include "RegistrationSuite.h"
#include "TargetWidth.h"
#include "TestSupport.h"
#include "UploadController/Registration.h"
#include "ZODezazo_h.h"

using namespace WindowsTest;
using TestSupport::TempDir;

namespace {

// Works out as 0x0409, the value the type library calls below pass as their locale.
constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
const char kLibraryKey[] = "TypeLib\\{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}";
// Lies below kLibraryKey, so removing that tree takes this version with it.
const char kVersionKey[] = "TypeLib\\{89AA2F2A-1739-47B2-8D65-BEC7BDAB1952}\\1.0";
const std::string kClassKey = std::string("CLSID\\") + Tracking::kControllerClsidText;

// ----------------------------------------------------------- resources ----

// The DLL file mapped as data: its resources without running its code.
class ModuleImage {
public:
    // A file that cannot be mapped leaves a null handle, which the tests rule out through Get()
    // before they read anything.
    explicit ModuleImage(const std::string& path)
        : image_(::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~ModuleImage() {
        if (image_ != nullptr) ::FreeLibrary(image_);
    }
    // Two owners of one handle would free it twice.
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;
    HMODULE Get() const { return image_; }

    // Returns a copy of the bytes, which may outlive the mapping. A resource that is missing in US
    // English gives an empty string, so callers assert that the result is not empty.
    std::string Resource(LPCSTR type, LPCSTR name) const {
        HRSRC found = ::FindResourceExA(image_, type, name, kUsEnglish);
        if (found == nullptr) return std::string();
        HGLOBAL loaded = ::LoadResource(image_, found);
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        return bytes != nullptr ? std::string(static_cast<const char*>(bytes), ::SizeofResource(image_, found))
                                : std::string();
    }

private:
    HMODULE image_;
};

// A resource type or name as text: "#24" for a number, the name otherwise.
std::string ResourceId(LPCSTR id) {
    // A numeric identifier is a small integer carried in the pointer, so it must be told apart
    // before it is read as a string.
    return IS_INTRESOURCE(id) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(id)) : std::string(id);
}

using ResourceEntry = std::tuple<std::string, std::string, WORD>;

// Last of three nested callbacks: AddType lists the names of a type, AddName the languages of a
// name, and this one records the triple. The list argument carries the address of the test's set
// through all three.
BOOL CALLBACK AddLanguage(HMODULE, LPCSTR type, LPCSTR name, WORD language, LONG_PTR list) {
    reinterpret_cast<std::set<ResourceEntry>*>(list)->emplace(ResourceId(type), ResourceId(name), language);
    // TRUE asks for the next item; FALSE would end the enumeration early and hide what follows.
    return TRUE;
}
BOOL CALLBACK AddName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR list) {
    ::EnumResourceLanguagesA(module, type, name, &AddLanguage, list);
    return TRUE;
}
BOOL CALLBACK AddType(HMODULE module, LPSTR type, LONG_PTR list) {
    ::EnumResourceNamesA(module, type, &AddName, list);
    return TRUE;
}

TEST(ModuleResourcesWin, AreExactlyTheComponentsOwnInUsEnglish) {
    ModuleImage image(BuiltModulePath());
    ASSERT_NE(image.Get(), nullptr);
    // Comparing whole sets also catches an extra resource, or an expected one present in a second
    // language.
    std::set<ResourceEntry> found;
    ::EnumResourceTypesA(image.Get(), &AddType, reinterpret_cast<LONG_PTR>(&found));
    // String 100 lives in the string block 100 / 16 + 1 = 7.
    const std::set<ResourceEntry> expected = {
        {"REGISTRY", "#101", kUsEnglish}, {"TYPELIB", "#1", kUsEnglish}, {"#6", "#7", kUsEnglish},
        {"#16", "#1", kUsEnglish},        {"#24", "#2", kUsEnglish},
    };
    EXPECT_EQ(found, expected);
}

TEST(ModuleResourcesWin, RegistrationScriptIsAnsiTextWithCrLfLineEnds) {
    const std::string script = LoadRegistrationScript(BuiltModulePath());
    ASSERT_FALSE(script.empty());
    // Keeps size() - 2 below from wrapping around.
    ASSERT_GE(script.size(), 2u);
    EXPECT_EQ(script.substr(script.size() - 2), "\r\n");
    for (std::size_t i = 0; i < script.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(script[i]);
        // Tab, CR, LF and printable ASCII pass. A byte order mark or an accented letter would stop
        // the test at its offset.
        ASSERT_TRUE(c == '\t' || c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << i;
        // Checked from both sides: an LF needs a CR before it, and a CR needs an LF after it. The
        // index tests keep the first and the last byte inside the string.
        if (c == '\n') {
            ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at " << i;
        }
        if (c == '\r') {
            ASSERT_TRUE(i + 1 < script.size() && script[i + 1] == '\n') << "bare CR at " << i;
        }
    }
}

// The registration table as a script would state it.
std::vector<ScriptKey> TableKeys() {
    std::vector<ScriptKey> keys;
    for (const Tracking::ScriptKey& row : Tracking::kRegistrationScript) {
        ScriptKey key;
        key.path = row.name;
        // Follows the parent indexes up to a negative one, putting each name in front. A row S
        // whose parent is K, itself below CLSID, grows from S to K\S to CLSID\K\S.
        for (int up = row.parent; up >= 0; up = Tracking::kRegistrationScript[up].parent)
            key.path = std::string(Tracking::kRegistrationScript[up].name) + "\\" + key.path;
        // A marker other than these two becomes "", the form the parser gives a key without one.
        key.marker = row.marker == Tracking::KeyMarker::NoRemove      ? "NoRemove"
                     : row.marker == Tracking::KeyMarker::ForceRemove ? "ForceRemove"
                                                                      : "";
        // A null pointer means that the row states no default value; an empty text would be a
        // default that is empty.
        key.hasDefault = row.defaultValue != nullptr;
        if (key.hasDefault) key.defaultValue = row.defaultValue;
        // A row carries at most one named value.
        if (row.valueName != nullptr) key.values.emplace_back(row.valueName, row.value);
        keys.push_back(key);
    }
    return keys;
}

// The DLL registers from the table; the script resource is what an installer
// or a person reads. They must say the same, key by key and in order.
TEST(ModuleResourcesWin, RegistrationScriptStatesTheRegistrationTable) {
    // The script is parsed without ExpandScript, so a replacement such as %MODULE% has to stand in
    // the table letter for letter. The comparison is of lists, so order counts as well.
    std::vector<ScriptKey> script;
    std::string error;
    ASSERT_TRUE(ParseRegistrationScript(LoadRegistrationScript(BuiltModulePath()), script, error)) << error;
    EXPECT_EQ(script, TableKeys());
}

TEST(ModuleResourcesWin, ScriptReaderRefusesWhatIsNoScript) {
    // Each text breaks one rule: no root, another root, an open block, an unquoted value, a value
    // outside a key, an open quote, and text after the root. In the last, the closing brace leaves
    // the cursor at token 4 of 5.
    const char* broken[] = {
        "",
        "HKLM { x = s 'y' }",
        "HKCR { x = s 'y' ",
        "HKCR { x = s y }",
        "HKCR { val x = s 'y' }",
        "HKCR { x = s 'unclosed }",
        "HKCR { x } more",
    };
    for (const char* text : broken) {
        std::vector<ScriptKey> keys;
        std::string error;
        EXPECT_FALSE(ParseRegistrationScript(text, keys, error)) << text;
    }
    std::vector<ScriptKey> keys;
    std::string error;
    ASSERT_TRUE(ParseRegistrationScript("HKCR { NoRemove A { 'B c' = s 'it''s' { val V = s '%x' } } }", keys, error))
        << error;
    // A and its subkey. 'B c' is one name because of its quotes, it''s is read as it's, and %x
    // stays as it is because parsing expands nothing.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].path, "A");
    EXPECT_EQ(keys[0].marker, "NoRemove");
    EXPECT_FALSE(keys[0].hasDefault);
    EXPECT_EQ(keys[1].path, "A\\B c");
    EXPECT_EQ(keys[1].defaultValue, "it's");
    ASSERT_EQ(keys[1].values.size(), 1u);
    EXPECT_EQ(keys[1].values[0], std::make_pair(std::string("V"), std::string("%x")));

    std::string expanded;
    // Both spellings of the module name are matched without regard to case and give the path with
    // its quote doubled. %APPID% leaves empty brackets, and %% becomes one percent sign.
    ASSERT_TRUE(ExpandScript("'%MODULE%' %module_raw% [%APPID%] 100%%", "C:\\it's", expanded, error));
    EXPECT_EQ(expanded, "'C:\\it''s' C:\\it''s [] 100%");
    EXPECT_FALSE(ExpandScript("%NOSUCH%", "C:\\m", expanded, error));
}

TEST(ModuleResourcesWin, StringHundredIsTheProjectName) {
    ModuleImage image(BuiltModulePath());
    char text[64] = {};
    // The result counts characters without the terminator: "ZODezazo" has 8.
    ASSERT_EQ(::LoadStringA(image.Get(), 100, text, sizeof text), 8);
    EXPECT_STREQ(text, "ZODezazo");
}

// A value of the version block's US English, Unicode string table; "<none>"
// when it is missing.
std::string VersionText(const std::vector<char>& block, const char* name) {
    void* value = nullptr;
    UINT length = 0;
    // The block name is the language 0409 followed by the code page 04B0, which is 1200 in
    // decimal: the pair the Translation entry is checked for below.
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueA(block.data(), path.c_str(), &value, &length)) return "<none>";
    if (value == nullptr || length == 0) return std::string();
    // The value points into the caller's block; the text is copied out, so the result does not
    // depend on it.
    return std::string(static_cast<const char*>(value));
}

TEST(ModuleResourcesWin, VersionBlockNamesTheModuleAndMarksItSelfRegistering) {
    const std::string module = BuiltModulePath();
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(module.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoA(module.c_str(), 0, size, block.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
    // Four bytes are one pair of words, language and code page, so the block declares a single
    // translation.
    ASSERT_EQ(length, 4u);
    const WORD* translation = static_cast<const WORD*>(value);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    EXPECT_EQ(VersionText(block, "FileDescription"), "ZODezazo Module");
    EXPECT_EQ(VersionText(block, "InternalName"), "ZODezazo");
    EXPECT_EQ(VersionText(block, "OriginalFilename"), "ZODezazo.DLL");
    EXPECT_EQ(VersionText(block, "OLESelfRegister"), "");
    EXPECT_EQ(VersionText(block, "NoSuchEntry"), "<none>");

    // The path of a single backslash asks for the fixed part of the block.
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST(ModuleResourcesWin, ManifestAsksForTheCallersRightsAndNothingElse) {
    ModuleImage image(BuiltModulePath());
    const std::string manifest = image.Resource(MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(2));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos)
        << manifest;
    // Collects element names rather than comparing the text, so layout and repeated elements do
    // not matter, while an element outside the expected set fails the test.
    std::set<std::string> elements;
    for (std::size_t at = manifest.find('<'); at != std::string::npos; at = manifest.find('<', at + 1)) {
        std::size_t end = at + 1;
        while (end < manifest.size() && (std::isalnum(static_cast<unsigned char>(manifest[end])) != 0)) ++end;
        // A closing tag, a declaration or a comment has no letter or digit right after its "<", so
        // its run is empty and it is skipped.
        if (end > at + 1) elements.insert(manifest.substr(at + 1, end - at - 1));
    }
    const std::set<std::string> expected = {"assembly", "trustInfo", "security", "requestedPrivileges",
                                            "requestedExecutionLevel"};
    EXPECT_EQ(elements, expected);
}

// ------------------------------------------------------------- exports ----

TEST(ModuleExportsWin, AreTheFourEntryPointsByTheirPlainNames) {
    TempDir dir;
    // The DLL is loaded as an image here, not mapped as data, so the relative addresses in its
    // headers can be added straight to the module's base.
    LoadedModule module(dir.path());
    ASSERT_NE(module.Handle(), nullptr);
    const auto* base = reinterpret_cast<const unsigned char*>(module.Handle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // A DLL loaded into this process has the process's own pointer width, so the header type of
    // this build fits it.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::set<std::string> exported;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        exported.insert(reinterpret_cast<const char*>(base + names[i]));
    const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                            "DllUnregisterServer"};
    EXPECT_EQ(exported, expected);
    // Equal to the number of names, so nothing is exported by ordinal alone.
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
    EXPECT_STREQ(reinterpret_cast<const char*>(base + exports->Name), "ZODezazo.dll");
    // This is how a 32-bit stdcall function with three four-byte arguments would be decorated; the
    // export must not carry that form.
    EXPECT_EQ(::GetProcAddress(module.Handle(), "DllGetClassObject@12"), nullptr);
}

// --------------------------------------------------- in-process server ----

class ModuleServerWin : public testing::Test {
protected:
    // Each call gives the caller one reference to release. On failure the pointer stays null,
    // which tests assert on, because a fatal assertion cannot be used in a function that returns a
    // value.
    IClassFactory* Factory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }

    TempDir dir_;
    // Built from dir_, so it has to be declared after it. Destruction runs in reverse, which
    // unloads the DLL before the folder object goes.
    LoadedModule module_{dir_.path()};
};

using Outer = TestSupport::OuterObject;

TEST_F(ModuleServerWin, OneClassObjectWhoseClientsKeepTheModuleLoaded) {
    // The starting point: a freshly loaded module has nothing that holds it.
    ASSERT_EQ(module_.DllCanUnloadNow(), S_OK);
    IClassFactory* first = Factory();
    IClassFactory* second = Factory();
    ASSERT_NE(first, nullptr);
    // The same pointer twice shows one shared class object, but both references count: after the
    // first release below the module must still refuse to go.
    EXPECT_EQ(first, second);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    second->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    first->Release();
    // The module's own cached reference does not count.
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
    // The cached class object goes with the module when it is unloaded.
    EXPECT_TRUE(module_.Unload());
}

TEST_F(ModuleServerWin, LockServerAndLiveObjectsKeepTheModuleLoaded) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    // The factory is released while the lock is held, so the S_FALSE that follows can come from
    // the lock alone.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    // The lock is not tied to one reference: a newly fetched factory can undo it.
    factory = Factory();
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);

    IUploadStream* stream = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    // With the lock undone and the factory released, the stream is the last thing that keeps the
    // module in use.
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(stream->Terminate(), S_OK);
    stream->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleServerWin, AggregatedControllerForwardsItsUnknownToTheOuterObject) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    Outer outer;
    // Preset to something other than null, so that the null check below proves the failed call
    // cleared it.
    void* refused = &outer;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUploadStream, &refused), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);
    // An aggregated object may be asked for IUnknown alone at creation. The pointer returned is
    // the inner object's own unknown, which the outer object keeps to pass requests on.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);

    IUploadStream* stream = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    // The inner object's interface counts on the outer object...
    EXPECT_EQ(outer.count, 2u);
    // Asking for IUnknown takes one more reference on the outer object, from 2 to 3; the two
    // releases bring it back to 1.
    IUnknown* identity = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // ... and answers with the outer object's identity.
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    EXPECT_EQ(outer.count, 3u);
    identity->Release();
    stream->Release();
    EXPECT_EQ(outer.count, 1u);

    // The inner unknown keeps its own count, apart from the outer one, so this release reaches 0
    // and ends the object.
    EXPECT_EQ(outer.inner->Release(), 0u);
    outer.inner = nullptr;
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleServerWin, RequestsThatCannotBeServedLeaveNothingBehind) {
    // An interface's identifier serves as a class that the DLL does not know.
    const CLSID other = IID_IDispatch;
    // Pointing the variable at itself gives a value other than null, which shows whether a failed
    // call clears its output. It is set again before each such call.
    void* object = &object;
    EXPECT_EQ(module_.DllGetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // The proxy factory's class, whose CLSID is the interface's IID, is the
    // one other class the DLL serves.
    IUnknown* proxyFactory = nullptr;
    EXPECT_EQ(module_.DllGetClassObject(IID_IUploadStream, IID_IPSFactoryBuffer, reinterpret_cast<void**>(&proxyFactory)),
              S_OK);
    ASSERT_NE(proxyFactory, nullptr);
    proxyFactory->Release();
    // Without a place for the result the call has to report E_POINTER instead of writing through
    // the null pointer.
    EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IClassFactory, nullptr), E_POINTER);
    object = &object;
    EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IDispatch, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    object = &object;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUploadStream, nullptr), E_POINTER);
    factory->Release();
    // The failed calls above must not have left a count behind; one leaked reference would give
    // S_FALSE here.
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// -------------------------------------------------------- registration ----

// The type library is registered for the DLL at modulePath.
void ExpectTypeLibraryRegisteredFor(const std::string& modulePath) {
    // Read once and checked from the map. Each count is asserted before the matching at(), which
    // would throw for a missing key. A failed assertion leaves this helper, not the test that
    // called it.
    const RegistryKeys library = DumpKeys(kLibraryKey);
    const std::string version = kVersionKey;
    ASSERT_EQ(library.count(version), 1u);
    EXPECT_EQ(library.at(version).at(""), StringValue("ZODezazo 1.0 Type Library"));
    // The locale 0x0409 is written in hexadecimal without its leading zero, and the platform
    // follows the width of the test build.
    const std::string platform = version + "\\409\\" + kOwnTypeLibraryPlatform;
    ASSERT_EQ(library.count(platform), 1u);
    EXPECT_EQ(library.at(platform).at(""), StringValue(modulePath));
    ASSERT_EQ(library.count(version + "\\FLAGS"), 1u);
    // The library's own flags are 0; Wine adds the "has a disk image"
    // bit of the loaded library.
    const std::string flags = library.at(version + "\\FLAGS").at("").data;
    // The flags are stored as text. Their data ends in the stored terminator, at which stoi stops;
    // the mask then drops the one bit that may differ.
    EXPECT_EQ(std::stoi(flags) & ~LIBFLAG_FHASDISKIMAGE, 0);
    EXPECT_EQ(library.count(version + "\\HELPDIR"), 1u);
}

// regsvr32 against a copy of the DLL, in the one registry of the Wine
// configuration: every test starts and ends with none of the component's keys.
class ModuleRegistrationWin : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Parsed without expansion, since the key paths are what is needed here.
        ASSERT_TRUE(ParseRegistrationScript(LoadRegistrationScript(BuiltModulePath()), rawScript_, error)) << error;
        roots_ = ScriptRoots(rawScript_);
        // The two ProgIDs, the Controller's class, the proxy factory's class,
        // the interface and the AppID.
        ASSERT_EQ(roots_.size(), 6u);
        // Also done before the test, so that keys left by a run that broke off cannot count as
        // written by this one.
        Clean();
    }
    void TearDown() override { Clean(); }
    void Clean() {
        for (const std::string& root : roots_) RemoveTree(root);
        // The type library's key is not among the script's roots, so it is removed by name.
        RemoveTree(kLibraryKey);
    }

    // What the script writes for a DLL at modulePath.
    RegistryKeys Expected(const std::string& modulePath) {
        // Takes the path through the same steps as a script being run: expand, parse, then keep
        // what is written. The result can be compared directly with DumpScriptRoots.
        std::string expanded, error;
        EXPECT_TRUE(ExpandScript(LoadRegistrationScript(BuiltModulePath()), modulePath, expanded, error)) << error;
        std::vector<ScriptKey> keys;
        EXPECT_TRUE(ParseRegistrationScript(expanded, keys, error)) << error;
        return ScriptContent(keys);
    }


    std::vector<ScriptKey> rawScript_;
    std::vector<std::string> roots_;
    TempDir dir_;
    // Copied but not loaded: regsvr32 loads it in its own process. It has to follow dir_, from
    // which its path is built, and its subfolder keeps it apart from the other copies.
    std::string module_ = CopyModule(dir_.path() / "module");
};

TEST_F(ModuleRegistrationWin, Regsvr32WritesExactlyTheScriptAndTheTypeLibrary) {
    // /s keeps regsvr32 from showing a message box, which would hold the test until the wait runs
    // out. The keys stay in place for the checks; TearDown removes them.
    ASSERT_EQ(RunRegsvr32({"/s"}, module_), 0);
    const RegistryKeys written = DumpScriptRoots(roots_);
    // Equality of the maps also fails on a key or value below the roots that the script does not
    // state.
    EXPECT_EQ(written, Expected(module_));
    // The values a host depends on, stated once more without the script.
    EXPECT_EQ(written.at(kClassKey + "\\InprocServer32").at(""), StringValue(module_));
    EXPECT_EQ(written.at(kClassKey + "\\InprocServer32").at("ThreadingModel"), StringValue("Apartment"));
    EXPECT_EQ(written.at(kClassKey + "\\TypeLib").at(""), StringValue(Tracking::kTypeLibraryLibidText));
    EXPECT_EQ(written.at("ZODezazo.Controller\\CurVer").at(""), StringValue("ZODezazo.Controller.1"));
    ExpectTypeLibraryRegisteredFor(module_);
    // Other apartments and processes reach the object through the proxy and
    // stub in this DLL, registered for the interface; the system's surrogate
    // serves the class through its AppID.
    const std::string iid = "{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}";
    EXPECT_EQ(written.at("Interface\\" + iid + "\\ProxyStubClsid32").at(""), StringValue(iid));
    EXPECT_EQ(written.at("CLSID\\" + iid + "\\InprocServer32").at(""), StringValue(module_));
    EXPECT_EQ(written.at(kClassKey).at("AppID"), StringValue(Tracking::kControllerClsidText));
    EXPECT_EQ(written.at(std::string("AppID\\") + Tracking::kControllerClsidText).count("DllSurrogate"), 1u);

    // The library can be found again through its registration.
    ITypeLib* library = nullptr;
    ASSERT_EQ(::LoadRegTypeLib(LIBID_ZODEZAZOLib, 1, 0, 0x0409, &library), S_OK);
    BSTR name = nullptr;
    // The index -1 asks about the library itself rather than one of its types.
    ASSERT_EQ(library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"ZODEZAZOLib");
    ::SysFreeString(name);
    library->Release();
}

// A folder below parent whose "\ZODezazo.dll" makes a path of exactly
// length characters.
std::filesystem::path FolderForModulePathLength(const std::filesystem::path& parent, std::size_t length) {
    std::string folder = parent.string();
    const std::size_t name = std::string("\\ZODezazo.dll").size();
    // With a parent of 50 characters and a length of 259, the first pass adds a backslash and 120
    // letters, giving 171, and the second a backslash and 74, giving 246. The 13 characters of the
    // file name complete 259.
    while (folder.size() + name < length) {
        // The 1 is for the backslash. The loop condition leaves at least one character to fill, so
        // this cannot wrap. The limit of 120 keeps each folder name well below what a file system
        // allows.
        const std::size_t room = length - name - folder.size() - 1;
        folder += "\\" + std::string(std::min<std::size_t>(room, 120), 'p');
    }
    return folder;
}

TEST_F(ModuleRegistrationWin, ModulePathsOf260CharactersOrMoreAreRefusedBeforeTheRegistry) {
    struct Case {
        std::size_t length;
        HRESULT result;
    };
    // The path goes into a buffer of 260 bytes with its terminator. (The
    // loader takes no longer path than 260 characters: Wine's refuses one of
    // 300 with ERROR_FILENAME_EXCED_RANGE.)
    const Case cases[] = {{259, S_OK}, {260, static_cast<HRESULT>(0x8007007A)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "path of " << c.length << " characters");
        const std::filesystem::path folder = FolderForModulePathLength(dir_.path() / "long", c.length);
        // Catches a parent folder that was already too long, for which the helper returns the
        // parent unchanged.
        ASSERT_EQ((folder / "ZODezazo.dll").string().size(), c.length);
        LoadedModule module(folder);
        ASSERT_NE(module.Handle(), nullptr);
        ASSERT_EQ(module.Path().size(), c.length);
        // 259 characters and the terminator fill the 260 bytes exactly; with 260 characters the
        // terminator no longer fits, and the result is the error for an insufficient buffer.
        EXPECT_EQ(module.DllRegisterServer(), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(DumpScriptRoots(roots_), Expected(module.Path()));
            EXPECT_EQ(module.DllUnregisterServer(), S_OK);
        }
        // Unregistering refuses such a path the same way.
        if (c.result != S_OK) {
            EXPECT_EQ(module.DllUnregisterServer(), c.result);
        }
        // Must hold after both cases: the first has been unregistered again, and the refused one
        // must not have written a key before it failed.
        EXPECT_TRUE(DumpScriptRoots(roots_).empty());
        EXPECT_FALSE(KeyExists(kLibraryKey));
    }
}

// ------------------------------------------------------- type library ----

// The library as a client finds it once the DLL is registered: through its
// registration, from the DLL's resource, read through ITypeLib.
class ModuleTypeLibraryWin : public testing::Test {
protected:
    void SetUp() override {
        // Removes an earlier registration, so that the library loaded below is the one this copy
        // registers.
        RemoveTree(kLibraryKey);
        ASSERT_EQ(RunRegsvr32({"/s"}, module_), 0);
        ASSERT_EQ(::LoadRegTypeLib(LIBID_ZODEZAZOLib, 1, 0, 0x0409, &library_), S_OK);
    }
    void TearDown() override {
        // The pointer is null when SetUp stopped early, since TearDown runs then too. The library
        // is released before the copy it was loaded from is unregistered.
        if (library_ != nullptr) library_->Release();
        EXPECT_EQ(RunRegsvr32({"/s", "/u"}, module_), 0);
        RemoveTree(kLibraryKey);
    }

    // The caller releases the result. It stays null on failure, so tests assert on it before use.
    ITypeInfo* Info(REFGUID guid) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(library_->GetTypeInfoOfGuid(guid, &info), S_OK);
        return info;
    }

    TempDir dir_;
    std::string module_ = CopyModule(dir_.path());
    ITypeLib* library_ = nullptr;
};

// The length comes from the BSTR itself, not from a search for a terminator. A null one becomes
// "<null>", so a missing text can be told from an empty one.
std::wstring Text(BSTR text) { return text != nullptr ? std::wstring(text, ::SysStringLen(text)) : L"<null>"; }

// Name and help string of a member (MEMBERID_NIL for the type itself).
std::pair<std::wstring, std::wstring> Documentation(ITypeInfo* info, MEMBERID member) {
    // Both start as null, so a failed call leaves nothing undefined to read or free. The texts are
    // copied before the strings are freed, which the caller of GetDocumentation has to do.
    BSTR name = nullptr, doc = nullptr;
    EXPECT_EQ(info->GetDocumentation(member, &name, &doc, nullptr, nullptr), S_OK);
    std::pair<std::wstring, std::wstring> result(Text(name), Text(doc));
    ::SysFreeString(name);
    ::SysFreeString(doc);
    return result;
}

// A parameter or result type as IDL writes it.
std::wstring TypeText(ITypeInfo* info, const TYPEDESC& type) {
    switch (type.vt) {
        case VT_PTR:
            // Each pointer level adds one star to what it points to: two levels over the
            // user-defined type IStream give "IStream**".
            return TypeText(info, *type.lptdesc) + L"*";
        case VT_INT:
            return L"int";
        case VT_I4:
            return L"long";
        case VT_BSTR:
            return L"BSTR";
        case VT_HRESULT:
            return L"HRESULT";
        case VT_USERDEFINED: {
            ITypeInfo* referenced = nullptr;
            // The reference has a meaning only to the type information it came from, which is why
            // info is passed down through the recursion.
            if (info->GetRefTypeInfo(type.hreftype, &referenced) != S_OK) return L"<unresolved>";
            std::wstring name = Documentation(referenced, MEMBERID_NIL).first;
            referenced->Release();
            return name;
        }
        default:
            // A type without a name here becomes "vt" and its number, so a comparison fails with a
            // text that says what was found.
            return L"vt" + std::to_wstring(type.vt);
    }
}

TEST_F(ModuleTypeLibraryWin, LibraryIsZodezazoLibOnePointZeroInUsEnglish) {
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(library_->GetLibAttr(&attributes), S_OK);
    // Held against the component's own constant, while the fixture found the library by the one in
    // the generated header; the two must agree.
    EXPECT_TRUE(IsEqualGUID(attributes->guid, Tracking::LIBID_ZODEZAZOLib));
    EXPECT_EQ(attributes->lcid, 0x0409u);
    EXPECT_EQ(attributes->syskind, kOwnSysKind);
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    // The library's own flags are 0; the system adds the "has a disk image"
    // bit to a library it loaded from a file.
    EXPECT_EQ(attributes->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0);
    // The attributes are owned by the library and go back to it rather than to a general free
    // function.
    library_->ReleaseTLibAttr(attributes);

    BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
    ASSERT_EQ(library_->GetDocumentation(-1, &name, &doc, nullptr, &helpFile), S_OK);
    EXPECT_EQ(Text(name), L"ZODEZAZOLib");
    EXPECT_EQ(Text(doc), L"ZODezazo 1.0 Type Library");
    // Null, not empty: the library names no help file.
    EXPECT_EQ(helpFile, nullptr);
    ::SysFreeString(name);
    ::SysFreeString(doc);
}

// The field names of a structure, joined by ",".
std::wstring FieldNames(ITypeInfo* info, WORD count) {
    // Four fields named as in GUID give "Data1,Data2,Data3,Data4", the text the caller compares
    // with.
    std::wstring names;
    for (WORD v = 0; v < count; ++v) {
        VARDESC* variable = nullptr;
        if (info->GetVarDesc(v, &variable) != S_OK) return L"<unreadable>";
        BSTR name = nullptr;
        UINT got = 0;
        // The first name of a variable is its own, so room for one is enough.
        info->GetNames(variable->memid, &name, 1, &got);
        names += (v == 0 ? L"" : L",") + Text(name);
        ::SysFreeString(name);
        info->ReleaseVarDesc(variable);
    }
    return names;
}

TEST_F(ModuleTypeLibraryWin, CarriesTheInterfaceTheCoclassAndIStreamWithItsTypes) {
    const std::set<std::wstring> expected = {L"IUploadStream",     L"Controller",     L"IStream",
                                             L"ISequentialStream", L"_LARGE_INTEGER", L"_ULARGE_INTEGER",
                                             L"tagSTATSTG",        L"_FILETIME"};
    std::set<std::wstring> names;
    std::vector<std::wstring> others;
    for (UINT i = 0; i < library_->GetTypeInfoCount(); ++i) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(library_->GetTypeInfo(i, &info), S_OK);
        const std::wstring name = Documentation(info, MEMBERID_NIL).first;
        // Expected names go into a set and everything else into a list, so an unknown type is
        // reported by name and is not just missing from a count.
        if (expected.count(name) != 0) {
            names.insert(name);
        } else {
            // widl copies the GUID of STATSTG's clsid too, where MIDL refers
            // to stdole2's: an alias "GUID" of a structure of GUID's four
            // fields under a made-up name. Nothing else may be there.
            TYPEATTR* attributes = nullptr;
            ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
            if (attributes->typekind == TKIND_ALIAS && name == L"GUID")
                others.push_back(L"alias GUID");
            else if (attributes->typekind == TKIND_RECORD && attributes->cbSizeInstance == sizeof(GUID) &&
                     FieldNames(info, attributes->cVars) == L"Data1,Data2,Data3,Data4")
                others.push_back(L"structure of GUID");
            else
                others.push_back(name);
            info->ReleaseTypeAttr(attributes);
        }
        info->Release();
    }
    EXPECT_EQ(names, expected);
    // The order of types in the library is not what is tested, so the list is sorted before it is
    // compared. Having one of the two GUID types without the other fails.
    std::sort(others.begin(), others.end());
    EXPECT_TRUE(others.empty() || others == std::vector<std::wstring>({L"alias GUID", L"structure of GUID"}))
        << testing::PrintToString(others);

    ITypeInfo* stream = Info(IID_IStream);
    ASSERT_NE(stream, nullptr);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(stream->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attributes->cFuncs, 9);  // Seek to Clone, after ISequentialStream's Read and Write
    stream->ReleaseTypeAttr(attributes);
    stream->Release();
}

TEST_F(ModuleTypeLibraryWin, ControllerIsCreatableAndImplementsIUploadStreamByDefault) {
    ITypeInfo* controller = Info(CLSID_Controller);
    ASSERT_NE(controller, nullptr);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(controller->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_COCLASS);
    // Compared as a whole, so a further flag, such as hidden or licensed, fails too.
    EXPECT_EQ(attributes->wTypeFlags, TYPEFLAG_FCANCREATE);
    EXPECT_EQ(attributes->cImplTypes, 1);
    controller->ReleaseTypeAttr(attributes);
    EXPECT_EQ(Documentation(controller, MEMBERID_NIL), std::make_pair(std::wstring(L"Controller"),
                                                                      std::wstring(L"Controller Class")));
    INT flags = 0;
    ASSERT_EQ(controller->GetImplTypeFlags(0, &flags), S_OK);
    // Exactly the default flag: the interface is one the class implements, not a source of events.
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    HREFTYPE reference = 0;
    // A coclass names its interfaces by reference, so the name takes two steps: fetch the
    // reference, then resolve it to type information.
    ASSERT_EQ(controller->GetRefTypeOfImplType(0, &reference), S_OK);
    ITypeInfo* implemented = nullptr;
    ASSERT_EQ(controller->GetRefTypeInfo(reference, &implemented), S_OK);
    EXPECT_EQ(Documentation(implemented, MEMBERID_NIL).first, L"IUploadStream");
    implemented->Release();
    controller->Release();
}

struct ParameterCase {
    const wchar_t* name;
    const wchar_t* type;
    // Holds the exact set: 0 means that the parameter is marked neither in nor out.
    USHORT flags;
};

// One expected method. The test matches entries by position, so their order in kMethods is the
// order of the vtable slots.
struct MethodCase {
    const wchar_t* name;
    MEMBERID id;
    std::vector<ParameterCase> parameters;
};

// The identifiers count up from 0x60010000 with the slot, so Terminate, at index 4, ends in 4. A
// method moved or inserted changes those after it.
const MethodCase kMethods[] = {
    {L"Initialize",
     0x60010000,
     {{L"version", L"int", PARAMFLAG_FIN},
      {L"flavor", L"BSTR", 0},
      {L"path", L"BSTR", 0},
      {L"downloadDir", L"BSTR", 0},
      {L"sharedDownloadDir", L"BSTR", 0},
      {L"reserved", L"BSTR*", PARAMFLAG_FIN | PARAMFLAG_FOUT}}},
    {L"BytesLeftToUpload", 0x60010001, {{L"bytes", L"long*", PARAMFLAG_FOUT}}},
    {L"GetUploadChunk",
     0x60010002,
     {{L"maxContentSize", L"long", PARAMFLAG_FIN},
      {L"content", L"IStream**", PARAMFLAG_FOUT},
      {L"contentTag", L"BSTR*", PARAMFLAG_FOUT},
      {L"httpHeaders", L"BSTR*", PARAMFLAG_FOUT},
      {L"urlQuery", L"BSTR*", PARAMFLAG_FOUT},
      {L"reserved", L"BSTR*", PARAMFLAG_FIN | PARAMFLAG_FOUT}}},
    {L"UploadChunkResult",
     0x60010003,
     {{L"contentTag", L"BSTR", PARAMFLAG_FIN},
      {L"status", L"long", PARAMFLAG_FIN},
      {L"replyContent", L"IStream*", PARAMFLAG_FIN},
      {L"reserved", L"BSTR*", PARAMFLAG_FIN | PARAMFLAG_FOUT}}},
    {L"Terminate", 0x60010004, {}},
};

TEST_F(ModuleTypeLibraryWin, IUploadStreamIsAPlainInterfaceOfFiveMethodsInSlotOrder) {
    ITypeInfo* info = Info(IID_IUploadStream);
    ASSERT_NE(info, nullptr);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attributes->wTypeFlags, 0);
    EXPECT_EQ(attributes->cFuncs, 5);
    EXPECT_EQ(attributes->cImplTypes, 1);
    // Three slots come from IUnknown and five from the interface's own methods.
    EXPECT_EQ(attributes->cbSizeVft, 8 * sizeof(void*));
    info->ReleaseTypeAttr(attributes);
    EXPECT_EQ(Documentation(info, MEMBERID_NIL).second, L"IUploadStream Interface");

    HREFTYPE reference = 0;
    ASSERT_EQ(info->GetRefTypeOfImplType(0, &reference), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(info->GetRefTypeInfo(reference, &base), S_OK);
    EXPECT_EQ(Documentation(base, MEMBERID_NIL).first, L"IUnknown");
    base->Release();

    // The bound is the number of entries in kMethods, and the function count was checked against
    // it above.
    for (UINT i = 0; i < 5; ++i) {
        const MethodCase& method = kMethods[i];
        SCOPED_TRACE(testing::Message() << "method " << i);
        FUNCDESC* function = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &function), S_OK);
        EXPECT_EQ(function->memid, method.id);
        EXPECT_EQ(function->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(function->invkind, INVOKE_FUNC);
        EXPECT_EQ(function->callconv, CC_STDCALL);
        // IUnknown takes slots 0 to 2. GetUploadChunk, at index 2, is slot 5: offset 40 with
        // 8-byte pointers, 20 with 4-byte ones.
        EXPECT_EQ(function->oVft, static_cast<SHORT>((3 + i) * sizeof(void*)));
        EXPECT_EQ(TypeText(info, function->elemdescFunc.tdesc), L"HRESULT");
        // Fatal, because the loop below indexes the function's parameter array by the expected
        // count.
        ASSERT_EQ(function->cParams, static_cast<SHORT>(method.parameters.size()));

        // Room for the method's name and the six parameters of the longest signature here, seven
        // in all.
        BSTR names[8] = {};
        UINT count = 0;
        ASSERT_EQ(info->GetNames(function->memid, names, 8, &count), S_OK);
        // The method's own name comes first, so parameter p is found at p + 1.
        ASSERT_EQ(count, method.parameters.size() + 1);
        EXPECT_EQ(Text(names[0]), method.name);
        for (std::size_t p = 0; p < method.parameters.size(); ++p) {
            const ParameterCase& expected = method.parameters[p];
            EXPECT_EQ(Text(names[p + 1]), expected.name);
            EXPECT_EQ(TypeText(info, function->lprgelemdescParam[p].tdesc), expected.type) << expected.name;
            EXPECT_EQ(function->lprgelemdescParam[p].paramdesc.wParamFlags, expected.flags) << expected.name;
        }
        // Each name is a separate string that the caller has to free.
        for (UINT n = 0; n < count; ++n) ::SysFreeString(names[n]);
        EXPECT_EQ(Documentation(info, function->memid),
                  std::make_pair(std::wstring(method.name), L"method " + std::wstring(method.name)));
        info->ReleaseFuncDesc(function);
    }
    info->Release();
}

}  // namespace

// The registration suite's host under Wine: a copy of the DLL, loaded, in the
// one registry of the Wine configuration, which holds none of the
// component's keys before and after.
namespace RegistrationSuite {
namespace {

Keys Converted(const WindowsTest::RegistryKeys& keys) {
    Keys out;
    for (const auto& [path, values] : keys) {
        // Taken before the values are copied, so a key without any is kept, with an empty map.
        auto& into = out[path];
        for (const auto& [name, value] : values) into[name] = Value{value.type, value.data};
    }
    return out;
}

class WindowsHost final : public RegistrationHost {
public:
    // Loading comes before cleaning, and a failed load is reported without stopping the
    // constructor. The folder name is the caller's choice and becomes part of the path that
    // registration writes.
    WindowsHost(const std::filesystem::path& work, const std::string& folderName) : module_(work / folderName) {
        EXPECT_NE(module_.Handle(), nullptr);
        Clean();
    }
    // Runs while module_ is still loaded; the DLL is released afterwards, as the members are
    // destroyed.
    ~WindowsHost() override { Clean(); }

    const std::string& ModulePath() const override { return module_.Path(); }
    HRESULT Register() override { return module_.DllRegisterServer(); }
    HRESULT Unregister() override { return module_.DllUnregisterServer(); }
    Keys ComponentKeys() override {
        Keys keys;
        // Roots that are not there add nothing, so the result is empty when nothing is registered.
        for (const std::string& root : kScriptRoots) keys.merge(Converted(DumpKeys(root)));
        return keys;
    }
    void Place(const std::string& path, const std::string& name, const std::string& text) override {
        // What is placed goes again with the host: the key below CLSID, or
        // the top key.
        const std::size_t first = path.find('\\');
        // CLSID\K\S gives CLSID\K, since CLSID itself holds the classes of the whole system, while
        // A\B gives A. A path with no further backslash is taken whole.
        const std::size_t cut = path.rfind("CLSID\\", 0) == 0 ? path.find('\\', first + 1) : first;
        // Noted before the value is written, so a key that was created is removed even if setting
        // its value fails.
        placed_.push_back(path.substr(0, cut));
        PlaceValue(path, name, text);
    }
    // The qualifier is needed: the member of the same name hides the function and would call
    // itself.
    bool KeyExists(const std::string& path) override { return WindowsTest::KeyExists(path); }
    void ExpectTypeLibraryFor(const std::string& modulePath) override { ExpectTypeLibraryRegisteredFor(modulePath); }
    HRESULT UnregisteredTypeLibraryResult() override {
        // Passes the system's own answer through, so the suite can compare it with what the DLL
        // reports for a library that is not registered.
        return ::UnRegisterTypeLib(LIBID_ZODEZAZOLib, 1, 0, 0x0409, kOwnSysKind);
    }

private:
    void Clean() {
        for (const std::string& root : kScriptRoots) RemoveTree(root);
        // The list is kept after use; removing a path that has already gone does no harm. When the
        // constructor calls this, nothing has been placed yet.
        for (const std::string& path : placed_) RemoveTree(path);
        RemoveTree(kTypeLibKey);
    }

    LoadedModule module_;
    std::vector<std::string> placed_;
};

}  // namespace

std::unique_ptr<RegistrationHost> MakeRegistrationHost(const std::filesystem::path& work,
                                                       const std::string& folderName) {
    // The link between the shared suite and this platform: its tests see the interface, and the
    // host cleans up when the pointer goes.
    return std::make_unique<WindowsHost>(work, folderName);
}

}  // namespace RegistrationSuite
