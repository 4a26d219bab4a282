#pragma once
// Owner of a C stream: the file is closed when the owner goes.

#include <cstdio>
#include <memory>

namespace Tracking {

struct StdioFileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using StdioFile = std::unique_ptr<std::FILE, StdioFileCloser>;

inline StdioFile OpenStdioFile(const char* path, const char* mode) { return StdioFile(std::fopen(path, mode)); }

}  // namespace Tracking
