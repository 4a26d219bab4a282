/*
 * Starts the tool with posix_spawn, its three standard streams tied to files rather than pipes, so
 * a child with much output cannot stall on a full pipe. RunTool goes the whole way: input into a
 * file, Spawn, WaitTool, then both output files read back. StartTool stops after Spawn, so its
 * caller has to pass the id to WaitTool later, which also reaps the child. The folder picture and
 * the loopback port helpers stand apart from this path and share no state with it.
 */
#include "ToolRunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/NamedMutex_posix.h"
#include "TestSupport.h"

extern char** environ;

namespace ToolsTest {

namespace fs = std::filesystem;

std::string ToolPath() { return ZODEZAZO_TOOL_PATH; }

namespace {

// Starts from this process's own variables and applies the changes in order, leaving the real
// environment untouched. Going through a map means a changed variable replaces the inherited one
// instead of appearing twice in the child's list.
std::vector<std::string> ChildEnvironment(const std::vector<EnvChange>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Only the first '=' separates name and value: "A=b=c" becomes the name "A" with the value
        // "b=c".
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const EnvChange& change : changes) {
        if (change.unset) {
            variables.erase(change.name);
        } else {
            variables[change.name] = change.value;
        }
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : variables) list.push_back(name + "=" + value);
    return list;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<EnvChange>& env, const std::string& inFile,
            const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argvStrings{ToolPath()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers reach into argvStrings, so that vector must be complete before this loop and
    // stay alive until posix_spawn returns. The same holds for envStrings below.
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ChildEnvironment(env);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid unspecified on failure, hence the
    // reset to -1. It takes argv[0] as a path and does not search PATH.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, const std::vector<EnvChange>& env,
                   const std::string& input) {
    TestSupport::TempDir io;
    const std::string in = io / "in";
    const std::string out = io / "out";
    const std::string err = io / "err";
    TestSupport::WriteFileText(in, input);
    ToolResult result;
    const pid_t pid = Spawn(args, env, in, out, err);
    // Without a child the result keeps its defaults: exit code -1 and two empty texts.
    if (pid <= 0) return result;
    result.exitCode = WaitTool(pid, 120);
    result.out = TestSupport::ReadFileText(out);
    result.err = TestSupport::ReadFileText(err);
    return result;
}

pid_t StartTool(const std::vector<std::string>& args, const std::vector<EnvChange>& env, const std::string& outFile,
                const std::string& errFile) {
    return Spawn(args, env, "/dev/null", outFile, errFile);
}

int WaitTool(pid_t pid, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (true) {
        // With WNOHANG the call returns 0 while the child still runs, its id once it has ended,
        // and a negative value when there is no such child to wait for.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return ExitCodeOf(status);
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it collects the status so
            // that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Drops ".lock" and asks the mutex code which lock path belongs to the rest. Only an exact match
// counts, so an unrelated file that merely ends in ".lock" stays in the picture.
bool IsNamedMutexLockFile(const fs::path& path) {
    const std::string text = path.string();
    const std::string suffix = ".lock";
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return Platform::NamedMutexFilePath(text.substr(0, text.size() - suffix.size()).c_str()) == text;
}

}  // namespace

FolderPicture TakePicture(const fs::path& folder) {
    FolderPicture picture;
    std::error_code error;
    // A missing folder gives the same empty picture as an existing folder with nothing in it.
    if (!fs::exists(folder, error)) return picture;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
        const std::string relative = fs::relative(entry.path(), folder, error).string();
        // The named mutex's lock file beside a log is the lock's, not the
        // files': it is made at the first lock and stays.
        if (IsNamedMutexLockFile(entry.path())) continue;
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // The mask drops the file type and keeps the permission bits together with setuid, setgid
        // and sticky.
        const unsigned mode = static_cast<unsigned>(info.st_mode & 07777);
        if (entry.is_regular_file(error)) {
            picture.files[relative] = {TestSupport::ReadFileText(entry.path()), mode};
        } else {
            // The trailing slash marks entries that are not regular files, so a newly made empty
            // folder changes the picture too.
            picture.files[relative + "/"] = {"", mode};
        }
    }
    return picture;
}

std::size_t LineCount(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    // "a\nb" has one break and counts as 2, "a\n" counts as 1, and an empty text as 0.
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then writes its choice back into
    // address. If a step fails, the function returns 0.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool WaitForListener(int port, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try takes a new socket, because the state of a socket after a failed connect is not
        // specified. A successful try is closed at once, so the listener sees one connection that
        // carries no data.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace ToolsTest
