/*
 * Checks registration and unregistration of the component against one expected picture of its
 * registry keys. ScriptKeys builds that picture for a module path, and the tests compare it with
 * what the host reads back through ComponentKeys. They reach the registry only through the
 * RegistrationHost made for each test, so they do not depend on how it is stored. The type
 * library's keys are checked apart from the script's, through ExpectTypeLibraryFor and
 * kTypeLibKey.
 */
#include "RegistrationSuite.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace RegistrationSuite {

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of Value. Bytes that are not plain printable ASCII come out in
// hexadecimal: StringValue("Both") prints as type 1 "Both\x00".
void PrintTo(const Value& value, std::ostream* out) {
    *out << "type " << value.type << " \"";
    // Unsigned, because a negative char shifted right by 4 would index before the digit string.
    for (unsigned char c : value.data) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            *out << static_cast<char>(c);
        else
            *out << "\\x" << "0123456789ABCDEF"[c >> 4] << "0123456789ABCDEF"[c & 15];
    }
    *out << "\"";
}

// The terminator is part of the stored data, so an empty text is one NUL byte, not empty data.
Value StringValue(const std::string& text) { return Value{1, text + '\0'}; }  // REG_SZ

// Maps each key to its values by name, where the empty name is the key's default value. Only the
// two InprocServer32 keys depend on modulePath.
Keys ScriptKeys(const std::string& modulePath) {
    return {
        {"ZODezazo.Controller.1", {{"", StringValue("Controller Class")}}},
        {"ZODezazo.Controller.1\\CLSID", {{"", StringValue(kClsid)}}},
        {"ZODezazo.Controller", {{"", StringValue("Controller Class")}}},
        {"ZODezazo.Controller\\CLSID", {{"", StringValue(kClsid)}}},
        {"ZODezazo.Controller\\CurVer", {{"", StringValue("ZODezazo.Controller.1")}}},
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
        {kInterfaceKey, {{"", StringValue("IUploadStream")}}},
        {kInterfaceKey + "\\ProxyStubClsid32", {{"", StringValue(kIid)}}},
        {kInterfaceKey + "\\NumMethods", {{"", StringValue("8")}}},
        {kAppIdKey, {{"", StringValue("ZODezazo")}, {"DllSurrogate", StringValue("")}}},
    };
}

namespace {

class ModuleRegistration : public ::testing::Test {
protected:
    TestSupport::TempDir dir_;
    // Has to follow dir_: members are initialised in order of declaration, so the directory exists
    // when the host is made, and the host is destroyed before it.
    std::unique_ptr<RegistrationHost> host_ = MakeRegistrationHost(dir_.path(), "module");
};

TEST_F(ModuleRegistration, RegisterWritesExactlyTheScriptAndTheTypeLibrary) {
    ASSERT_EQ(host_->Register(), S_OK);
    // Comparing whole maps also catches a key or value too many, not just a missing one.
    EXPECT_EQ(host_->ComponentKeys(), ScriptKeys(host_->ModulePath()));
    host_->ExpectTypeLibraryFor(host_->ModulePath());
}

TEST_F(ModuleRegistration, RegisteringAgainGivesTheSameContentAndRebuildsTheClassKey) {
    ASSERT_EQ(host_->Register(), S_OK);
    // Left over from an older version, or placed by hand.
    host_->Place(kClassKey, "Stale", "by hand");
    // Writing over the old keys would correct only the ProgID default below. The two Stale values
    // and the LocalServer32 key disappear only if the class key is removed before it is written.
    host_->Place(kClassKey + "\\InprocServer32", "Stale", "by hand");
    host_->Place(kClassKey + "\\LocalServer32", "", "an older server");
    host_->Place(kClassKey + "\\ProgID", "", "Other.Thing.7");

    ASSERT_EQ(host_->Register(), S_OK);
    EXPECT_EQ(host_->ComponentKeys(), ScriptKeys(host_->ModulePath()));
    host_->ExpectTypeLibraryFor(host_->ModulePath());
}

TEST_F(ModuleRegistration, UnregisterRemovesAllButTheClassRoot) {
    ASSERT_EQ(host_->Register(), S_OK);
    ASSERT_EQ(host_->Unregister(), S_OK);
    // Relies on ComponentKeys leaving out the bare roots, which are checked separately below.
    EXPECT_TRUE(host_->ComponentKeys().empty());
    // The system's roots are never removed.
    for (const char* root : {"CLSID", "Interface", "AppID"}) EXPECT_TRUE(host_->KeyExists(root)) << root;
    EXPECT_FALSE(host_->KeyExists(kTypeLibKey));
}

TEST_F(ModuleRegistration, UnregisterLeavesKeysThatHoldForeignSubkeys) {
    const std::string otherClass = "CLSID\\{00000000-1111-2222-3333-444444444444}";
    host_->Place(otherClass + "\\InprocServer32", "", "another library");
    ASSERT_EQ(host_->Register(), S_OK);
    // Foreign keeps InprocServer32 and, through it, the class key; Extra keeps
    // ZODezazo.Controller. Their other subkeys, such as ProgID and CurVer, still go, as do the
    // values AppID and ThreadingModel.
    host_->Place(kClassKey + "\\InprocServer32\\Foreign", "", "kept");
    host_->Place("ZODezazo.Controller\\Extra", "", "kept");

    ASSERT_EQ(host_->Unregister(), S_OK);
    const Keys expected = {
        // Named values go; a key that stays keeps its default value.
        {kClassKey, {{"", StringValue("Controller Class")}}},
        {kClassKey + "\\InprocServer32", {{"", StringValue(host_->ModulePath())}}},
        {kClassKey + "\\InprocServer32\\Foreign", {{"", StringValue("kept")}}},
        {"ZODezazo.Controller", {{"", StringValue("Controller Class")}}},
        {"ZODezazo.Controller\\Extra", {{"", StringValue("kept")}}},
    };
    EXPECT_EQ(host_->ComponentKeys(), expected);
    EXPECT_TRUE(host_->KeyExists(otherClass + "\\InprocServer32"));
    EXPECT_FALSE(host_->KeyExists(kTypeLibKey));
}

TEST_F(ModuleRegistration, UnregisterWithNothingRegisteredPassesTheScript) {
    const std::string otherClass = "CLSID\\{00000000-1111-2222-3333-444444444444}";
    // A neighbour under CLSID, to show that unregistering without a class key of its own takes
    // neither another class nor the root.
    host_->Place(otherClass, "", "Other Class");
    // The script passes; the result is the type library's, which is not there.
    EXPECT_EQ(host_->Unregister(), host_->UnregisteredTypeLibraryResult());
    EXPECT_TRUE(host_->ComponentKeys().empty());
    EXPECT_TRUE(host_->KeyExists(otherClass));
    EXPECT_TRUE(host_->KeyExists("CLSID"));
}

TEST_F(ModuleRegistration, PathWithASingleQuoteIsWrittenUnchanged) {
    // Destroys the fixture's host first; assignment alone would build the new one while the old
    // was still alive.
    host_.reset();
    host_ = MakeRegistrationHost(dir_.path(), "it's the 'module' folder");
    const std::string path = host_->ModulePath();
    // Without a quote in the path the rest would pass and prove nothing.
    ASSERT_NE(path.find('\''), std::string::npos);
    ASSERT_EQ(host_->Register(), S_OK);
    const Keys written = host_->ComponentKeys();
    EXPECT_EQ(written, ScriptKeys(path));
    // Asserted because at() below throws when the key is absent.
    ASSERT_EQ(written.count(kClassKey + "\\InprocServer32"), 1u);
    EXPECT_EQ(written.at(kClassKey + "\\InprocServer32").at(""), StringValue(path));
    host_->ExpectTypeLibraryFor(path);
    // Removal has to cope with the quoted path as well, not only the writing.
    EXPECT_EQ(host_->Unregister(), S_OK);
    EXPECT_TRUE(host_->ComponentKeys().empty());
}

}  // namespace
}  // namespace RegistrationSuite
