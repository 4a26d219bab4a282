#include "LogStore/LogFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace Tracking {

CLogFile::~CLogFile() { Close(); }

CLogFile::CLogFile(CLogFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      failed_(std::exchange(other.failed_, false)),
      position_(std::exchange(other.position_, 0)),
      streamPosition_(std::exchange(other.streamPosition_, 0)),
      streamPositionKnown_(std::exchange(other.streamPositionKnown_, false)),
      window_(std::move(other.window_)),
      windowStart_(std::exchange(other.windowStart_, 0)),
      windowLength_(std::exchange(other.windowLength_, 0)) {}

CLogFile& CLogFile::operator=(CLogFile&& other) noexcept {
    if (this != &other) {
        Close();
        file_ = std::exchange(other.file_, nullptr);
        failed_ = std::exchange(other.failed_, false);
        position_ = std::exchange(other.position_, 0);
        streamPosition_ = std::exchange(other.streamPosition_, 0);
        streamPositionKnown_ = std::exchange(other.streamPositionKnown_, false);
        window_ = std::move(other.window_);
        windowStart_ = std::exchange(other.windowStart_, 0);
        windowLength_ = std::exchange(other.windowLength_, 0);
    }
    return *this;
}

bool CLogFile::Open(const char* path, const char* mode) {
    Close();
    if (path == nullptr || path[0] == '\0') return false;
    return Adopt(Platform::OpenRegularFile(path, mode));
}

bool CLogFile::OpenNew(const char* path) {
    Close();
    if (path == nullptr || path[0] == '\0') return false;
    return Adopt(Platform::CreateNewFile(path));
}

bool CLogFile::Status(Platform::FileStatus& status) const {
    return file_ != nullptr && Platform::GetOpenFileStatus(file_, status);
}

bool CLogFile::Adopt(std::FILE* file) {
    file_ = file;
    // Every access names its offset, and the log store reads whole bundles
    // or windows of them and writes a few words: the C runtime's own buffer
    // would only split big reads and read a block ahead of every seek (and,
    // in update mode, again before every write). Unbuffered, each read and
    // each write is one request to the system, at the offset asked for.
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
    failed_ = false;
    position_ = 0;
    // A stream just opened stands at its start (every mode used here).
    streamPosition_ = 0;
    streamPositionKnown_ = file_ != nullptr;
    return file_ != nullptr;
}

bool CLogFile::Seek(uint64_t offset) {
    // Every offset inside a log lies below 2^31 (16-bit data offset plus at
    // most 16375 slots of at most 65535 bytes), so the C runtime's long-based
    // seek serves even where long has 32 bits.
    if (file_ == nullptr || offset > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
}

bool CLogFile::ReadsOnFrom(uint64_t offset) const {
    // After end of file or an error the stream wants a seek before it reads
    // again; a seek also clears both.
    return streamPositionKnown_ && streamPosition_ == offset && std::feof(file_) == 0 && std::ferror(file_) == 0;
}

std::size_t CLogFile::ReadFromFile(uint64_t offset, unsigned char* destination, std::size_t count) {
    // A read that continues where the last one ended saves the seek, which
    // costs a system call even when it goes nowhere.
    if (!ReadsOnFrom(offset)) {
        streamPositionKnown_ = false;
        if (!Seek(offset)) return 0;
    }
    const std::size_t got = std::fread(destination, 1, count, file_);
    streamPosition_ = offset + got;
    streamPositionKnown_ = true;
    return got;
}

std::size_t CLogFile::ReadAt(uint64_t offset, void* destination, std::size_t count) {
    if (file_ == nullptr || offset > static_cast<uint64_t>(LONG_MAX)) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    if (windowLength_ != 0 && offset >= windowStart_ && offset - windowStart_ < windowLength_) {
        const std::size_t at = static_cast<std::size_t>(offset - windowStart_);
        done = std::min(count, windowLength_ - at);
        std::memcpy(out, window_.get() + at, done);
    }
    // What the window does not hold comes straight from the file: a payload
    // larger than the window is not copied twice.
    if (done < count) {
        const std::size_t before = done;
        done += ReadFromFile(offset + done, out + done, count - done);
        if (done == 0 && before == 0 && !streamPositionKnown_) return 0;  // the seek failed
    }
    position_ = offset + done;
    return done;
}

std::size_t CLogFile::ReadNext(void* destination, std::size_t count) {
    if (file_ == nullptr) return 0;
    return ReadAt(position_, destination, count);
}

bool CLogFile::Fetch(uint64_t offset, std::size_t length) {
    DropWindow();
    if (file_ == nullptr || length == 0 || offset > static_cast<uint64_t>(LONG_MAX)) return false;
    if (!window_) {
        window_.reset(new (std::nothrow) unsigned char[kMaxWindow]);
        if (!window_) return false;
    }
    const std::size_t got = ReadFromFile(offset, window_.get(), std::min(length, kMaxWindow));
    if (got == 0) return false;
    windowStart_ = offset;
    windowLength_ = got;
    return true;
}

bool CLogFile::Holds(uint64_t offset, std::size_t count) const {
    return windowLength_ != 0 && offset >= windowStart_ && offset - windowStart_ <= windowLength_ &&
           count <= windowLength_ - static_cast<std::size_t>(offset - windowStart_);
}

bool CLogFile::WriteAt(uint64_t offset, const void* source, std::size_t count) {
    // The stream must be positioned between reading and writing, and the
    // window must not outlive the bytes it copied.
    DropWindow();
    streamPositionKnown_ = false;
    if (!Seek(offset)) {
        failed_ = true;
        return false;
    }
    const std::size_t written = std::fwrite(source, 1, count, file_);
    position_ = offset + written;
    if (written != count) {
        failed_ = true;
        return false;
    }
    return true;
}

bool CLogFile::Size(uint64_t& size) {
    streamPositionKnown_ = false;
    if (file_ == nullptr || std::fseek(file_, 0, SEEK_END) != 0) return false;
    long end = std::ftell(file_);
    if (end < 0) return false;
    size = static_cast<uint64_t>(end);
    // As after any seek to the end: the next ReadNext starts there.
    position_ = size;
    streamPosition_ = size;
    streamPositionKnown_ = true;
    return true;
}

bool CLogFile::Close() {
    DropWindow();
    streamPositionKnown_ = false;
    if (file_ == nullptr) return false;
    bool ok = std::fclose(file_) == 0 && !failed_;
    file_ = nullptr;
    failed_ = false;
    return ok;
}

}  // namespace Tracking
