/*
 * Loads a copy of the built library with dlopen and calls its exports by name, and reads and
 * writes the registry for the module tests. Every Dll* call looks up its symbol afresh; when the
 * library is not loaded or lacks the export, the call records a test failure and returns
 * E_UNEXPECTED rather than jumping to a null address. The registry helpers call the Reg* functions
 * directly and need no LoadedModule.
 */
#include "ModuleTestSupport.h"

#include <dlfcn.h>

#include <functional>

#include "ComRuntime/GuidText.h"
#include "UploadController/UploadStream.h"

namespace ModuleTest {

namespace fs = std::filesystem;

namespace {

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using PlainFunction = HRESULT (*)();

HRESULT CallPlain(const LoadedModule& module, const char* name) {
    auto function = reinterpret_cast<PlainFunction>(module.Symbol(name));
    if (function == nullptr) {
        ADD_FAILURE() << name << " is not exported";
        return E_UNEXPECTED;
    }
    return function();
}

// Collects one key and then calls itself for each subkey. It returns void because the ASSERT
// macros need that, and they leave only the current level: after a failure further down, the
// caller still closes the child key.
void DumpKey(HKEY key, const std::string& path, RegistryKeys& keys) {
    DWORD subkeys = 0, values = 0, longestKey = 0, longestName = 0, longestData = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longestKey, nullptr, &values,
                               &longestName, &longestData, nullptr, nullptr),
              ERROR_SUCCESS)
        << path;
    // Makes the entry even for a key without values, so that empty keys appear in the dump.
    auto& content = keys[path];
    for (DWORD i = 0; i < values; ++i) {
        // The reported longest name excludes the terminator, but the enumeration needs room for
        // it: a longest name of 4 takes a buffer of 5, and nameLength comes back as 4. Both
        // lengths are set anew for each value, since the call overwrites them.
        std::string name(longestName + 1, '\0');
        std::string data(longestData, '\0');
        DWORD nameLength = longestName + 1;
        DWORD size = longestData;
        DWORD type = 0;
        ASSERT_EQ(RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type,
                                reinterpret_cast<BYTE*>(data.data()), &size),
                  ERROR_SUCCESS)
            << path;
        name.resize(nameLength);
        // Cuts the buffer to the bytes really stored; a short value would otherwise carry padding
        // and differ from the expected one.
        data.resize(size);
        content[name] = RegistryValue{type, data};
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        std::string name(longestKey + 1, '\0');
        DWORD nameLength = longestKey + 1;
        ASSERT_EQ(RegEnumKeyExA(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS)
            << path;
        name.resize(nameLength);
        HKEY child = nullptr;
        ASSERT_EQ(RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &child), ERROR_SUCCESS) << path << "\\" << name;
        DumpKey(child, path.empty() ? name : path + "\\" + name, keys);
        RegCloseKey(child);
    }
}

}  // namespace

std::string BuiltModulePath() { return ZODEZAZO_MODULE_PATH; }

LoadedModule::LoadedModule(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::path target = folder / "libZODezazo.so";
    // Sets ec anew, so a folder that could not be made is reported here as a failed copy. path_
    // and handle_ then stay empty.
    fs::copy_file(BuiltModulePath(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy the library to " << target << ": " << ec.message();
        return;
    }
    path_ = target.string();
    // RTLD_NOW resolves all functions at once, so an unresolved one fails the load rather than a
    // later call.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path_ << ": " << ::dlerror();
}

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* LoadedModule::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

HRESULT LoadedModule::DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) const {
    auto function = reinterpret_cast<GetClassObjectFunction>(Symbol("DllGetClassObject"));
    if (function == nullptr) {
        ADD_FAILURE() << "DllGetClassObject is not exported";
        return E_UNEXPECTED;
    }
    return function(clsid, iid, object);
}

HRESULT LoadedModule::DllCanUnloadNow() const { return CallPlain(*this, "DllCanUnloadNow"); }
HRESULT LoadedModule::DllRegisterServer() const { return CallPlain(*this, "DllRegisterServer"); }
HRESULT LoadedModule::DllUnregisterServer() const { return CallPlain(*this, "DllUnregisterServer"); }

// The caller owns the returned reference and must release it before the library is unloaded. It is
// null when the call failed.
IClassFactory* LoadedModule::ClassFactory() const {
    IClassFactory* factory = nullptr;
    HRESULT hr = DllGetClassObject(CLSID_Controller, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    EXPECT_EQ(hr, S_OK);
    return factory;
}

bool LoadedModule::Unload() {
    if (handle_ == nullptr) return true;
    ::dlclose(handle_);
    handle_ = nullptr;
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is still in the process.
    // That handle counts as a new reference and is closed again below.
    void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    ::dlclose(still);
    return false;
}

// The terminator is part of the data: "0" is stored as two bytes.
RegistryValue StringValue(const std::string& text) { return RegistryValue{REG_SZ, text + '\0'}; }

RegistryKeys DumpRegistry() {
    RegistryKeys keys;
    DumpKey(HKEY_CLASSES_ROOT, std::string(), keys);
    // The root itself holds nothing here; only the keys below it count.
    if (keys[""].empty()) keys.erase("");
    return keys;
}

void PlaceValue(const std::string& path, const std::string& name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::string DefaultValue(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
    // A value longer than this buffer makes the query fail, and the result is then "" as for a
    // missing one.
    char buffer[4096];
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return std::string();
    std::string text(buffer, size);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string GuidText(const GUID& g) { return ComRuntime::GuidText(g); }

}  // namespace ModuleTest
