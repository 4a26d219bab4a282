// The file-backed registry of the Linux build. Layout, format and locking are
// described in Registry.h; this file keeps to them.

#include "Platform/Registry/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The handle behind an HKEY: which key (by identity, not by name) and what
// the opener asked to do with it.
struct HKEY__ {
    // The number stays with the key for its whole life and is not given out again. If a key is
    // deleted and made anew under the same name, it gets a new number, so a handle to the old one
    // meets ERROR_KEY_DELETED and not the newcomer.
    uint64_t id;
    // Already mapped by EffectiveAccess, so ResolveKey can compare it bit by bit with what an
    // operation needs.
    REGSAM access;
};

namespace {

// Compared as a whole line by ParseHive: a hive that starts with anything else is refused with
// ERROR_BADDB.
constexpr std::string_view kHeaderLine = "ZODezazo registry 1";
constexpr const char* kHiveName = "hive";
// A file of its own, because SaveHive replaces the hive by rename. A lock on the hive itself would
// stay on the replaced file, and the next writer would lock a different one.
constexpr const char* kLockName = "hive.lock";
// One fixed name is enough, since SaveHive runs only inside Change, under the exclusive lock.
constexpr const char* kTempName = "hive.tmp";

// Stands for HKEY_CLASSES_ROOT, which has no handle object. Other keys are numbered from 2 up.
constexpr uint64_t kRootId = 1;
// Counted in bytes, not characters, like the value name limit below. ParseHive applies the same
// name and value limits as the entry points.
constexpr std::size_t kMaxNameComponent = 255;
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxValueName = 16383;
constexpr uint64_t kMaxValueBytes = 1024 * 1024;
// Bounds what a reader takes into memory from a file anybody may have edited.
constexpr uint64_t kMaxHiveBytes = 64 * 1024 * 1024;

constexpr LONG kErrorRegistryQuotaLimit = 613;  // ERROR_REGISTRY_QUOTA_LIMIT

// Generic and special rights as the system maps them for keys.
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;

// The data is raw bytes and may contain zeros; no terminator is added or checked. An empty name is
// the key's default value.
struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// Subkeys are held by pointer so that a Key keeps its address when siblings are inserted or erased
// around it. Pointers from FindChild and AddChild rely on this. They still die with the Hive they
// came from, which is loaded afresh for each operation.
struct Key {
    std::string name;
    uint64_t id = 0;
    std::vector<Value> values;                  // in the order first written
    std::vector<std::unique_ptr<Key>> subkeys;  // in case-insensitive name order
};

struct Hive {
    // Saved with the hive and only ever raised, so the number of a deleted key does not come back,
    // not even after a restart or in another process.
    uint64_t nextId = kRootId + 1;
    Key root;
    Hive() { root.id = kRootId; }
};

// ---------------------------------------------------------------- names

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; bytes of UTF-8 letters beyond ASCII compare as they are. Folding goes to
// lower case, which decides where the signs between the two alphabets sort: "A_B" comes before
// "AB", because "_" (0x5F) is below "b" (0x62). When one name is the start of the other, the
// shorter comes first.
int CompareNoCase(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(FoldCase(a[i]));
        unsigned char y = static_cast<unsigned char>(FoldCase(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

// Splits a caller's subkey path into its components. Null or "" is the key
// itself; one trailing "\" is tolerated, an empty component elsewhere is not.
LONG SplitSubKey(const char* subKey, std::vector<std::string>& parts) {
    parts.clear();
    if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
    std::string_view rest(subKey);
    if (rest.back() == '\\') rest.remove_suffix(1);
    if (rest.empty()) return ERROR_BAD_PATHNAME;
    while (true) {
        std::size_t cut = rest.find('\\');
        std::string_view part = rest.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxNameComponent) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
        // The last component has no separator after it. Leaving here also keeps the npos value out
        // of the addition below.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

// Characters as the wide functions count them: UTF-16 units of UTF-8 text.
DWORD Utf16Length(std::string_view text) {
    DWORD units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // every lead or single byte starts a character
        if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
    }
    return units;
}

// ---------------------------------------------------------------- the tree

Key* FindChild(Key& parent, std::string_view name) {
    for (auto& child : parent.subkeys)
        if (EqualNoCase(child->name, name)) return child.get();
    return nullptr;
}

// Walks the tree depth first from the given key, so a lookup by number costs up to one visit for
// each key. The numbers are unique within a hive, which ParseHive enforces, so the first match is
// the only one.
Key* FindById(Key& key, uint64_t id) {
    if (key.id == id) return &key;
    for (auto& child : key.subkeys)
        if (Key* found = FindById(*child, id)) return found;
    return nullptr;
}

// An empty list of parts gives the start key itself. That is how a null or empty subkey path comes
// to mean the key of the handle.
Key* FindPath(Key& start, const std::vector<std::string>& parts) {
    Key* key = &start;
    for (const auto& part : parts) {
        key = FindChild(*key, part);
        if (key == nullptr) return nullptr;
    }
    return key;
}

// Keys hold no links to their parents: the tree is walked from the root.
Key* FindParent(Key& key, const Key* child) {
    for (auto& k : key.subkeys) {
        if (k.get() == child) return &key;
        if (Key* found = FindParent(*k, child)) return found;
    }
    return nullptr;
}

// Does not look for an existing child of that name; callers do so first with FindChild, because
// two equal names would make the saved hive unreadable to ParseHive.
Key& AddChild(Key& parent, std::string name, uint64_t id) {
    auto child = std::make_unique<Key>();
    child->name = std::move(name);
    child->id = id;
    // The first sibling that sorts after the new name marks the place, or the end if there is
    // none. With B and D present, C goes before D. RegEnumKeyExA takes its index straight from
    // this order.
    auto at = std::find_if(parent.subkeys.begin(), parent.subkeys.end(),
                           [&](const auto& k) { return CompareNoCase(child->name, k->name) < 0; });
    return **parent.subkeys.insert(at, std::move(child));
}

Value* FindValue(Key& key, std::string_view name) {
    for (auto& value : key.values)
        if (EqualNoCase(value.name, name)) return &value;
    return nullptr;
}

// ---------------------------------------------------------------- the file

void AppendQuoted(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (unsigned char c : bytes) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Writes a key before its subkeys. ParseHive depends on this order, since it looks up the parent
// of each key among those already read.
void AppendKey(std::string& out, const Key& key, const std::string& path) {
    out += "key ";
    out += std::to_string(key.id);
    out += ' ';
    AppendQuoted(out, path);
    out += '\n';
    for (const auto& value : key.values) {
        out += "value ";
        AppendQuoted(out, value.name);
        out += ' ';
        out += std::to_string(value.type);
        out += ' ';
        AppendQuoted(out, value.data);
        out += '\n';
    }
    // The root has an empty path, so its children are written without a leading backslash, which
    // SplitSubKey would refuse. Below that the paths grow as "A", then "A\B".
    for (const auto& child : key.subkeys) AppendKey(out, *child, path.empty() ? child->name : path + '\\' + child->name);
}

std::string SerializeHive(const Hive& hive) {
    std::string out(kHeaderLine);
    out += "\nnext-id ";
    out += std::to_string(hive.nextId);
    out += '\n';
    AppendKey(out, hive.root, std::string());
    return out;
}

// Reads the fields of one line: bare words and quoted, %-escaped strings.
class LineReader {
public:
    explicit LineReader(std::string_view line) : rest_(line) {}

    bool Word(std::string_view& word) {
        if (!Separator()) return false;
        std::size_t end = rest_.find(' ');
        word = rest_.substr(0, end);
        // The space after the word is left in place; the next field takes it through Separator.
        rest_.remove_prefix(word.size());
        // An empty word means two spaces in a row or the end of the line. A leading quote means
        // that a quoted field stands where a bare word is expected.
        return !word.empty() && word.front() != '"';
    }

    bool Number(uint64_t& number) {
        std::string_view word;
        // Nineteen digits cannot overflow: the largest such number, 9999999999999999999, is below
        // 2 to the 64th, about 18.4 times 10 to the 18th. That is why the loop below needs no
        // overflow check.
        if (!Word(word) || word.size() > 19) return false;
        number = 0;
        for (char c : word) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
        return true;
    }

    bool Quoted(std::string& text) {
        if (!Separator() || rest_.empty() || rest_.front() != '"') return false;
        rest_.remove_prefix(1);
        text.clear();
        while (!rest_.empty() && rest_.front() != '"') {
            char c = rest_.front();
            if (c == '%') {
                // The escape needs three characters, the percent sign and two digits. If fewer are
                // left, -1 marks it as broken without reading past the end.
                int high = rest_.size() > 2 ? HexDigit(rest_[1]) : -1;
                int low = rest_.size() > 2 ? HexDigit(rest_[2]) : -1;
                if (high < 0 || low < 0) return false;
                // For %C3 this is 12 * 16 + 3 = 195, the byte 0xC3.
                text += static_cast<char>(high * 16 + low);
                rest_.remove_prefix(3);
            } else {
                text += c;
                rest_.remove_prefix(1);
            }
        }
        // The line ended before the closing quote.
        if (rest_.empty()) return false;
        rest_.remove_prefix(1);
        return true;
    }

    // Tested after the last field of a line, so that trailing text, even a single space, makes the
    // hive invalid.
    bool AtEnd() const { return rest_.empty(); }

private:
    // Fields after the first are preceded by exactly one space.
    bool Separator() {
        if (!started_) {
            started_ = true;
            return true;
        }
        if (rest_.empty() || rest_.front() != ' ') return false;
        rest_.remove_prefix(1);
        return true;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::string_view rest_;
    bool started_ = false;
};

// Parses the whole file; false for anything it would not have written.
bool ParseHive(std::string_view text, Hive& hive) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // A file cut off in the middle of a line is caught here.
        if (end == std::string_view::npos) return false;  // a writer always ends the last line
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // Three lines are the least a writer produces: the header, next-id and the root's key line. An
    // empty file is therefore invalid, unlike a missing one, which counts as an empty registry.
    if (lines.size() < 3 || lines[0] != kHeaderLine) return false;

    LineReader next(lines[1]);
    std::string_view word;
    if (!next.Word(word) || word != "next-id" || !next.Number(hive.nextId) || !next.AtEnd()) return false;
    // Numbers are handed out from this counter, so it has to lie above the root's and leave room
    // to be raised.
    if (hive.nextId <= kRootId || hive.nextId == UINT64_MAX) return false;

    std::unordered_set<uint64_t> ids;
    // Value lines belong to the latest key line. While this is null, neither a value nor any key
    // but the root is accepted.
    Key* current = nullptr;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        LineReader line(lines[i]);
        if (!line.Word(word)) return false;
        if (word == "key") {
            uint64_t id = 0;
            std::string path;
            if (!line.Number(id) || !line.Quoted(path) || !line.AtEnd()) return false;
            if (current == nullptr) {
                // The first key line is the root's.
                if (id != kRootId || !path.empty()) return false;
                current = &hive.root;
                ids.insert(id);
                continue;
            }
            std::vector<std::string> parts;
            // SplitSubKey is made for callers' paths and is more lenient than the format: it
            // accepts an empty path, allows one trailing backslash and stops at a zero byte. These
            // forms are ruled out first, the last because c_str would silently shorten the path.
            if (path.empty() || path.back() == '\\' || path.find('\0') != std::string::npos ||
                SplitSubKey(path.c_str(), parts) != ERROR_SUCCESS)
                return false;
            // A number at or above next-id would be given out a second time later, and a repeated
            // one would make FindById return the wrong key. With next-id 4, only 2 and 3 are
            // possible here.
            if (id <= kRootId || id >= hive.nextId || !ids.insert(id).second) return false;
            std::string name = std::move(parts.back());
            parts.pop_back();
            // For "A\B" the parts left are just A, which must have had its own line earlier.
            // Missing parents are not made up, and a name that differs from a sibling only in case
            // counts as a duplicate.
            Key* parent = FindPath(hive.root, parts);
            if (parent == nullptr || FindChild(*parent, name) != nullptr) return false;
            current = &AddChild(*parent, std::move(name), id);
        } else if (word == "value") {
            Value value;
            uint64_t type = 0;
            if (current == nullptr || !line.Quoted(value.name) || !line.Number(type) || !line.Quoted(value.data) ||
                !line.AtEnd())
                return false;
            // The type must fit a DWORD before it is narrowed below. Value names are unique within
            // a key without regard to case, as FindValue assumes.
            if (type > UINT32_MAX || value.name.size() > kMaxValueName || value.data.size() > kMaxValueBytes ||
                value.name.find('\0') != std::string::npos || FindValue(*current, value.name) != nullptr)
                return false;
            value.type = static_cast<DWORD>(type);
            current->values.push_back(std::move(value));
        } else {
            return false;
        }
    }
    // Null if no key line was read at all.
    return current != nullptr;
}

// ---------------------------------------------------------------- the folder

LONG ErrorFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case EEXIST:
    case EISDIR:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_WRITE_FAULT;
    }
}

// The first source that gives an answer wins: ZODEZAZO_REGISTRY taken as it stands, then
// XDG_DATA_HOME, then the home folder. The environment is read again at each operation, so a
// change of these variables takes effect at the next call, even for handles already open.
LONG RegistryFolder(std::string& folder) {
    const char* named = std::getenv("ZODEZAZO_REGISTRY");
    if (named != nullptr && *named != '\0') {
        folder = named;
        return ERROR_SUCCESS;
    }
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask; it would otherwise
    // move with the current directory.
    if (dataHome != nullptr && dataHome[0] == '/') {
        folder = std::string(dataHome) + "/zodezazo/registry";
        return ERROR_SUCCESS;
    }
    std::string home;
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        home = value;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // The call can succeed and still find no entry for the user, so the result pointer is
        // tested as well as the return code.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr)
            return ERROR_PATH_NOT_FOUND;
        home = found->pw_dir;
    }
    folder = home + "/.local/share/zodezazo/registry";
    return ERROR_SUCCESS;
}

// Creates each missing level from the top down: for "/a/b" first "/a", then "/a/b". Starting at
// position 1 skips the root slash.
LONG EnsureFolder(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string prefix = folder.substr(0, at);
        // Doubled or trailing slashes end in a prefix that was already dealt with.
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        int error = errno;
        struct stat status{};
        // An existing folder is the usual case, and another process may create one at the same
        // moment. stat follows links, so a link to a folder is accepted, while a plain file of
        // that name is an error.
        if (error == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
        return ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

// Owner of a file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    // Closes now and tells whether the close reported an error.
    bool Close() {
        if (fd_ < 0) return true;
        // Not repeated after an error: on Linux the descriptor is released even then, and a second
        // close could hit one that another thread has just opened.
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

private:
    int fd_;
};

// Takes no lock. Because SaveHive renames a complete file into place, an open descriptor keeps
// showing one whole version, old or new. Unless a file was read and parsed, the caller's hive is
// left as it was.
LONG LoadHive(const std::string& folder, Hive& hive) {
    std::string path = folder + '/' + kHiveName;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsValid()) {
        // No hive yet (or no folder): the registry is empty.
        if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
    }
    struct stat status{};
    if (::fstat(file.Get(), &status) != 0) return ERROR_READ_FAULT;
    // The size is checked before the buffer is allocated. Folders, pipes and devices are refused
    // too, since their reported size says nothing about their content.
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > kMaxHiveBytes) return ERROR_BADDB;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t got = ::read(file.Get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ERROR_READ_FAULT;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // If the file turned out shorter than fstat said, the unread zeros are cut off and ParseHive
    // judges what was really read.
    text.resize(done);
    Hive parsed;
    if (!ParseHive(text, parsed)) return ERROR_BADDB;
    hive = std::move(parsed);
    return ERROR_SUCCESS;
}

// Writes the hive beside the old one and renames it into place: the old hive
// stays whole until the new one is complete on disk.
LONG SaveHive(const std::string& folder, const Hive& hive) {
    std::string text = SerializeHive(hive);
    // The limit is the one LoadHive applies, so a hive that could not be read back is never put in
    // place. The test comes before any file is touched.
    if (text.size() > kMaxHiveBytes) return kErrorRegistryQuotaLimit;
    std::string temp = folder + '/' + kTempName;
    std::string target = folder + '/' + kHiveName;
    FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.IsValid()) return ErrorFromErrno(errno);
    int error = 0;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(file.Get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of nothing sets no errno, so it is reported as a full disk; repeating it
            // could loop forever.
            error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    // Must come before the rename. Otherwise a crash could leave the new name in place with its
    // data not yet on disk, and the old hive already gone.
    if (error == 0 && ::fsync(file.Get()) != 0) error = errno;
    // Closed whether or not writing failed, but only the first error is kept, since it names the
    // cause.
    if (!file.Close() && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return ErrorFromErrno(error);
    }
    // Make the rename itself durable; the change is complete either way.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.IsValid()) ::fsync(directory.Get());
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- handles

// Everything the process shares: one mutex for every operation (registry
// calls are rare and short), and the set of open handles, so that a stale or
// made-up handle is refused instead of followed.
struct ProcessState {
    // Held by Guarded for the whole of an operation, including the wait for the lock file. It also
    // guards the handle set, so ResolveKey and NewHandle may run only inside Guarded.
    std::mutex mutex;
    std::unordered_set<HKEY__*> handles;
};

ProcessState& State() {
    // Destroyed with the library, which may be unloaded long before the
    // process ends.
    static ProcessState state;
    return state;
}

bool IsRoot(HKEY key) { return key == HKEY_CLASSES_ROOT; }

// Bits outside KEY_ALL_ACCESS are dropped without an error. A request of 0 gives a handle with no
// rights: it can still serve as the starting point for opening or creating subkeys, where
// ResolveKey is asked for none, but reading a value through it is denied.
REGSAM EffectiveAccess(REGSAM desired) {
    REGSAM access = desired & KEY_ALL_ACCESS;
    if (desired & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    if (desired & kGenericRead) access |= KEY_READ;
    if (desired & kGenericWrite) access |= KEY_WRITE;
    return access;
}

// The key of a handle in this version of the hive, and the rights it holds.
LONG ResolveKey(HKEY handle, Hive& hive, REGSAM needed, Key*& key) {
    REGSAM access = KEY_ALL_ACCESS;
    uint64_t id = kRootId;
    if (!IsRoot(handle)) {
        // The set is asked before the handle is followed, because a closed handle points to freed
        // memory.
        if (handle == nullptr || State().handles.count(handle) == 0) return ERROR_INVALID_HANDLE;
        access = handle->access;
        id = handle->id;
    }
    key = FindById(hive.root, id);
    // The handle is fine but its key is gone from the hive, deleted through another handle or by
    // another process.
    if (key == nullptr) return ERROR_KEY_DELETED;
    if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

LONG NewHandle(uint64_t id, REGSAM desired, PHKEY result) {
    auto handle = std::make_unique<HKEY__>(HKEY__{id, EffectiveAccess(desired)});
    // If the insertion throws, the unique_ptr still owns the object and frees it. Only after it
    // has succeeded does ownership pass to the caller, until RegCloseKey.
    State().handles.insert(handle.get());
    *result = handle.release();
    return ERROR_SUCCESS;
}

// Reads the hive for an operation that only looks.
template <class Operation>
LONG Inspect(Operation&& operation) {
    std::string folder;
    LONG result = RegistryFolder(folder);
    if (result != ERROR_SUCCESS) return result;
    // Starts as a bare root, which is what remains when there is no hive file. Nothing is created
    // on disk by a read.
    Hive hive;
    result = LoadHive(folder, hive);
    if (result != ERROR_SUCCESS) return result;
    return operation(hive);
}

// Runs a change under the lock file: read, change in memory, write back when
// the operation says it changed something.
template <class Operation>
LONG Change(Operation&& operation) {
    std::string folder;
    LONG result = RegistryFolder(folder);
    if (result != ERROR_SUCCESS) return result;
    result = EnsureFolder(folder);
    if (result != ERROR_SUCCESS) return result;
    std::string lockPath = folder + '/' + kLockName;
    // Opened anew for each change, so flock also keeps apart two copies of this code within one
    // process. The file is left behind afterwards: removing it could let two writers lock
    // different files of the same name.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.IsValid()) return ErrorFromErrno(errno);
    // Waits without a time limit. A signal may interrupt the wait, which is then taken up again.
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return ErrorFromErrno(errno);
    }
    Hive hive;
    // Must follow the lock. A hive read earlier could miss another process's change, and saving it
    // would undo that change.
    result = LoadHive(folder, hive);
    if (result != ERROR_SUCCESS) return result;
    bool changed = false;
    result = operation(hive, changed);
    // An operation that fails leaves the file as it was, even if it had already altered the hive
    // in memory.
    if (result == ERROR_SUCCESS && changed) result = SaveHive(folder, hive);
    return result;  // closing the lock file releases the lock
}

// Every entry point: one at a time in the process, and no exception out.
template <class Body>
LONG Guarded(Body&& body) {
    // State and the lock are inside the try block, so a failure to create or lock the mutex
    // becomes an error code as well. The mutex is not recursive: a body must not call another
    // entry point.
    try {
        std::lock_guard<std::mutex> guard(State().mutex);
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INVALID_PARAMETER;
    }
}

// Copies a name into a caller's buffer of capacity characters (terminator
// included); ERROR_MORE_DATA when it does not fit.
LONG CopyName(std::string_view name, LPSTR buffer, LPDWORD capacity) {
    if (buffer == nullptr || capacity == nullptr) return ERROR_INVALID_PARAMETER;
    // The capacity counts the terminator on entry but not on return: "Path" needs 5 and reports 4.
    // When the name does not fit, the capacity is left unchanged, so the size has to be learned
    // from RegQueryInfoKeyA. The sum is made in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(name.size()) + 1 > *capacity) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Hands out a value's type and bytes; data null asks for the size alone.
LONG CopyData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    if (type != nullptr) *type = value.type;
    if (size == nullptr) return ERROR_SUCCESS;
    DWORD needed = static_cast<DWORD>(value.data.size());
    if (data != nullptr) {
        // The needed size is reported and no bytes are copied; the type has already been handed
        // out. A caller can enlarge its buffer and ask again, but the value may have changed in
        // between.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, value.data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

// Shared by both forms of RegQueryInfoKey; wide only selects the unit for name lengths. Data
// lengths are bytes in both. A name of the two bytes C3 A9 has length 2 in the narrow form and 1
// in the wide one. The lengths leave out the terminator, so a buffer for CopyName needs one more.
LONG QueryInfo(HKEY key, LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
               LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorSize,
               FILETIME* lastWriteTime, bool wide) {
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG result = ResolveKey(key, hive, KEY_QUERY_VALUE, found);
            if (result != ERROR_SUCCESS) return result;
            auto length = [wide](std::string_view text) {
                return wide ? Utf16Length(text) : static_cast<DWORD>(text.size());
            };
            DWORD longestKey = 0, longestName = 0, longestData = 0;
            for (const auto& child : found->subkeys) longestKey = std::max(longestKey, length(child->name));
            for (const auto& value : found->values) {
                longestName = std::max(longestName, length(value.name));
                longestData = std::max(longestData, static_cast<DWORD>(value.data.size()));
            }
            if (subKeys != nullptr) *subKeys = static_cast<DWORD>(found->subkeys.size());
            if (maxSubKeyLength != nullptr) *maxSubKeyLength = longestKey;
            // The file format holds no classes, security descriptors or write times, so these are
            // reported as zero.
            if (maxClassLength != nullptr) *maxClassLength = 0;
            if (values != nullptr) *values = static_cast<DWORD>(found->values.size());
            if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
            if (maxValueLength != nullptr) *maxValueLength = longestData;
            if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
            if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, sizeof(*lastWriteTime));
            return ERROR_SUCCESS;
        });
    });
}

}  // namespace

ZODEZAZO_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                  REGSAM desired, const LPSECURITY_ATTRIBUTES security, PHKEY result,
                                  LPDWORD disposition) {
    // The result is cleared before anything can fail, so after an error the caller holds null and
    // not an old handle.
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&] {
        std::vector<std::string> parts;
        LONG status = SplitSubKey(subKey, parts);
        if (status != ERROR_SUCCESS) return status;
        uint64_t id = 0;
        bool created = false;
        status = Change([&](Hive& hive, bool& changed) {
            Key* current = nullptr;
            // Asks for no rights of the parent handle; it only has to be open and its key still
            // present.
            LONG resolved = ResolveKey(key, hive, 0, current);
            if (resolved != ERROR_SUCCESS) return resolved;
            // Creates each missing level on the way. For "A\B\C" with only A present, B and C are
            // made in one change and saved together. Without a subkey path the loop does not run
            // and the result is another handle to the same key.
            for (auto& part : parts) {
                Key* child = FindChild(*current, part);
                if (child == nullptr) {
                    child = &AddChild(*current, part, hive.nextId++);
                    created = true;
                }
                current = child;
            }
            // The number is taken out because the Key pointers die with the hive when Change
            // returns.
            id = current->id;
            // Opening what already exists does not rewrite the file.
            changed = created;
            return static_cast<LONG>(ERROR_SUCCESS);
        });
        if (status != ERROR_SUCCESS) return status;
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return NewHandle(id, desired, result);
    });
}

// Unlike creation this takes no lock and writes nothing, so it also works where the registry
// folder is missing or read-only.
ZODEZAZO_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&] {
        std::vector<std::string> parts;
        LONG status = SplitSubKey(subKey, parts);
        if (status != ERROR_SUCCESS) return status;
        uint64_t id = 0;
        status = Inspect([&](Hive& hive) {
            Key* start = nullptr;
            LONG resolved = ResolveKey(key, hive, 0, start);
            if (resolved != ERROR_SUCCESS) return resolved;
            // A missing level anywhere in the path gives the same error as a missing last key.
            Key* found = FindPath(*start, parts);
            if (found == nullptr) return ERROR_FILE_NOT_FOUND;
            id = found->id;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        return NewHandle(id, desired, result);
    });
}

ZODEZAZO_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                 DWORD size) {
    // A null pointer is accepted only for an empty value. These checks need no shared state and
    // are made before any lock is taken.
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    std::string_view name = valueName != nullptr ? valueName : "";
    if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return Change([&](Hive& hive, bool& changed) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_SET_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            // An existing value keeps its place in the enumeration order and the spelling of its
            // name; only type and data are replaced. A new one goes to the end.
            Value* value = FindValue(*found, name);
            if (value == nullptr) {
                found->values.push_back(Value{std::string(name), type, std::string()});
                value = &found->values.back();
            }
            value->type = type;
            value->data.assign(reinterpret_cast<const char*>(data), size);
            // Set even if the bytes are the same as before, so each successful call rewrites the
            // hive.
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                   LPDWORD size) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    // A null name and an empty one both mean the default value, which is stored under the empty
    // name like any other.
    std::string_view name = valueName != nullptr ? valueName : "";
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_QUERY_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            Value* value = FindValue(*found, name);
            if (value == nullptr) return ERROR_FILE_NOT_FOUND;
            return CopyData(*value, type, data, size);
        });
    });
}

ZODEZAZO_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::string_view name = valueName != nullptr ? valueName : "";
    return Guarded([&] {
        return Change([&](Hive& hive, bool& changed) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_SET_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            auto at = std::find_if(found->values.begin(), found->values.end(),
                                   [&](const Value& v) { return EqualNoCase(v.name, name); });
            // This error also keeps Change from saving, so deleting a value that is not there
            // leaves the file untouched.
            if (at == found->values.end()) return ERROR_FILE_NOT_FOUND;
            // Later values move down by one index. A caller that deletes while enumerating should
            // stay at the same index or work from the end.
            found->values.erase(at);
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    // Null is refused here, though other functions take it for the key itself; deleting that key
    // has to be asked for with an explicit empty string.
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        std::vector<std::string> parts;
        LONG status = SplitSubKey(subKey, parts);
        if (status != ERROR_SUCCESS) return status;
        // "" deletes the key of the handle itself; the root stays.
        if (parts.empty() && IsRoot(key)) return ERROR_ACCESS_DENIED;
        return Change([&](Hive& hive, bool& changed) {
            Key* start = nullptr;
            LONG resolved = ResolveKey(key, hive, 0, start);
            if (resolved != ERROR_SUCCESS) return resolved;
            Key* target = FindPath(*start, parts);
            if (target == nullptr) return ERROR_FILE_NOT_FOUND;
            // Only a key without subkeys can be deleted, so a tree is taken down from its leaves.
            // The values of the key go with it.
            if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
            Key* parent = FindParent(hive.root, target);
            // Reached for the root when it was opened through RegOpenKeyExA with an empty path.
            // Such a handle is not HKEY_CLASSES_ROOT and passes the earlier test, but its key has
            // no parent.
            if (parent == nullptr) return ERROR_ACCESS_DENIED;
            auto& siblings = parent->subkeys;
            // Destroys the target, so it must not be used afterwards. Handles to it stay open and
            // have to be closed, but operations on the key answer ERROR_KEY_DELETED.
            siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                                        [&](const auto& k) { return k.get() == target; }));
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

// Each call reads the hive anew, so an index holds only while nobody adds or removes subkeys.
// Callers count up from 0 until ERROR_NO_MORE_ITEMS, and must set nameLength back to the full
// buffer size each time, because a successful call overwrites it.
ZODEZAZO_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                                LPSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime) {
    if (name == nullptr || nameLength == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_ENUMERATE_SUB_KEYS, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            if (index >= found->subkeys.size()) return ERROR_NO_MORE_ITEMS;
            LONG copied = CopyName(found->subkeys[index]->name, name, nameLength);
            if (copied != ERROR_SUCCESS) return copied;
            // The terminator is written only if the caller said there is room for it. The class
            // itself is empty for every key.
            if (keyClass != nullptr && classLength != nullptr && *classLength > 0) *keyClass = '\0';
            if (classLength != nullptr) *classLength = 0;
            if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, sizeof(*lastWriteTime));
            return ERROR_SUCCESS;
        });
    });
}

ZODEZAZO_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        return Inspect([&](Hive& hive) {
            Key* found = nullptr;
            LONG resolved = ResolveKey(key, hive, KEY_QUERY_VALUE, found);
            if (resolved != ERROR_SUCCESS) return resolved;
            if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
            const Value& value = found->values[index];
            LONG copied = CopyName(value.name, valueName, valueNameLength);
            if (copied != ERROR_SUCCESS) return copied;
            // By now the name has been copied and its length written over the capacity. If the
            // data does not fit, the caller must restore both sizes before trying again: a
            // capacity of 4 left by "Path" would be too small for the same name.
            return CopyData(value, type, data, size);
        });
    });
}

ZODEZAZO_API LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                   LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                   LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    LONG result = QueryInfo(key, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength,
                            maxValueLength, securityDescriptorSize, lastWriteTime, false);
    // The class is filled in only after the query has succeeded, so a failed call leaves the
    // caller's class buffer and length alone.
    if (result == ERROR_SUCCESS && classLength != nullptr) {
        if (keyClass != nullptr && *classLength > 0) *keyClass = '\0';
        *classLength = 0;
    }
    return result;
}

ZODEZAZO_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                   LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                   LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    LONG result = QueryInfo(key, subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength,
                            maxValueLength, securityDescriptorSize, lastWriteTime, true);
    if (result == ERROR_SUCCESS && classLength != nullptr) {
        // Here the capacity counts wide characters; one is enough for the terminator.
        if (keyClass != nullptr && *classLength > 0) *keyClass = 0;
        *classLength = 0;
    }
    return result;
}

ZODEZAZO_API LONG RegCloseKey(HKEY key) {
    // The root is a constant and not an allocated handle, so there is nothing to free, and it
    // remains usable after any number of closes.
    if (IsRoot(key)) return ERROR_SUCCESS;
    return Guarded([&] {
        auto& handles = State().handles;
        auto at = handles.find(key);
        if (at == handles.end()) return ERROR_INVALID_HANDLE;
        // Taken out of the set before it is freed, so that the set never holds a pointer to a
        // deleted handle. The key in the hive is not affected.
        handles.erase(at);
        delete key;
        return ERROR_SUCCESS;
    });
}

