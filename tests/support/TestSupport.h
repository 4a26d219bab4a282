#pragma once
// Helpers shared by all tests.

#include <cstdint>
#include <filesystem>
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

// Sends the debugger output (ZODEZAZO_DEBUG_OUTPUT) to a temporary file for the
// life of the object; Text() is everything written so far, byte for byte.
class DebugCapture {
public:
    DebugCapture();
    std::string Text() const;
    void Clear();

private:
    TempDir dir_;
    std::string file_;
    ScopedEnv env_;
};

// Counts the non-overlapping occurrences of needle in haystack.
std::size_t CountOccurrences(const std::string& haystack, const std::string& needle);

}  // namespace TestSupport
