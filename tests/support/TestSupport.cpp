// The helpers that are the same on every system; ScopedEnv and DebugCapture
// have a body per system (TestSupport_posix.cpp, TestSupport_win.cpp).

#include "TestSupport.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace TestSupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    // The name is random, and another is tried when creation fails.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("zodezazo-test-" + std::to_string(gen()));
        std::error_code ec;
        // Gives false without an error when the folder already exists, so a folder made by someone
        // else is never taken over and later deleted.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw; a failed cleanup is silent.
    std::error_code ec;
    // A test may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so the owner's rights are added
        // before its contents are listed.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& relative) const { return (path_ / relative).string(); }

std::vector<unsigned char> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty result, the same as an empty file.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const fs::path& path) {
    // Binary mode keeps line endings as stored on each system.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    // A bare file name has no parent, and create_directories is not called with an empty path.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const fs::path& path, const std::string& text) {
    WriteFileBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::size_t CountOccurrences(const std::string& haystack, const std::string& needle) {
    // An empty needle would match at the same position forever.
    if (needle.empty()) return 0;
    std::size_t count = 0;
    // The search resumes after the whole match, so "aa" in "aaaa" is found at 0 and 2 and counts
    // as two.
    for (std::size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

}  // namespace TestSupport
