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

// Status of the file at path; false when it does not exist or cannot be read.
bool GetFileStatus(const char* path, FileStatus& status);

// An open regular file, used at explicit offsets: the system's own
// descriptor (the C runtime's on Windows), with no stream and no buffer in
// between. Move-only; the file closes with the object unless Close() is
// called first to learn whether closing succeeded.
class RegularFile {
public:
    enum class Access { Read, Update };
    // The access a byte mode of the C runtime names: "rb" reads, "r+b"
    // updates; false for any other mode.
    static bool AccessOfMode(const char* mode, Access& access) {
        if (mode == nullptr) return false;
        if (std::strcmp(mode, "rb") == 0)
            access = Access::Read;
        else if (std::strcmp(mode, "r+b") == 0)
            access = Access::Update;
        else
            return false;
        return true;
    }

    RegularFile() = default;
    ~RegularFile() { Close(); }
    RegularFile(RegularFile&& other) noexcept : descriptor_(other.Release()) {}
    RegularFile& operator=(RegularFile&& other) noexcept {
        if (this != &other) {
            Close();
            descriptor_ = other.Release();
        }
        return *this;
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens an existing regular file in byte mode, to read or to update, and
    // never waits: anything else at path (a pipe, a device such as /dev/zero,
    // a folder, a socket) is refused at once, false as for a missing or
    // unreadable file (a plain open would wait on a FIFO for a writer, and a
    // device may read without end). opened, when given, receives the status
    // of the file that was opened, from the open file itself, so it cannot
    // belong to another file put at the name in between. A file this object
    // held before is closed first.
    bool Open(const char* path, Access access, FileStatus* opened = nullptr);
    // Creates path for reading and writing in byte mode; false when anything
    // exists there already.
    bool CreateNew(const char* path);
    bool IsOpen() const { return descriptor_ >= 0; }

    // Reads up to count bytes at offset; returns how many came (fewer only at
    // the end of the file or on an error).
    std::size_t ReadAt(uint64_t offset, void* destination, std::size_t count);
    // Writes count bytes at offset; false unless all of them were written.
    bool WriteAt(uint64_t offset, const void* source, std::size_t count);
    // Status of the open file, from the descriptor (so it describes the file
    // that was opened, whatever the path names now); false when it cannot be
    // read or nothing is open.
    bool Status(FileStatus& status) const;
    // Closes now; false when nothing was open or the system reported an
    // error (a write that failed late shows only here).
    bool Close();
    // Gives the descriptor up to the caller, who closes it; -1 when nothing
    // is open.
    int Release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

private:
    int descriptor_ = -1;
};

// Opens an existing regular file as RegularFile::Open does ("rb" to read,
// "r+b" to update, any other mode refused), as a stream of the C runtime in
// byte mode. The caller closes the stream.
std::FILE* OpenRegularFile(const char* path, const char* mode, FileStatus* status = nullptr);

// Gives the file at from the name to, within one folder; false, leaving both
// as they were, when anything exists at to already.
bool RenameNoReplace(const char* from, const char* to);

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

// Opens the file for reading and writing with the low-level open and, when it
// is longer than length, cuts it to length. False when it could not be opened
// or cut; a file already short enough is left alone and gives true. after,
// when given, receives on success the identity and the new length of the
// file that was opened, from the open file (its times as before the cut).
bool ShrinkFile(const char* path, uint64_t length, FileStatus* after = nullptr);

// Writes size bytes as the whole content of a new file at path. Whatever
// stands at that name (a file, or a symbolic link, which is never followed)
// is replaced and the file is created exclusively, so the bytes land in no
// other file, even one a link planted at the name points to, and that file
// stays as it is. False when the file cannot be created or written whole.
bool WriteNewFile(const char* path, const void* data, std::size_t size);

// Full path of the shared library (or executable) that holds this code, as
// it was loaded. False, with out holding an empty string, when it cannot be
// found or does not fit.
bool GetOwnModulePath(char* out, std::size_t capacity);

}  // namespace Platform
