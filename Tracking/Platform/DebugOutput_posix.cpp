#include "Platform/DebugOutput.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "Platform/UniqueFd.h"

namespace Platform {

namespace {

constexpr char kTargetVariable[] = "ZODEZAZO_DEBUG_OUTPUT";

// One write of the whole message, so that messages of several processes
// appending to the same file never interleave; the rest only after a short
// write, which a regular file gives only when the disk is full.
void WriteMessage(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the
// host process; the debugger output must never do that. The signal is held
// back for this thread during the write and, if the write raised it, taken
// away again, unless it was pending already.
void WriteWithoutSigpipe(int fd, const char* data, std::size_t length) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return;

    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    WriteMessage(fd, data, length);

    if (!wasPending) {
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec noWait{0, 0};
            while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool DebugOutputWanted() {
    const char* target = std::getenv(kTargetVariable);
    return target != nullptr && *target != '\0';
}

void DebugOutput(const char* message) {
    if (!message || !*message) return;
    const char* target = std::getenv(kTargetVariable);
    if (!target || !*target) return;
    const std::size_t length = std::strlen(message);
    if (std::strcmp(target, "-") == 0) {
        WriteWithoutSigpipe(STDERR_FILENO, message, length);
        return;
    }
    UniqueFd fd(::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd) return;
    WriteWithoutSigpipe(fd.get(), message, length);
}

}  // namespace Platform
