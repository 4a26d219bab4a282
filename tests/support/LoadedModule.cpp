#include "LoadedModule.h"

#include <gtest/gtest.h>

#include <system_error>

namespace TestSupport {

namespace fs = std::filesystem;

namespace {

// The entry points are STDAPI: __stdcall on x86 Windows, the plain C calling
// convention everywhere else, which is what STDMETHODCALLTYPE names too.
using GetClassObjectFunction = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
using PlainFunction = HRESULT(STDMETHODCALLTYPE*)();

template <typename Function>
Function Entry(const LoadedModule& module, const char* name) {
    void* entry = module.Symbol(name);
    if (entry == nullptr) ADD_FAILURE() << name << " is not exported";
    return reinterpret_cast<Function>(entry);
}

HRESULT CallPlain(const LoadedModule& module, const char* name) {
    auto entry = Entry<PlainFunction>(module, name);
    return entry != nullptr ? entry() : E_UNEXPECTED;
}

}  // namespace

std::string CopyModule(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path target = folder / kModuleFileName;
    fs::copy_file(BuiltModulePath(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy " << BuiltModulePath() << " to " << target.string() << ": " << ec.message();
        return std::string();
    }
    return target.string();
}

LoadedModule::~LoadedModule() { Unload(); }

HRESULT LoadedModule::DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) const {
    auto entry = Entry<GetClassObjectFunction>(*this, "DllGetClassObject");
    return entry != nullptr ? entry(clsid, iid, object) : E_UNEXPECTED;
}

HRESULT LoadedModule::DllCanUnloadNow() const { return CallPlain(*this, "DllCanUnloadNow"); }
HRESULT LoadedModule::DllRegisterServer() const { return CallPlain(*this, "DllRegisterServer"); }
HRESULT LoadedModule::DllUnregisterServer() const { return CallPlain(*this, "DllUnregisterServer"); }

}  // namespace TestSupport
