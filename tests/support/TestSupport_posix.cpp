// ScopedEnv and DebugCapture on Linux: the process environment through
// setenv, and the debugger output of the platform layer, which goes to the
// file that ZODEZAZO_DEBUG_OUTPUT names.

#include <cstdlib>

#include "TestSupport.h"

namespace TestSupport {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        oldValue_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (hadValue_)
        ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

class DebugCapture::Impl {
public:
    Impl() : file_(dir_ / "debug-output.txt"), env_("ZODEZAZO_DEBUG_OUTPUT", file_) {}

    TempDir dir_;
    std::string file_;
    ScopedEnv env_;
};

DebugCapture::DebugCapture() : impl_(std::make_unique<Impl>()) {}

DebugCapture::~DebugCapture() = default;

std::string DebugCapture::Text() const { return ReadFileText(impl_->file_); }

void DebugCapture::Clear() {
    std::error_code ec;
    fs::remove(impl_->file_, ec);
}

}  // namespace TestSupport
