#pragma once
// The one open file through which the log store and the writer reach the
// event log within one operation: opened, used at explicit offsets, closed.
// Move-only; closing happens with the object unless Close() is called first to
// learn whether every write reached the file. Nothing is buffered: each read
// and write goes to the file at once, as one positioned request.
//
// A caller that knows which bytes it is about to read (a run of adjacent
// slots) can have them brought in with one read through Fetch; reads inside
// that window are then copies from memory, and the part of a read beyond it
// comes straight from the file. The window lives only as long as the file is
// open, which is within one locked operation, so it never holds bytes of
// another process's writes; this object's own writes drop it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/FileSystem.h"

namespace Tracking {

class CLogFile {
public:
    using Access = Platform::RegularFile::Access;
    using FileResult = Platform::FileResult;

    CLogFile() = default;
    ~CLogFile();
    CLogFile(CLogFile&& other) noexcept;
    CLogFile& operator=(CLogFile&& other) noexcept;
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // To read or to update, in byte mode always. Only a regular file opens:
    // a pipe, device or folder at path is refused at once (NotRegular), as a
    // missing file is (NotFound), instead of being waited on.
    FileResult Open(const char* path, Access access);
    // Creates the file at path, which must not exist yet, for writing, by
    // the platform's safe create (Exists when anything stands there).
    FileResult OpenNew(const char* path);
    bool IsOpen() const { return file_.IsOpen(); }

    // Reads up to count bytes at offset; returns how many came.
    std::size_t ReadAt(uint64_t offset, void* destination, std::size_t count);
    // Reads the next count bytes after the last read or write.
    std::size_t ReadNext(void* destination, std::size_t count);
    // False when the bytes did not all reach the file; Close then tells why.
    bool WriteAt(uint64_t offset, const void* source, std::size_t count);
    // Has every byte written so far reach stable storage before it returns;
    // false when the system could not (Close then tells why, as after a
    // failed write).
    bool Flush();
    // Length of the open file; false when nothing is open or its status
    // cannot be had (the one failure there is).
    bool Size(uint64_t& size);
    // Status of the open file itself, whatever its path names by now.
    bool Status(Platform::FileStatus& status) const;
    // NotOpen when the file was not open; otherwise the first failure of a
    // write since it was opened, or of closing it.
    FileResult Close();

    // Brings up to length bytes (at most kMaxWindow) from offset into the
    // window with one read, replacing what it held. False when nothing could
    // be read there; reads then go to the file as without a window.
    bool Fetch(uint64_t offset, std::size_t length);
    // Whether the window holds all of [offset, offset + count). Asked for
    // every slot a chunk reads, so it is inline with View.
    bool Holds(uint64_t offset, std::size_t count) const {
        return windowLength_ != 0 && offset >= windowStart_ && offset - windowStart_ <= windowLength_ &&
               count <= windowLength_ - static_cast<std::size_t>(offset - windowStart_);
    }
    // The window's copy of [offset, offset + count), or null when it does not
    // hold all of it. The next ReadNext starts after it, as after a ReadAt;
    // the bytes stay valid until the next Fetch, write or Close.
    const unsigned char* View(uint64_t offset, std::size_t count) {
        if (!Holds(offset, count)) return nullptr;
        position_ = offset + count;
        return window_.get() + (offset - windowStart_);
    }

    static constexpr std::size_t kMaxWindow = 64 * 1024;

private:
    // Starts the use of the file just opened, if opened says it was.
    FileResult Begin(FileResult opened);
    void DropWindow() { windowLength_ = 0; }

    Platform::RegularFile file_;
    // The first write failure since the file was opened, which Close reports.
    FileResult failure_;
    // Where the next ReadNext starts: just after the last read or write.
    uint64_t position_ = 0;
    // The status the open gave, while this object has not written since.
    Platform::FileStatus openStatus_;
    bool openStatusKnown_ = false;

    std::unique_ptr<unsigned char[]> window_;
    std::size_t windowCapacity_ = 0;  // bytes window_ holds room for
    uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

}  // namespace Tracking
