#pragma once
// Helpers of the tests of ZODezazo.dll on Windows: the DLL as built, loaded
// from a copy, run through regsvr32; the registry read back; and a reader of
// the registration script in the registrar's grammar, so that the tests can
// hold the DLL's "REGISTRY" 101 resource against the registration table and
// against what registration wrote.

#include <windows.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "LoadedModule.h"

namespace WindowsTest {

// The Windows form of a path the build named: Unix paths (what CMake knows
// under Wine) go through Wine's own converter; anything else is returned as
// it is.
std::string WindowsPathOf(const std::string& path);

// ZODezazo.dll as built, its copies and a copy loaded (LoadedModule.h).
using TestSupport::BuiltModulePath;
using TestSupport::CopyModule;
using TestSupport::LoadedModule;

// Runs "regsvr32 OPTION... MODULE" and returns its exit code (-1 when it
// could not be started or did not end within a minute).
int RunRegsvr32(const std::vector<std::string>& options, const std::string& module);

// One value as the registry holds it.
struct RegistryValue {
    DWORD type = REG_NONE;
    std::string data;  // the bytes as stored
    bool operator==(const RegistryValue& other) const { return type == other.type && data == other.data; }
};

// For test reports: the type and the bytes as C text.
void PrintTo(const RegistryValue& value, std::ostream* out);

// A REG_SZ value as registration writes it: the text and its terminator.
RegistryValue StringValue(const std::string& text);

// HKEY_CLASSES_ROOT\path and every key below it, by full path, with their
// values by name ("" is the default value). Empty when the key is not there.
using RegistryKeys = std::map<std::string, std::map<std::string, RegistryValue>>;
RegistryKeys DumpKeys(const std::string& path);

bool KeyExists(const std::string& path);

// Removes HKEY_CLASSES_ROOT\path with everything below it, if it is there.
void RemoveTree(const std::string& path);

// Creates HKEY_CLASSES_ROOT\path and sets one string value on it (name ""
// for the default), as somebody with a registry editor would.
void PlaceValue(const std::string& path, const std::string& name, const std::string& text);

// The "REGISTRY" 101 resource of the module file, in US English, as bytes.
std::string LoadRegistrationScript(const std::string& module);

// One key of a registration script, in the order of the script.
struct ScriptKey {
    std::string path;    // below HKEY_CLASSES_ROOT, components joined by "\"
    std::string marker;  // "", "NoRemove", "ForceRemove" or "Delete"
    bool hasDefault = false;
    std::string defaultValue;
    std::vector<std::pair<std::string, std::string>> values;  // named string values
    bool operator==(const ScriptKey& other) const {
        return path == other.path && marker == other.marker && hasDefault == other.hasDefault &&
               defaultValue == other.defaultValue && values == other.values;
    }
};

// For test reports: the key as a script would state it.
void PrintTo(const ScriptKey& key, std::ostream* out);

// Replaces %name% as the registrar does before it reads a script: "Module"
// and "Module_Raw" by modulePath with each single quote doubled, "APPID" by
// nothing, "%%" by "%", names without regard to case. False, with error set,
// for an unknown name.
bool ExpandScript(const std::string& text, const std::string& modulePath, std::string& out, std::string& error);

// Reads a script of one "HKCR" block: keys with an optional marker
// ("NoRemove", "ForceRemove", "Delete"), an optional "= s 'text'" default
// value and an optional block of subkeys and "val name = s 'text'" values.
// Tokens are separated by white space; quoted strings keep theirs and write
// a single quote twice. False, with error set, when the text is not of that
// form.
bool ParseRegistrationScript(const std::string& text, std::vector<ScriptKey>& keys, std::string& error);

// What a script writes into the registry: every key that is not marked
// "NoRemove", with its default and named values as REG_SZ, by full path.
RegistryKeys ScriptContent(const std::vector<ScriptKey>& keys);

// The keys whose subtrees hold what a script writes: each key not marked
// "NoRemove" whose parent is the root or a "NoRemove" key.
std::vector<std::string> ScriptRoots(const std::vector<ScriptKey>& keys);

// DumpKeys over each of roots, merged.
RegistryKeys DumpScriptRoots(const std::vector<std::string>& roots);

}  // namespace WindowsTest
