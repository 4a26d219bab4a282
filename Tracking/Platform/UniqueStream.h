#pragma once
// The owner of a C stream: closed when the owner goes, or by close(), which
// says whether the stream's last buffered bytes reached the file. Streams
// come from the one opener (RegularFile::ReleaseToStream).

#include <cstdio>

#include "Platform/UniqueResource.h"

namespace Platform {

struct StreamTraits {
    using Type = std::FILE*;
    static std::FILE* Invalid() { return nullptr; }
    static bool IsValid(std::FILE* stream) { return stream != nullptr; }
    static bool Close(std::FILE* stream) { return std::fclose(stream) == 0; }
};

using UniqueStream = UniqueResource<StreamTraits>;

}  // namespace Platform
