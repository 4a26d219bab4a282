#pragma once
// Fixtures of the module tests: the shared library as a host loads it, and the
// registry read back through the Reg* functions.
//
// LoadedModule copies libZODezazo.so into a folder of the test's choosing and
// loads the copy on its own (RTLD_LOCAL; the library binds its calls to its
// own exports), so that each test starts on a freshly loaded module with a
// lock count of 0 and an empty class-object cache, whatever ran before it in
// the same process, and so that a test can choose the path the library is
// loaded from.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ComRuntime/Com.h"
#include "ComRuntime/Registry.h"

namespace ModuleTest {

// The library as built.
std::string BuiltModulePath();

class LoadedModule {
public:
    // Copies the built library into folder (created as needed) as
    // "libZODezazo.so" and loads the copy.
    explicit LoadedModule(const std::filesystem::path& folder);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool IsLoaded() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }
    void* Symbol(const char* name) const;

    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) const;
    HRESULT DllCanUnloadNow() const;
    HRESULT DllRegisterServer() const;
    HRESULT DllUnregisterServer() const;

    // The class object as IClassFactory (a test failure when it cannot be had).
    IClassFactory* ClassFactory() const;

    // Unloads the library and tells whether it has left the process.
    bool Unload();

private:
    std::string path_;
    void* handle_ = nullptr;
};

// One value as the registry holds it.
struct RegistryValue {
    DWORD type = REG_NONE;
    std::string data;  // bytes as stored
    bool operator==(const RegistryValue& other) const { return type == other.type && data == other.data; }
};

// A REG_SZ value as registration writes it: the text and its terminator.
RegistryValue StringValue(const std::string& text);

// Every key below HKEY_CLASSES_ROOT by its full path ("CLSID\{...}"), with its
// values by name ("" is the default value), read with RegEnumKeyExA,
// RegEnumValueA and RegQueryInfoKeyA.
using RegistryKeys = std::map<std::string, std::map<std::string, RegistryValue>>;
RegistryKeys DumpRegistry();

// Creates HKEY_CLASSES_ROOT\path and sets one string value (name "" for the
// default), as a person with a registry editor would.
void PlaceValue(const std::string& path, const std::string& name, const std::string& text);

// The default value of HKEY_CLASSES_ROOT\path as text without its
// terminator; "" when it is missing.
std::string DefaultValue(const std::string& path);

// A GUID in its braced registry form.
std::string GuidText(const GUID& guid);

}  // namespace ModuleTest
