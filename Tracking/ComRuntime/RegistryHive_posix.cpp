// The registry hive in memory and its text format (ComRuntime/Registry.h).

#include "ComRuntime/RegistryHive_posix.h"

#include <algorithm>
#include <unordered_set>

namespace ComRuntime::RegistryHive {

namespace {

constexpr std::string_view kHeaderLine = "ZODezazo registry 1";

// ---------------------------------------------------------------- names

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// ---------------------------------------------------------------- the file

void AppendQuoted(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (unsigned char c : bytes) {
        // Escaping the quote lets the reader take the next bare '"' as the end of the string, and
        // escaping control bytes keeps a line feed in a value from splitting its line. The bytes
        // a"b are written as "a%22b".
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

// Writes the key, its values and then its subtree, depth first. ParseHive depends on this order:
// it attaches a value line to the latest key line and looks up a key's parent among the keys
// already read.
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
    // The root's path is empty, so its children are written by name alone; joining them the usual
    // way would give a leading "\", which SplitSubKey refuses as an empty component.
    for (const auto& child : key.subkeys) AppendKey(out, *child, path.empty() ? child->name : path + '\\' + child->name);
}

// Reads the fields of one line: bare words and quoted, %-escaped strings.
class LineReader {
public:
    explicit LineReader(std::string_view line) : rest_(line) {}

    // Takes the text up to the next space, or to the end of the line. Two spaces in a row give an
    // empty word and so fail, as does a quoted string where a bare word is due.
    bool Word(std::string_view& word) {
        if (!Separator()) return false;
        std::size_t end = rest_.find(' ');
        word = rest_.substr(0, end);
        rest_.remove_prefix(word.size());
        return !word.empty() && word.front() != '"';
    }

    bool Number(uint64_t& number) {
        std::string_view word;
        // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still
        // fits in 64 bits, while twenty digits might not.
        if (!Word(word) || word.size() > 19) return false;
        number = 0;
        for (char c : word) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
        return true;
    }

    // Undoes AppendQuoted. On failure text may hold the part decoded so far, so callers must give
    // up the line.
    bool Quoted(std::string& text) {
        if (!Separator() || rest_.empty() || rest_.front() != '"') return false;
        rest_.remove_prefix(1);
        text.clear();
        while (!rest_.empty() && rest_.front() != '"') {
            char c = rest_.front();
            if (c == '%') {
                // Both digits must be present before they are read; a line that ends in "%4" fails
                // here instead of reading past the view.
                int high = rest_.size() > 2 ? HexDigit(rest_[1]) : -1;
                int low = rest_.size() > 2 ? HexDigit(rest_[2]) : -1;
                if (high < 0 || low < 0) return false;
                text += static_cast<char>(high * 16 + low);
                rest_.remove_prefix(3);
            } else {
                text += c;
                rest_.remove_prefix(1);
            }
        }
        // The loop also stops when the line runs out, which means that the closing quote is
        // missing.
        if (rest_.empty()) return false;
        rest_.remove_prefix(1);
        return true;
    }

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

}  // namespace

// Bytes compare as unsigned, so those above 0x7F sort after ASCII whatever the signedness of char.
// When one name is the start of the other, the shorter comes first: "ab" sorts before "ABC".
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

LONG SplitSubKey(const char* subKey, std::vector<std::string>& parts) {
    parts.clear();
    if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
    std::string_view rest(subKey);
    // Only one separator is dropped. "A\B\" gives A and B, but "A\\" still ends in an empty
    // component and fails in the loop, and a lone "\" leaves nothing and fails at once.
    if (rest.back() == '\\') rest.remove_suffix(1);
    if (rest.empty()) return ERROR_BAD_PATHNAME;
    while (true) {
        std::size_t cut = rest.find('\\');
        std::string_view part = rest.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxNameComponent) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        // The limit counts the components of this path alone, not the depth of the key it starts
        // from. On an error parts keeps the components split so far.
        if (parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- the tree

Key* FindChild(Key& parent, std::string_view name) {
    for (auto& child : parent.subkeys)
        if (EqualNoCase(child->name, name)) return child.get();
    return nullptr;
}

// Searches the whole subtree depth first, since there is no index by identity; null means that no
// key in it has this identity.
Key* FindById(Key& key, uint64_t id) {
    if (key.id == id) return &key;
    for (auto& child : key.subkeys)
        if (Key* found = FindById(*child, id)) return found;
    return nullptr;
}

// With no parts the result is start itself, which is how an empty subkey path comes to mean the
// key it is relative to.
Key* FindPath(Key& start, const std::vector<std::string>& parts) {
    Key* key = &start;
    for (const auto& part : parts) {
        key = FindChild(*key, part);
        if (key == nullptr) return nullptr;
    }
    return key;
}

// Compares addresses, not names, so child must point into this tree. The key the search starts
// from has no parent here and gives null.
Key* FindParent(Key& key, const Key* child) {
    for (auto& k : key.subkeys) {
        if (k.get() == child) return &key;
        if (Key* found = FindParent(*k, child)) return found;
    }
    return nullptr;
}

Key& AddChild(Key& parent, std::string name, uint64_t id) {
    auto child = std::make_unique<Key>();
    child->name = std::move(name);
    child->id = id;
    // Finds the first sibling that sorts after the new name. Duplicates are not refused here, so
    // callers check with FindChild first. The returned reference survives later insertions,
    // because the vector moves the owning pointers and not the keys.
    auto at = std::find_if(parent.subkeys.begin(), parent.subkeys.end(),
                           [&](const auto& k) { return CompareNoCase(child->name, k->name) < 0; });
    return **parent.subkeys.insert(at, std::move(child));
}

// The pointer leads into the key's vector, so adding or removing a value can invalidate it.
Value* FindValue(Key& key, std::string_view name) {
    for (auto& value : key.values)
        if (EqualNoCase(value.name, name)) return &value;
    return nullptr;
}

std::string SerializeHive(const Hive& hive) {
    std::string out(kHeaderLine);
    out += "\nnext-id ";
    out += std::to_string(hive.nextId);
    out += '\n';
    AppendKey(out, hive.root, std::string());
    return out;
}

// Fills hive as it reads, so a failure can leave it half built. The caller must pass a fresh Hive
// and discard it on false, as LoadHive does.
bool ParseHive(std::string_view text, Hive& hive) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;  // a writer always ends the last line
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // The smallest hive has three lines: the header, next-id and the root key.
    if (lines.size() < 3 || lines[0] != kHeaderLine) return false;

    LineReader next(lines[1]);
    std::string_view word;
    if (!next.Word(word) || word != "next-id" || !next.Number(hive.nextId) || !next.AtEnd()) return false;
    if (hive.nextId <= kRootId || hive.nextId == UINT64_MAX) return false;

    std::unordered_set<uint64_t> ids;
    // The key that the following value lines belong to; null until the root's line has been read.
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
            // SplitSubKey tolerates an empty path and one trailing separator, and stops at the
            // first zero byte. Those forms are refused beforehand, so that each key has just one
            // spelling of its path.
            if (path.empty() || path.back() == '\\' || path.find('\0') != std::string::npos ||
                SplitSubKey(path.c_str(), parts) != ERROR_SUCCESS)
                return false;
            // Identities must be unique and below next-id. Otherwise a key created later could
            // receive one that is already in use, and a handle could then find the wrong key.
            if (id <= kRootId || id >= hive.nextId || !ids.insert(id).second) return false;
            std::string name = std::move(parts.back());
            parts.pop_back();
            // The last component is the new name and the others must lead to a key already read:
            // "A\B" fails unless the line for "A" came earlier.
            Key* parent = FindPath(hive.root, parts);
            if (parent == nullptr || FindChild(*parent, name) != nullptr) return false;
            current = &AddChild(*parent, std::move(name), id);
        } else if (word == "value") {
            Value value;
            uint64_t type = 0;
            if (current == nullptr || !line.Quoted(value.name) || !line.Number(type) || !line.Quoted(value.data) ||
                !line.AtEnd())
                return false;
            // The type is checked while still 64 bits wide, because the cast below would silently
            // cut off a larger number.
            if (type > UINT32_MAX || value.name.size() > kMaxValueName || value.data.size() > kMaxValueBytes ||
                value.name.find('\0') != std::string::npos || FindValue(*current, value.name) != nullptr)
                return false;
            value.type = static_cast<DWORD>(type);
            current->values.push_back(std::move(value));
        } else {
            return false;
        }
    }
    return current != nullptr;
}

}  // namespace ComRuntime::RegistryHive
