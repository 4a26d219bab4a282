#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace Fuzz {

namespace fs = std::filesystem;

namespace {

struct WorkFolder {
    WorkFolder() {
        // ZODEZAZO_FUZZ_WORK lets a script keep the folders where it cleans up
        // after a crash, which leaves its folder behind.
        std::string base = "/dev/shm";
        if (const char* chosen = std::getenv("ZODEZAZO_FUZZ_WORK"); chosen != nullptr && *chosen != '\0')
            base = chosen;
        else if (::access(base.c_str(), W_OK | X_OK) != 0)
            base = fs::temp_directory_path().string();
        std::error_code ec;
        fs::create_directories(base, ec);
        std::string pattern = base + "/zodezazo-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
        owner = ::getpid();
    }
    ~WorkFolder() {
        // A forked child (none of the targets forks, but a library might)
        // leaves the folder to the process that made it.
        if (::getpid() != owner) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
    pid_t owner = 0;
};

WorkFolder& Folder() {
    static WorkFolder folder;
    return folder;
}

std::vector<unsigned char>& Material() {
    static std::vector<unsigned char> material;
    return material;
}

}  // namespace

const std::string& WorkDir() { return Folder().path; }

std::string WorkPath(const std::string& relative) {
    fs::path path = fs::path(WorkDir()) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return path.string();
}

void InstallKeyMaterial() {
    std::vector<unsigned char>& material = Material();
    if (!material.empty()) return;
    std::mt19937 generator(0x5EED1234u);
    material.resize(434);
    for (unsigned char& byte : material) byte = static_cast<unsigned char>(generator());
    const std::string path = WorkPath("keys/filekeys.bin");
    WriteWholeFile(path, material.data(), material.size());
    ::setenv("ZODEZAZO_KEY_MATERIAL", path.c_str(), 1);
}

const std::vector<unsigned char>& KeyMaterial() { return Material(); }

void WriteWholeFile(const std::string& path, const void* data, std::size_t size) {
    // The low-level calls, without a stream and its buffer to allocate: the
    // targets rewrite a file for every input. The new bytes go over the old
    // ones and the length is set after them, instead of emptying the file
    // first: the file system then keeps the pages that the next content
    // fills again rather than freeing and allocating them for every input.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool cut = done == size && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (::close(fd) != 0 || !cut) {
        std::perror(path.c_str());
        std::abort();
    }
}

std::vector<unsigned char> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "==%d== FUZZ CHECK FAILED: %s at %s:%d\n", static_cast<int>(::getpid()), condition, file,
                 line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Fuzz
