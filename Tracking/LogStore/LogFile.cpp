#include "LogStore/LogFile.h"

#include <climits>
#include <utility>

namespace Tracking {

CLogFile::~CLogFile() { Close(); }

CLogFile::CLogFile(CLogFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), failed_(std::exchange(other.failed_, false)) {}

CLogFile& CLogFile::operator=(CLogFile&& other) noexcept {
    if (this != &other) {
        Close();
        file_ = std::exchange(other.file_, nullptr);
        failed_ = std::exchange(other.failed_, false);
    }
    return *this;
}

bool CLogFile::Open(const char* path, const char* mode) {
    Close();
    if (path == nullptr || path[0] == '\0') return false;
    file_ = std::fopen(path, mode);
    failed_ = false;
    return file_ != nullptr;
}

bool CLogFile::Seek(uint64_t offset) {
    // Every offset inside a log lies below 2^31 (16-bit data offset plus at
    // most 16375 slots of at most 65535 bytes), so the C runtime's long-based
    // seek serves even where long has 32 bits.
    if (file_ == nullptr || offset > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
}

std::size_t CLogFile::ReadAt(uint64_t offset, void* destination, std::size_t count) {
    if (!Seek(offset)) return 0;
    return std::fread(destination, 1, count, file_);
}

std::size_t CLogFile::ReadNext(void* destination, std::size_t count) {
    if (file_ == nullptr) return 0;
    return std::fread(destination, 1, count, file_);
}

bool CLogFile::WriteAt(uint64_t offset, const void* source, std::size_t count) {
    if (!Seek(offset)) {
        failed_ = true;
        return false;
    }
    if (std::fwrite(source, 1, count, file_) != count) {
        failed_ = true;
        return false;
    }
    return true;
}

bool CLogFile::Size(uint64_t& size) {
    if (file_ == nullptr || std::fseek(file_, 0, SEEK_END) != 0) return false;
    long end = std::ftell(file_);
    if (end < 0) return false;
    size = static_cast<uint64_t>(end);
    return true;
}

bool CLogFile::Close() {
    if (file_ == nullptr) return false;
    bool ok = std::fclose(file_) == 0 && !failed_;
    file_ = nullptr;
    failed_ = false;
    return ok;
}

}  // namespace Tracking
