#pragma once
// File status, paths and the few file operations that differ between systems.
// Paths are ANSI (UTF-8 on Linux) byte strings, composed in fixed buffers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Platform {

// The separator that the system writes between path components.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Room of the fixed path buffers, terminator included.
inline constexpr std::size_t kMaxPath = 260;

// The times come with a path's status only (GetFileStatus); an open file's
// status leaves them 0, since asking for them costs the store an inode update
// with every write on some file systems.
struct FileStatus {
    uint64_t size = 0;
    int64_t accessTime = 0;        // whole seconds since 1970
    int64_t modificationTime = 0;  // whole seconds since 1970
    int64_t modificationTimeNs = 0;// nanosecond part, 0 where unknown
    uint64_t device = 0;           // with inode: the file's identity, 0 where unknown
    uint64_t inode = 0;
    int64_t birthTimeNs = 0;       // when the file was created, in ns since 1970; 0 where unknown
    // The file system's generation of the inode, which changes when its number
    // goes to a new file; 0 where unknown. An open file's status only.
    uint64_t generation = 0;
};

// Why a file operation failed. The system's own codes (errno, the last
// error on Windows) are translated into these once, where the call is made.
enum class FileError {
    Ok,
    NotFound,         // nothing at the path (or a folder on the way is missing)
    NotRegular,       // a folder, pipe, device or socket where a file was meant
    AccessDenied,     // no permission, a read-only file system, a file locked
    Exists,           // something is at the name a new file was to get
    TooLarge,         // above the size the caller accepts
    ShortRead,        // the file ended before the bytes asked for
    NoMemory,         // no room for the bytes to be read
    NotOpen,          // nothing open, or no path given
    NotSupported,     // the system or its file system cannot do this
    IoError,          // a read, write, truncation, status or close failed
};

// A short name of the reason, for messages and test output.
const char* FileErrorName(FileError error);

// The outcome of a file operation: tests true exactly when it succeeded, so
// a caller that only cares about success writes if (!file.Open(...)).
class FileResult {
public:
    constexpr FileResult(FileError error = FileError::Ok) : error_(error) {}
    constexpr explicit operator bool() const { return error_ == FileError::Ok; }
    constexpr FileError Error() const { return error_; }
    friend constexpr bool operator==(FileResult, FileResult) = default;

private:
    FileError error_;
};

// Status of the file at path: NotFound when nothing is there.
FileResult GetFileStatus(const char* path, FileStatus& status);
// Whether path's status can be read, something being there: the one query
// GetFileStatus starts with, without the identity it goes on to ask for
// (which costs Windows an open and a query of the opened file).
bool HasFileStatus(const char* path);

// Who may read and write a file this layer creates (beyond what the process
// mask takes away on Linux): everyone; everyone reads and its owner alone
// writes; or its owner alone (files that hold secrets). Windows leaves it to
// the folder's permissions.
enum class FilePermissions { Everyone, OwnerWrites, OwnerOnly };

// An open regular file, used at explicit offsets: the system's own
// descriptor (the C runtime's on Windows), with no stream and no buffer in
// between. Move-only; the file closes with the object unless Close() is
// called first to learn whether closing succeeded. This is the one way the
// component, the writer and the tools open a file.
class RegularFile {
public:
    enum class Access { Read, Update };

    RegularFile() = default;
    ~RegularFile() { (void)Close(); }
    RegularFile(RegularFile&& other) noexcept : descriptor_(other.Release()) {}
    RegularFile& operator=(RegularFile&& other) noexcept {
        if (this != &other) {
            (void)Close();
            descriptor_ = other.Release();
        }
        return *this;
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens an existing regular file in byte mode, to read or to update, and
    // never waits: anything else at path (a pipe, a device such as /dev/zero,
    // a folder, a socket) is refused at once with NotRegular (a plain open
    // would wait on a FIFO for a writer, and a device may read without end).
    // opened, when given, receives the status of the file that was opened,
    // from the open file itself, so it cannot belong to another file put at
    // the name in between. A file this object held before is closed first.
    FileResult Open(const char* path, Access access, FileStatus* opened = nullptr);
    // The one safe create: a new file at path for reading and writing in
    // byte mode, made only where nothing stands (Exists otherwise). A
    // symbolic link at the name is never followed, even one that points
    // nowhere, so the bytes land in no file that a link planted there names.
    FileResult CreateNew(const char* path, FilePermissions permissions = FilePermissions::Everyone);
    // The file at path made anew: whatever stands at the name (a file, or a
    // symbolic link, which is removed itself, never what it points to) is
    // removed first, then the safe create makes the file; a folder at the
    // name is refused (NotRegular). A name planted again in between makes
    // the create fail (Exists).
    FileResult CreateAnew(const char* path, FilePermissions permissions = FilePermissions::Everyone);
    // A new file without a name in folder, which no one else can open or
    // plant anything at, and which leaves nothing behind when the process
    // dies before GiveName; NotSupported where the file system (or Windows)
    // has no such files, and the caller makes a named one with CreateNew.
    FileResult CreateUnnamed(const char* folder, FilePermissions permissions = FilePermissions::Everyone);
    // Gives the file made by CreateUnnamed the name path, only where nothing
    // stands (Exists otherwise; a link there is not followed).
    FileResult GiveName(const char* path);
    bool IsOpen() const { return descriptor_ >= 0; }

    // Reads up to count bytes at offset; returns how many came (fewer only at
    // the end of the file or on an error).
    std::size_t ReadAt(uint64_t offset, void* destination, std::size_t count);
    // Reads exactly count bytes at offset: ShortRead when the file ends
    // before them, IoError when the system fails the read.
    FileResult ReadExactlyAt(uint64_t offset, void* destination, std::size_t count);
    // Writes count bytes at offset, all of them or IoError.
    FileResult WriteAt(uint64_t offset, const void* source, std::size_t count);
    // Status of the open file, from the descriptor (so it describes the file
    // that was opened, whatever the path names now).
    FileResult Status(FileStatus& status) const;
    // Cuts the file to length bytes; IoError when the system fails it.
    FileResult Truncate(uint64_t length);
    // Has the bytes written so far reach stable storage before it returns
    // (with what it takes to read them back, not the file's times).
    FileResult Flush();
    // Closes now; NotOpen when nothing was open, IoError when the system
    // reported an error (a write that failed late shows only here).
    FileResult Close();
    // Gives the descriptor up to the caller, who closes it; -1 when nothing
    // is open.
    int Release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    // Hands the open file over to a stream of the C runtime in byte mode, of
    // the access it was opened with, for a caller that reads it as a stream;
    // the caller closes the stream. Null, with the file closed, when no
    // stream could be made or nothing was open.
    std::FILE* ReleaseToStream();

private:
    // Holds the descriptor a create just gave, for update; the reason when
    // it gave none.
    FileResult Adopt(int created);
    // Reads up to count bytes at offset into done; Ok at the end of the
    // file, IoError when the system fails the read.
    FileResult ReadUpTo(uint64_t offset, void* destination, std::size_t count, std::size_t& done);

    int descriptor_ = -1;
    Access access_ = Access::Read;
};

// Reads the whole of the regular file at path, opened once: its size from
// the open file (TooLarge above maxSize, or above what memory can address),
// memory for exactly that many bytes from allocate(size), which returns an
// unsigned char* (null: NoMemory, unless size is 0), then those bytes in one
// read (ShortRead when the file became shorter meanwhile; a file that grew is
// read only to the size measured). opened, when given, receives the open
// file's status as soon as it is known (also when the file is then refused as
// too large).
template <typename Allocate>
FileResult ReadWholeFile(const char* path, uint64_t maxSize, Allocate&& allocate, FileStatus* opened = nullptr) {
    RegularFile file;
    FileStatus status;
    if (const FileResult open = file.Open(path, RegularFile::Access::Read, &status); !open) return open;
    if (opened) *opened = status;
    if (status.size > maxSize || status.size > static_cast<uint64_t>(SIZE_MAX - 1)) return FileError::TooLarge;
    const auto size = static_cast<std::size_t>(status.size);
    unsigned char* data = allocate(size);
    // Memory for no bytes may well be null (an empty vector's).
    if (data == nullptr && size != 0) return FileError::NoMemory;
    return size == 0 ? FileResult() : file.ReadExactlyAt(0, data, size);
}

// Gives the file at from the name to, within one folder; false, leaving both
// as they were, when anything exists at to already.
bool RenameNoReplace(const char* from, const char* to);

// Gives the file at from the name to, within one folder, in one step:
// whatever stood at to (a file, a symbolic link, which is replaced itself and
// never followed) is gone at that moment, and a reader sees either the old
// file or the new one, never a part.
FileResult ReplaceName(const char* from, const char* to);

// The absolute form of path into out (capacity bytes, terminator included),
// as the C runtime's full-path function gives it: made absolute against the
// current directory, with "." and ".." worked out on the text alone (symbolic
// links are not followed, and the path need not exist); an empty path gives
// the current directory, a trailing separator stays. False, with out holding
// an empty string, when path is null or the result does not fit.
bool GetFullPath(const char* path, char* out, std::size_t capacity);

// Splits path like the C runtime's path splitter: drive ("" on Linux),
// directory (everything up to and including the last separator), file name
// without extension, and extension (from the last dot of the final
// component). Each output is optional (null) and receives at most kMaxPath
// bytes with its terminator; longer parts are cut. A null path splits as "".
void SplitPath(const char* path, char* drive, char* directory, char* fileName, char* extension);

// Builds a path like the C runtime's path builder: drive, directory (a
// separator added when it is not empty and does not end in one), file name,
// extension (a dot added when it does not start with one). False, with out
// holding an empty string, when the result does not fit capacity bytes.
bool MakePath(char* out, std::size_t capacity, const char* drive, const char* directory,
              const char* fileName, const char* extension);

// Opens the regular file for reading and writing and, when it is longer than
// length, cuts it to length (IoError when the cut fails); a file already
// short enough is left alone and gives Ok. after, when given, receives on
// success the identity and the new length of the file that was opened, from
// the open file (its times as before the cut).
FileResult ShrinkFile(const char* path, uint64_t length, FileStatus* after = nullptr);

// Writes size bytes as the whole content of a new file at path, the way
// every file the project writes in place is written: into a new file beside
// the name, made exclusively (RegularFile::CreateNew), that then takes the
// name's place with ReplaceName. Whatever stood at the name (a file, or a
// link, which is replaced itself and never followed) is gone at once, so the
// bytes land in no other file, even one a link planted at the name points
// to, and that file stays as it is. The reason when the file cannot be
// created, written whole or named.
FileResult WriteNewFile(const char* path, const void* data, std::size_t size,
                        FilePermissions permissions = FilePermissions::Everyone);

// Full path of the shared library (or executable) that holds this code, as
// it was loaded. False, with out holding an empty string, when it cannot be
// found or does not fit.
bool GetOwnModulePath(char* out, std::size_t capacity);

}  // namespace Platform
