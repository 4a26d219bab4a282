#pragma once
// Helpers shared by all tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / relative, as a string.
    std::string operator/(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);
// Writes the file whole, creating its parent folders.
void WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

// Captures this process's debugger output for the life of the object; Text()
// is everything written since construction (or the last Clear()), byte for
// byte. Linux: the output goes to a temporary file (ZODEZAZO_DEBUG_OUTPUT).
// Windows: each OutputDebugStringA call of any thread is taken as the system
// raises it for a debugger, before a monitor such as DebugView sees it.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::string Text() const;
    void Clear();

private:
    // What each system needs to capture (TestSupport_posix.cpp, _win.cpp).
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Linux only. Makes a FIFO at path (no writer ever opens it) and runs call,
// which is to read the file at path, on a thread of its own. A reader that
// opens or reads the FIFO would wait for good; when call has not returned
// after some seconds, the helper opens the FIFO for writing and closes it
// again, which ends such a wait, so the test goes on either way. True when
// call returned by itself, that is, never waited on the FIFO.
bool ReturnsWithoutWaitingOnFifo(const std::string& path, const std::function<void()>& call);

// Linux only. Things that can stand at a file's name but are no regular
// file, each made at the given path: a folder, a socket, links to devices.
// A FIFO is not among them: a reader that waited on it would hang the test,
// so it goes through ReturnsWithoutWaitingOnFifo.
struct NotARegularFile {
    const char* name;
    void (*make)(const std::filesystem::path& at);
};
const std::vector<NotARegularFile>& NotRegularFiles();

// Counts the non-overlapping occurrences of needle in haystack.
std::size_t CountOccurrences(const std::string& haystack, const std::string& needle);

}  // namespace TestSupport
