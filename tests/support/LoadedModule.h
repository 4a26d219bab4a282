#pragma once
// The component's module file as a host loads it: libZODezazo.so on Linux,
// ZODezazo.dll on Windows, copied into a folder of the test's choosing and
// loaded from there on its own (on Linux with RTLD_LOCAL; the library binds
// its calls to its own exports). Each test so starts on a freshly loaded
// module with a lock count of 0 and an empty class-object cache, whatever ran
// before it in the same process, and can choose the path the module is
// loaded from.
//
// The suite that loads the module says where the built file is, by defining
// BuiltModulePath(); LoadedModule_<platform>.cpp loads and unloads it, and
// LoadedModule.cpp calls its entry points, the same on both.

#include <filesystem>
#include <string>

#include "ComRuntime/Com.h"

namespace TestSupport {

// The module as built; defined by the suite that links this helper.
std::string BuiltModulePath();

// The name the copies are given: the one a host finds the module by.
extern const char* const kModuleFileName;

// Copies the built module into folder (made as needed) as kModuleFileName and
// returns the copy's path; "" (and a test failure) when it cannot be copied.
std::string CopyModule(const std::filesystem::path& folder);

// A copy of the module, loaded for the life of the object.
class LoadedModule {
public:
#ifdef _WIN32
    using NativeHandle = HMODULE;
#else
    using NativeHandle = void*;
#endif

    explicit LoadedModule(const std::filesystem::path& folder);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool IsLoaded() const { return handle_ != nullptr; }
    NativeHandle Handle() const { return handle_; }
    const std::string& Path() const { return path_; }
    // The exported function of that name; nullptr when there is none.
    void* Symbol(const char* name) const;

    // The module's entry points; a test failure and E_UNEXPECTED when one is
    // not exported.
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) const;
    HRESULT DllCanUnloadNow() const;
    HRESULT DllRegisterServer() const;
    HRESULT DllUnregisterServer() const;

    // Controller's class object as IClassFactory (a test failure when it
    // cannot be had). Defined by the suite that uses it, with the identifiers
    // that suite compiles in.
    IClassFactory* ClassFactory() const;

    // Unloads the copy; true when it has left the process.
    bool Unload();

private:
    std::string path_;
    NativeHandle handle_ = nullptr;
};

}  // namespace TestSupport
