#include "LoadedModule.h"

#include <gtest/gtest.h>

namespace TestSupport {

const char* const kModuleFileName = "ZODezazo.dll";

LoadedModule::LoadedModule(const std::filesystem::path& folder) : path_(CopyModule(folder)) {
    if (path_.empty()) return;
    handle_ = ::LoadLibraryA(path_.c_str());
    if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path_ << ": error " << ::GetLastError();
}

void* LoadedModule::Symbol(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<void*>(::GetProcAddress(handle_, name)) : nullptr;
}

bool LoadedModule::Unload() {
    if (handle_ == nullptr) return true;
    ::FreeLibrary(handle_);
    handle_ = nullptr;
    return ::GetModuleHandleA(path_.c_str()) == nullptr;
}

}  // namespace TestSupport
