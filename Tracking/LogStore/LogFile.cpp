#include "LogStore/LogFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace Tracking {

CLogFile::~CLogFile() { (void)Close(); }

CLogFile::CLogFile(CLogFile&& other) noexcept
    : file_(std::move(other.file_)),
      failure_(std::exchange(other.failure_, FileResult())),
      position_(std::exchange(other.position_, 0)),
      openStatus_(other.openStatus_),
      openStatusKnown_(std::exchange(other.openStatusKnown_, false)),
      window_(std::move(other.window_)),
      windowCapacity_(std::exchange(other.windowCapacity_, 0)),
      windowStart_(std::exchange(other.windowStart_, 0)),
      windowLength_(std::exchange(other.windowLength_, 0)) {}

CLogFile& CLogFile::operator=(CLogFile&& other) noexcept {
    if (this != &other) {
        (void)Close();
        file_ = std::move(other.file_);
        failure_ = std::exchange(other.failure_, FileResult());
        position_ = std::exchange(other.position_, 0);
        openStatus_ = other.openStatus_;
        openStatusKnown_ = std::exchange(other.openStatusKnown_, false);
        window_ = std::move(other.window_);
        windowCapacity_ = std::exchange(other.windowCapacity_, 0);
        windowStart_ = std::exchange(other.windowStart_, 0);
        windowLength_ = std::exchange(other.windowLength_, 0);
    }
    return *this;
}

CLogFile::FileResult CLogFile::Open(const char* path, Access access) {
    (void)Close();
    if (path == nullptr || path[0] == '\0') return Platform::FileError::NotOpen;
    const FileResult opened = Begin(file_.Open(path, access, &openStatus_));
    openStatusKnown_ = static_cast<bool>(opened);
    return opened;
}

CLogFile::FileResult CLogFile::OpenNew(const char* path) {
    (void)Close();
    if (path == nullptr || path[0] == '\0') return Platform::FileError::NotOpen;
    return Begin(file_.CreateNew(path));
}

bool CLogFile::Status(Platform::FileStatus& status) const {
    if (!file_.IsOpen()) return false;
    // The status taken when the file was opened holds until this object
    // writes: the callers hold the log's lock, under which no one else
    // changes the file.
    if (openStatusKnown_) {
        status = openStatus_;
        return true;
    }
    return static_cast<bool>(file_.Status(status));
}

CLogFile::FileResult CLogFile::Begin(FileResult opened) {
    failure_ = FileResult();
    position_ = 0;
    openStatusKnown_ = false;
    return opened;
}

std::size_t CLogFile::ReadAt(uint64_t offset, void* destination, std::size_t count) {
    if (!file_.IsOpen() || offset > static_cast<uint64_t>(LONG_MAX)) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    if (windowLength_ != 0 && offset >= windowStart_ && offset - windowStart_ < windowLength_) {
        const std::size_t at = static_cast<std::size_t>(offset - windowStart_);
        done = std::min(count, windowLength_ - at);
        std::memcpy(out, window_.get() + at, done);
    }
    // What the window does not hold comes straight from the file: a payload
    // larger than the window is not copied twice.
    if (done < count) done += file_.ReadAt(offset + done, out + done, count - done);
    position_ = offset + done;
    return done;
}

std::size_t CLogFile::ReadNext(void* destination, std::size_t count) {
    if (!file_.IsOpen()) return 0;
    return ReadAt(position_, destination, count);
}

bool CLogFile::Fetch(uint64_t offset, std::size_t length) {
    DropWindow();
    if (!file_.IsOpen() || length == 0 || offset > static_cast<uint64_t>(LONG_MAX)) return false;
    // The window is as large as the largest read asked of it, not the
    // largest there may be: most operations bring in one small slot.
    const std::size_t wanted = std::min(length, kMaxWindow);
    if (wanted > windowCapacity_) {
        window_.reset(new (std::nothrow) unsigned char[wanted]);
        windowCapacity_ = window_ ? wanted : 0;
        if (!window_) return false;
    }
    const std::size_t got = file_.ReadAt(offset, window_.get(), wanted);
    if (got == 0) return false;
    windowStart_ = offset;
    windowLength_ = got;
    return true;
}

bool CLogFile::WriteAt(uint64_t offset, const void* source, std::size_t count) {
    // The window must not outlive the bytes it copied, nor the status taken
    // at opening the length a write may change.
    DropWindow();
    openStatusKnown_ = false;
    FileResult written = Platform::FileError::NotOpen;
    if (file_.IsOpen())
        written = offset > static_cast<uint64_t>(LONG_MAX) ? FileResult(Platform::FileError::TooLarge)
                                                           : file_.WriteAt(offset, source, count);
    if (!written) {
        if (failure_) failure_ = written;
        return false;
    }
    position_ = offset + count;
    return true;
}

bool CLogFile::Flush() {
    const FileResult flushed = file_.IsOpen() ? file_.Flush() : FileResult(Platform::FileError::NotOpen);
    if (!flushed) {
        if (failure_) failure_ = flushed;
        return false;
    }
    return true;
}

bool CLogFile::Size(uint64_t& size) {
    Platform::FileStatus status;
    if (!Status(status)) return false;
    size = status.size;
    // As after a seek to the end: the next ReadNext starts there.
    position_ = size;
    return true;
}

CLogFile::FileResult CLogFile::Close() {
    DropWindow();
    openStatusKnown_ = false;
    if (!file_.IsOpen()) return Platform::FileError::NotOpen;
    const FileResult closed = file_.Close();
    const FileResult result = failure_ ? closed : failure_;
    failure_ = FileResult();
    return result;
}

}  // namespace Tracking
