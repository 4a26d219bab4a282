// In-process activation of the Linux build: GUID texts, ProgIDs, and
// CoCreateInstance loading the registered library and unloading it again.

#include <dlfcn.h>

#include <string>

#include "ModuleTestSupport.h"
#include "OuterObject.h"
#include "ComRuntime/Activation.h"
#include "TestSupport.h"
#include "UploadController/UploadStream.h"

namespace {

using ModuleTest::LoadedModule;

// The text has 38 characters, 36 digits and dashes within two braces; with the terminating zero it
// needs room for 39.
const std::u16string kControllerText = u"{DCB2B478-EFF6-48F6-B718-13E98876854E}";

bool IsLoaded(const std::string& path) {
    // RTLD_NOLOAD yields a handle only if the library is in the process already, and never loads
    // it. A handle found this way adds a reference, which must be closed again or the check itself
    // would keep the library loaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

TEST(ModuleGuidTextTest, StringFromGuid2WritesTheBracedUpperCaseForm) {
    OLECHAR text[39];
    // The result counts the terminating zero, 39 in all. Room for 38 is one too few and gives 0,
    // as does a null buffer.
    EXPECT_EQ(StringFromGUID2(CLSID_Controller, text, 39), 39);
    EXPECT_EQ(std::u16string(text), kControllerText);
    EXPECT_EQ(StringFromGUID2(CLSID_Controller, text, 38), 0);
    EXPECT_EQ(StringFromGUID2(CLSID_Controller, nullptr, 39), 0);
}

TEST(ModuleGuidTextTest, ClsidFromStringReadsEitherCase) {
    for (const std::u16string& text : {kControllerText, std::u16string(u"{dcb2b478-eff6-48f6-b718-13e98876854e}")}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromString(text.c_str(), &clsid), S_OK);
        EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Controller));
    }
    CLSID zero{};
    CLSID clsid = CLSID_Controller;
    // A null text is no error: the call succeeds and overwrites the old value with the zero CLSID.
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, zero));
}

TEST(ModuleGuidTextTest, MalformedTextIsNoClsid) {
    TestSupport::TempDir dir;
    // CLSIDFromString also looks names up as ProgIDs, so a private, empty registry makes sure that
    // none of these texts is registered.
    TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "registry");
    // Among the faults are a missing brace at either end, a character after the closing brace, a G
    // among the hex digits, an E in place of the first dash and a last group one digit short.
    const std::u16string cases[] = {
        u"",
        u"{DCB2B478-EFF6-48F6-B718-13E98876854E",
        u"DCB2B478-EFF6-48F6-B718-13E98876854E}",
        u"{DCB2B478-EFF6-48F6-B718-13E98876854E}x",
        u"{DCB2B478-EFF6-48F6-B718-13E98876854G}",
        u"{DCB2B478EEFF6-48F6-B718-13E98876854E}",
        u"{DCB2B478-EFF6-48F6-B718-13E98876854}",
        u"{ DCB2B478-EFF6-48F6-B718-13E9887685}",
        u"Not.Registered",
    };
    for (const std::u16string& text : cases) {
        // Starts as a real CLSID, so that the zero afterwards shows the failing call cleared it.
        CLSID clsid = CLSID_Controller;
        EXPECT_EQ(CLSIDFromString(text.c_str(), &clsid), CO_E_CLASSSTRING);
        EXPECT_TRUE(IsEqualGUID(clsid, CLSID{}));
    }
}

class ModuleActivationTest : public ::testing::Test {
protected:
    // Registers a copy of the library, then unloads it, so that only
    // activation loads it again.
    void SetUp() override {
        LoadedModule module(dir_.path() / "module");
        ASSERT_TRUE(module.IsLoaded());
        // The registration is written to the private registry and outlives the unloading; it is
        // what lets activation find the copy by its path.
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
        path_ = module.Path();
        ASSERT_TRUE(module.Unload());
    }

    TestSupport::TempDir dir_;
    // Must stay below dir_: members are built in order of declaration, and this one takes its path
    // from dir_.
    TestSupport::ScopedEnv registry_{"ZODEZAZO_REGISTRY", dir_ / "registry"};
    std::string path_;
};

TEST_F(ModuleActivationTest, ProgIdsNameTheController) {
    // The third spelling shows that ProgIDs are found regardless of case.
    for (const char16_t* progId : {u"ZODezazo.Controller.1", u"ZODezazo.Controller", u"zodezazo.controller"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Controller));
    }
    // CLSIDFromString takes a registered ProgID as well.
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromString(u"ZODezazo.Controller", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Controller));
}

TEST_F(ModuleActivationTest, UnknownProgIdsAreNoClass) {
    // The third text, read as a registry path, would lead to the key of a registered class, yet it
    // is no ProgID. The last differs from a registered name by a trailing space, which is not
    // trimmed.
    for (const char16_t* progId : {u"No.Such.Thing", u"", u"CLSID\\{DCB2B478-EFF6-48F6-B718-13E98876854E}",
                                   u"ZODezazo.Controller.1 "}) {
        CLSID clsid = CLSID_Controller;
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), CO_E_CLASSSTRING);
        EXPECT_TRUE(IsEqualGUID(clsid, CLSID{}));
    }
    EXPECT_EQ(CLSIDFromProgID(nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ModuleActivationTest, VersionIndependentProgIdFollowsCurVer) {
    // The CLSIDs differ in their last byte only, so Data4[7] tells which entry was used. The name
    // has a CLSID of its own, ending in 1, but its CurVer leads on to the one ending in 2.
    ModuleTest::PlaceValue("Vendor.Thing\\CLSID", "", "{00000000-0000-0000-0000-000000000001}");
    ModuleTest::PlaceValue("Vendor.Thing\\CurVer", "", "Vendor.Thing.2");
    ModuleTest::PlaceValue("Vendor.Thing.2\\CLSID", "", "{00000000-0000-0000-0000-000000000002}");
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Vendor.Thing", &clsid), S_OK);
    EXPECT_EQ(clsid.Data4[7], 2);

    // A CurVer that names itself ends at the ProgID's own CLSID.
    ModuleTest::PlaceValue("Loop.Thing\\CLSID", "", "{00000000-0000-0000-0000-000000000003}");
    // Following this entry without end would hang the lookup.
    ModuleTest::PlaceValue("Loop.Thing\\CurVer", "", "Loop.Thing");
    ASSERT_EQ(CLSIDFromProgID(u"Loop.Thing", &clsid), S_OK);
    EXPECT_EQ(clsid.Data4[7], 3);
}

TEST_F(ModuleActivationTest, CreateInstanceLoadsTheRegisteredLibraryUntilItMayUnload) {
    // Makes sure that SetUp left nothing loaded, so the library found below was loaded by
    // CoCreateInstance.
    ASSERT_FALSE(IsLoaded(path_));
    IUploadStream* stream = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Controller, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadStream,
                               reinterpret_cast<void**>(&stream)),
              S_OK);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(IsLoaded(path_));
    // Starts at -1 so that the 0 below must have been written by the call.
    LONG bytes = -1;
    EXPECT_EQ(stream->BytesLeftToUpload(&bytes), S_OK);
    EXPECT_EQ(bytes, 0);  // nothing initialized, nothing to send

    // A live object keeps its library.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(path_));
    // Gives up the only reference. The library stays until the next CoFreeUnusedLibraries, which
    // finds no live object and unloads it.
    stream->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path_));
}

TEST_F(ModuleActivationTest, OneLibraryServesEveryRequest) {
    IUnknown* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_Controller, CLSCTX_ALL, nullptr, IID_IUnknown, reinterpret_cast<void**>(&first)),
              S_OK);
    ASSERT_EQ(CoGetClassObject(CLSID_Controller, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    // COM requires an object to return the same pointer each time it is asked for IUnknown.
    // Comparing these pointers therefore shows that both requests reached one class object,
    // although they asked for different interfaces.
    IUnknown* identity = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, first);
    identity->Release();
    // Every reference to the class object goes back before the library is expected to unload.
    first->Release();
    second->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path_));
}

TEST_F(ModuleActivationTest, FailuresOfActivation) {
    // Three CLSIDs that differ in the last byte. The first is never registered; the other two get
    // an InprocServer32 entry below.
    const CLSID unregistered = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
    const CLSID missingLibrary = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x45}};
    const CLSID notAServer = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x46}};
    ModuleTest::PlaceValue("CLSID\\" + ModuleTest::GuidText(missingLibrary) + "\\InprocServer32", "",
                           (dir_.path() / "missing.so").string());
    // The math library can be loaded but has no DllGetClassObject, so this case gets past loading
    // and fails at the lookup of the function.
    ModuleTest::PlaceValue("CLSID\\" + ModuleTest::GuidText(notAServer) + "\\InprocServer32", "", "libm.so.6");

    struct Case {
        const char* name;
        const CLSID* clsid;
        DWORD context;
        HRESULT expected;
    };
    const Case cases[] = {
        {"not registered", &unregistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"no in-process server asked for", &CLSID_Controller, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
        {"library missing", &missingLibrary, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        {"library without DllGetClassObject", &notAServer, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An address that is not null, so that each failure can be seen to clear the result.
        void* object = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, c.context, IID_IUploadStream, &object), c.expected);
        EXPECT_EQ(object, nullptr);
    }
    // Without a place for the result the two functions answer differently: E_POINTER here,
    // E_INVALIDARG from CoGetClassObject.
    EXPECT_EQ(CoCreateInstance(CLSID_Controller, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadStream, nullptr),
              E_POINTER);
    EXPECT_EQ(CoGetClassObject(CLSID_Controller, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, nullptr),
              E_INVALIDARG);

    // The class object's own answers come through unchanged.
    TestSupport::OuterObject outer;
    void* object = nullptr;
    // A non-null outer object asks for aggregation, which the class factory refuses. The library
    // was loaded for this call, but no object came of it, so it can be unloaded below.
    EXPECT_EQ(CoCreateInstance(CLSID_Controller, &outer, CLSCTX_INPROC_SERVER, IID_IUploadStream, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(path_));
}

}  // namespace
