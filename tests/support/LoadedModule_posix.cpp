#include "LoadedModule.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace TestSupport {

const char* const kModuleFileName = "libZODezazo.so";

LoadedModule::LoadedModule(const std::filesystem::path& folder) {
    const std::string copy = CopyModule(folder);
    if (copy.empty()) return;
    path_ = copy;
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path_ << ": " << ::dlerror();
}

void* LoadedModule::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

bool LoadedModule::Unload() {
    if (handle_ == nullptr) return true;
    ::dlclose(handle_);
    handle_ = nullptr;
    void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    ::dlclose(still);
    return false;
}

}  // namespace TestSupport
