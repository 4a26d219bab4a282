#pragma once
// Fixtures of the module tests: the shared library as a host loads it
// (LoadedModule.h, loaded from copies), and the registry read back through
// the Reg* functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ComRuntime/Com.h"
#include "ComRuntime/Registry.h"
#include "LoadedModule.h"

namespace ModuleTest {

using TestSupport::BuiltModulePath;
using TestSupport::LoadedModule;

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
