// What the reliability tests do the POSIX way: child processes with fork
// and execve (environment, umask, user, pipes), the receipt file through a
// descriptor opened for appending, and the host's Controller from the
// component linked into the program.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "ReliabilitySupport.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"

extern char** environ;

namespace Reliability {

IUploadStream* CreateController(const CycleOptions& /*options*/) {
    IUploadStream* object = nullptr;
    if (Tracking::CComObjectStandalone<Tracking::CController>::CreateInstance(
            IID_IUploadStream, reinterpret_cast<void**>(&object)) != S_OK)
        return nullptr;
    return object;
}

AppendFile::AppendFile(const std::string& path)
    : handle_(path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}

AppendFile::~AppendFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// One write per line: a kill leaves it whole or cut, never interleaved.
void AppendFile::Append(const std::string& line) {
    if (handle_ < 0) return;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(static_cast<int>(handle_), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// ---------------------------------------------------------------------------

struct Child::Process {
    pid_t pid = -1;
    int stdinFd = -1;
    int outputFd = -1;
    std::string buffered;
    bool reaped = false;
};

Child::Child() : process_(std::make_unique<Process>()) {}

Child::~Child() {
    if (process_->pid > 0 && !process_->reaped) {
        ::kill(process_->pid, SIGKILL);
        int status = 0;
        ::waitpid(process_->pid, &status, 0);
    }
    if (process_->stdinFd >= 0) ::close(process_->stdinFd);
    if (process_->outputFd >= 0) ::close(process_->outputFd);
}

pid_t Child::Pid() const { return process_->pid; }

bool Child::Start(const ChildOptions& options) {
    if (options.args.empty()) return false;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) != options.unsetEnv.end();
        for (const auto& [key, value] : options.env) replaced = replaced || key == name;
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [key, value] : options.env) environment.push_back(key + "=" + value);

    std::vector<char*> argv;
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return false;
    if (options.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return false;

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (options.pipeStdin) ::dup2(in[0], 0);
        if (options.captureOutput) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
        }
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        if (options.uid >= 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.uid)) != 0 ||
                ::setuid(static_cast<uid_t>(options.uid)) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    process_->pid = pid;
    process_->reaped = false;
    if (options.pipeStdin) {
        ::close(in[0]);
        process_->stdinFd = in[1];
    }
    if (options.captureOutput) {
        ::close(out[1]);
        process_->outputFd = out[0];
    }
    return true;
}

void Child::Kill(int signal) {
    if (process_->pid > 0 && !process_->reaped) ::kill(process_->pid, signal);
}

bool Child::Running() {
    if (process_->pid <= 0 || process_->reaped) return false;
    int status = 0;
    return ::waitpid(process_->pid, &status, WNOHANG) == 0 ? true : (process_->reaped = true, false);
}

bool Child::Wait(int timeoutMs, int& status) {
    status = 0;
    if (process_->pid <= 0 || process_->reaped) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t done = ::waitpid(process_->pid, &status, WNOHANG);
        if (done == process_->pid) {
            process_->reaped = true;
            return true;
        }
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(process_->pid, SIGKILL);
            ::waitpid(process_->pid, &status, 0);
            process_->reaped = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool Child::ReadLine(int timeoutMs, std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeLine(process_->buffered, line)) return true;
        if (process_->outputFd < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd poller{process_->outputFd, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(process_->outputFd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        process_->buffered.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Child::ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (process_->outputFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd poller{process_->outputFd, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(process_->outputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        process_->buffered.append(buffer, static_cast<std::size_t>(n));
    }
    std::string all;
    all.swap(process_->buffered);
    return all;
}

void Child::CloseStdin() {
    if (process_->stdinFd >= 0) ::close(process_->stdinFd);
    process_->stdinFd = -1;
}

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace Reliability
