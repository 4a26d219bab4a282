#pragma once
// The one open file through which the log store and the writer reach the
// event log within one operation: opened, used at explicit offsets, closed.
// Move-only; closing happens with the object unless Close() is called first to
// learn whether buffered writes reached the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Tracking {

class CLogFile {
public:
    CLogFile() = default;
    ~CLogFile();
    CLogFile(CLogFile&& other) noexcept;
    CLogFile& operator=(CLogFile&& other) noexcept;
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Byte mode always: "rb" to read, "r+b" to update, "wb" to write anew.
    bool Open(const char* path, const char* mode);
    bool IsOpen() const { return file_ != nullptr; }

    // Reads up to count bytes at offset; returns how many came.
    std::size_t ReadAt(uint64_t offset, void* destination, std::size_t count);
    // Reads the next count bytes after the last read or write.
    std::size_t ReadNext(void* destination, std::size_t count);
    bool WriteAt(uint64_t offset, const void* source, std::size_t count);
    // Length of the open file.
    bool Size(uint64_t& size);
    // False when the file was not open or a buffered write failed.
    bool Close();

private:
    bool Seek(uint64_t offset);

    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace Tracking
