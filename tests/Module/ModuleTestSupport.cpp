#include "ModuleTestSupport.h"

#include "ComRuntime/GuidText.h"
#include "UploadController/UploadStream.h"

namespace ModuleTest {

namespace {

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

namespace TestSupport {

std::string BuiltModulePath() { return ZODEZAZO_MODULE_PATH; }

// Controller's identifier as the Linux host header declares it.
IClassFactory* LoadedModule::ClassFactory() const {
    IClassFactory* factory = nullptr;
    HRESULT hr = DllGetClassObject(CLSID_Controller, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    EXPECT_EQ(hr, S_OK);
    return factory;
}

}  // namespace TestSupport
