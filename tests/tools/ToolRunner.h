#pragma once
// Runs the built zodezazo command as its own process, the way a person or a
// script does, and takes a picture of a folder so a test can tell whether a
// command changed anything on disk.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ToolsTest {

// The built binary, from CMake.
std::string ToolPath();

struct ToolResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Environment changes for the child: a value sets the variable, nullopt-like
// "" with unset=true removes it.
struct EnvChange {
    std::string name;
    std::string value;
    bool unset = false;
};

// Runs the tool with args and waits for it. input goes to its standard input.
ToolResult RunTool(const std::vector<std::string>& args, const std::vector<EnvChange>& env = {},
                   const std::string& input = "");

// Starts the tool in the background with its output going to outFile (and
// its errors to errFile); returns its process id.
pid_t StartTool(const std::vector<std::string>& args, const std::vector<EnvChange>& env,
                const std::string& outFile, const std::string& errFile);
// Waits for a started tool at most timeoutSeconds, then kills it; its exit
// code, or -1.
int WaitTool(pid_t pid, int timeoutSeconds);

// Every file below folder (relative path -> bytes) with its permission bits.
struct FolderPicture {
    std::map<std::string, std::pair<std::string, unsigned>> files;
    bool operator==(const FolderPicture& other) const { return files == other.files; }
};
FolderPicture TakePicture(const std::filesystem::path& folder);

// The number of lines of text (a last line without its break counts).
std::size_t LineCount(const std::string& text);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port, trying for at
// most timeoutSeconds.
bool WaitForListener(int port, int timeoutSeconds);

}  // namespace ToolsTest
