// ScopedEnv and DebugCapture on Linux: the process environment through
// setenv, and the debugger output of the platform layer, which goes to the
// file that ZODEZAZO_DEBUG_OUTPUT names.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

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

namespace {

// A socket bound at path; it stays in the folder after its descriptor closes.
void MakeSocketAt(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket");
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind a socket at " + text);
}

}  // namespace

const std::vector<NotARegularFile>& NotRegularFiles() {
    static const std::vector<NotARegularFile> kinds = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a socket", MakeSocketAt},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }},
        {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    return kinds;
}

bool ReturnsWithoutWaitingOnFifo(const std::string& path, const std::function<void()>& call) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        call();
        returned = true;
    });
    // A guard against a hang, not a measure of speed: ten seconds is far more
    // than any read of a small file takes.
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool byItself = returned;
    // Release a reader that waits in open (a writer arrives) or in read (the
    // writer leaves: end of file); retried until it has let go.
    while (!returned) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    return byItself;
}

}  // namespace TestSupport
