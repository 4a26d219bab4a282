// The debugger output on Linux: ZODEZAZO_DEBUG_OUTPUT, one append per message.

#include "Platform/DebugOutput.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ScopedEnv;

constexpr char kVariable[] = "ZODEZAZO_DEBUG_OUTPUT";

// Removes the variable for the life of the object.
class ScopedUnset {
public:
    // The old value is copied before unsetenv, because the pointer from getenv refers to the
    // environment itself and may not outlive the change.
    explicit ScopedUnset(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) {
            had_ = true;
            old_ = value;
        }
        ::unsetenv(name);
    }
    ~ScopedUnset() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    }

private:
    std::string name_;
    // Kept apart from old_ because a variable that is set but empty is not the same as one that is
    // unset; the destructor puts a value back only in the first case.
    bool had_ = false;
    std::string old_;
};

// Sends this process's standard error to a file for the life of the object.
class StderrCapture {
public:
    // The real standard error is kept as a duplicate while descriptor 2 is pointed at the file.
    // This works below the C and C++ streams, so direct writes to the descriptor are caught too.
    StderrCapture() : file_(dir_ / "stderr.txt") {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { Restore(); }
    // Ends the capture before reading, so whatever is written after the first call goes to the
    // real standard error again.
    std::string Text() {
        Restore();
        return TestSupport::ReadFileText(file_);
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Marks the work as done. Text and the destructor both come through here, and a second
            // pass would use a descriptor that is already closed.
            saved_ = -1;
        }
    }
    // Declared before file_, whose path is built from it in the constructor.
    TestSupport::TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

TEST(PlatformDebugOutput, AppendsEachMessageWithItsBytesUnchanged) {
    TestSupport::DebugCapture capture;
    // The samples cover what a text layer could change: line ends of both kinds, bytes that are no
    // valid UTF-8, a control character, and a length of 10000 that would show a fixed buffer.
    const std::vector<std::string> messages = {
        "EK: Unable to obtain mutex after 2 seconds of waiting!\n",
        "trace line\n\r\n",
        "\xFF\xFE\x01 tab\t end",
        std::string(10000, 'L'),
    };
    std::string expected;
    for (const std::string& message : messages) {
        Platform::DebugOutput(message.c_str());
        expected += message;
    }
    EXPECT_EQ(expected, capture.Text());
}

TEST(PlatformDebugOutput, SilentWhenTheVariableIsUnsetOrEmpty) {
    TestSupport::TempDir dir;
    const std::string file = dir / "out.txt";
    // Around all three blocks, to show that without a target the message is dropped and does not
    // fall back to standard error.
    StderrCapture standardError;
    {
        ScopedEnv target(kVariable, file);
        EXPECT_TRUE(Platform::DebugOutputWanted());
        Platform::DebugOutput("one\n");
    }
    {
        ScopedUnset unset(kVariable);
        EXPECT_FALSE(Platform::DebugOutputWanted());
        Platform::DebugOutput("two\n");
    }
    {
        ScopedEnv empty(kVariable, "");
        EXPECT_FALSE(Platform::DebugOutputWanted());
        Platform::DebugOutput("three\n");
    }
    EXPECT_EQ("one\n", TestSupport::ReadFileText(file));
    EXPECT_EQ("", standardError.Text());
}

// The target is switched from first to second and back. "ac" in the first file shows two things:
// the variable is not remembered between calls, and a file opened again is appended to, not
// emptied.
TEST(PlatformDebugOutput, ReadsTheVariableAtEveryCall) {
    TestSupport::TempDir dir;
    const std::string first = dir / "first.txt";
    const std::string second = dir / "second.txt";
    {
        ScopedEnv target(kVariable, first);
        Platform::DebugOutput("a");
        ::setenv(kVariable, second.c_str(), 1);
        Platform::DebugOutput("b");
        ::setenv(kVariable, first.c_str(), 1);
        Platform::DebugOutput("c");
    }
    EXPECT_EQ("ac", TestSupport::ReadFileText(first));
    EXPECT_EQ("b", TestSupport::ReadFileText(second));
}

TEST(PlatformDebugOutput, DashMeansStandardError) {
    ScopedEnv target(kVariable, "-");
    StderrCapture standardError;
    Platform::DebugOutput("to stderr\r\n");
    // A null pointer and an empty text are both accepted and add nothing to the captured output.
    Platform::DebugOutput(nullptr);
    Platform::DebugOutput("");
    EXPECT_EQ("to stderr\r\n", standardError.Text());
}

TEST(PlatformDebugOutput, FailuresAreSilent) {
    TestSupport::TempDir dir;
    {
        ScopedEnv target(kVariable, dir.path().string());  // a folder
        Platform::DebugOutput("x");
    }
    {
        ScopedEnv target(kVariable, dir / "missing/folder/out.txt");
        Platform::DebugOutput("x");
    }
    // A missing parent folder is not created, and the failed call leaves nothing else behind.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Writers in several processes append to one file: every message arrives
// whole, because each is one write.
TEST(PlatformDebugOutput, MessagesOfConcurrentWritersNeverInterleave) {
    TestSupport::DebugCapture capture;
    constexpr int kWriters = 4;
    constexpr int kMessages = 50;
    constexpr std::size_t kLength = 4000;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        // The child leaves through _exit, so it runs neither the remaining tests nor the
        // destructor of capture, which belongs to the parent.
        if (pid == 0) {
            for (int m = 0; m < kMessages; ++m) {
                // One letter fills a whole message, and the next message of the same writer has
                // another. Writer 1 begins at 50 % 26 = 24, the letter Y. With the line end each
                // message is exactly 4000 bytes.
                std::string message(kLength - 1, static_cast<char>('A' + (w * kMessages + m) % 26));
                message += '\n';
                Platform::DebugOutput(message.c_str());
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = capture.Text();
    // 4 * 50 * 4000 = 800000 bytes: nothing was lost or overwritten. It also lets the loop below
    // cut the text into blocks of equal length.
    ASSERT_EQ(kWriters * kMessages * kLength, text.size());
    for (std::size_t start = 0; start < text.size(); start += kLength) {
        const std::string message = text.substr(start, kLength);
        // A block must repeat its first letter up to the line end. A message split by another
        // would bring in a foreign letter or shift the line end.
        EXPECT_EQ(std::string(kLength - 1, message[0]) + "\n", message) << "message at " << start << " is mixed";
    }
}

// Standard error is a pipe whose reader is gone: the write fails, and the
// process lives on without a SIGPIPE left pending or blocked.
TEST(PlatformDebugOutput, GoneReaderDoesNotEndTheProcess) {
    // Run in a child, because the default action of SIGPIPE would end the whole test program. The
    // exit codes 10, 11 and 12 tell the parent which step failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(10);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        ::setenv(kVariable, "-", 1);
        Platform::DebugOutput("nobody reads this\n");
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // A write that merely blocked the signal would leave it pending here, to strike as soon as
        // it was unblocked.
        if (sigismember(&pending, SIGPIPE)) ::_exit(11);
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        // With a null new set the call changes nothing and just reads the mask, which must be as
        // open for SIGPIPE as before.
        if (sigismember(&mask, SIGPIPE)) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
