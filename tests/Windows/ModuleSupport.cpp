#include "ModuleSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ChildProcess.h"

namespace WindowsTest {

namespace fs = std::filesystem;

namespace {

// Wine's converter from a Unix path to the Windows one, which it exports from
// kernel32; it does not exist on Windows, where the build names Windows
// paths anyway.
using DosNameFunction = WCHAR*(CDECL*)(const char*);

std::string Narrow(const WCHAR* text) {
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // A terminated text needs at least one byte, so 0 means that the conversion failed; returning
    // here also keeps the size - 1 below from wrapping.
    if (size <= 0) return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr);
    // The length -1 made the call count the terminator: "C:\a" gives size 5, and the string is cut
    // to 4.
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

// Works depth first: stores the values of key under path, then opens each subkey and calls itself.
// The caller keeps ownership of key and closes it, so a failed assertion, which returns from this
// level alone, leaks no handle.
void DumpKey(HKEY key, const std::string& path, RegistryKeys& keys) {
    DWORD subkeys = 0, values = 0, longestKey = 0, longestName = 0, longestData = 0;
    ASSERT_EQ(::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longestKey, nullptr, &values,
                                 &longestName, &longestData, nullptr, nullptr),
              ERROR_SUCCESS)
        << path;
    // Made before the loop so that a key without values still appears, with an empty map.
    auto& content = keys[path];
    for (DWORD i = 0; i < values; ++i) {
        // The longest name is reported without its terminator, hence the extra byte. Both lengths
        // are input and output of the call, so they are set anew on each pass.
        std::string name(longestName + 1, '\0');
        std::string data(longestData + 1, '\0');
        DWORD nameLength = longestName + 1;
        DWORD size = longestData + 1;
        DWORD type = 0;
        ASSERT_EQ(::RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &size),
                  ERROR_SUCCESS)
            << path;
        // The name length comes back without the terminator, but the data size counts every stored
        // byte. "Apartment" stored as REG_SZ stays 10 bytes long, which is the form StringValue
        // builds.
        name.resize(nameLength);
        data.resize(size);
        content[name] = RegistryValue{type, data};
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        std::string name(longestKey + 1, '\0');
        DWORD nameLength = longestKey + 1;
        ASSERT_EQ(::RegEnumKeyExA(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS)
            << path;
        name.resize(nameLength);
        HKEY child = nullptr;
        ASSERT_EQ(::RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &child), ERROR_SUCCESS) << path << "\\" << name;
        DumpKey(child, path + "\\" + name, keys);
        ::RegCloseKey(child);
    }
}

bool EqualNoCase(const std::string& a, const char* b) {
    // Equal lengths are settled first, which keeps b[i] inside b in the loop.
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The script's tokens: runs of non-space characters, or single-quoted
// strings (returned without their quotes, '' read as one quote).
struct Token {
    std::string text;
    // Keeps a quoted word from being taken for a keyword or a brace: '}' in quotes can be a key
    // name.
    bool quoted = false;
};

// Splits at white space, so "x{" is one token, and a quote inside a bare word is an ordinary
// character. The text A 'it''s' gives A and the quoted token it's. Tokens are appended, and those
// read before an error stay in the list.
bool Tokenize(const std::string& text, std::vector<Token>& tokens, std::string& error) {
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (std::isspace(c)) {
            ++at;
            continue;
        }
        Token token;
        if (c == '\'') {
            token.quoted = true;
            ++at;
            for (;;) {
                if (at >= text.size()) {
                    error = "a quoted string is not closed";
                    return false;
                }
                if (text[at] == '\'') {
                    // Two quotes in a row stand for one and the string goes on; a single one ends
                    // it.
                    if (at + 1 < text.size() && text[at + 1] == '\'') {
                        token.text += '\'';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                token.text += text[at++];
            }
        } else {
            while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) token.text += text[at++];
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

// A recursive descent over the tokens with one shared cursor, at_. Keys are appended as they are
// met, so a parent comes before its subkeys. It holds references to the caller's list and error
// text, which must outlive it.
class ScriptReader {
public:
    ScriptReader(std::vector<Token> tokens, std::vector<ScriptKey>& keys, std::string& error)
        : tokens_(std::move(tokens)), keys_(keys), error_(error) {}

    bool Read() {
        if (!Expect("HKCR") || !Expect("{")) return false;
        // The root block is read as outside any key, so a "val" there is refused before
        // parentIndex_, still empty, would be used.
        if (!ReadKeys("", false)) return false;
        if (at_ != tokens_.size()) return Fail("text after the root block");
        return true;
    }

private:
    // Returns false so that callers can leave with "return Fail(...)". The number is the
    // zero-based token at which reading stopped.
    bool Fail(const std::string& what) {
        error_ = what + " at token " + std::to_string(at_);
        return false;
    }
    bool AtWord(const char* word) const {
        return at_ < tokens_.size() && !tokens_[at_].quoted && tokens_[at_].text == word;
    }
    bool Expect(const char* word) {
        if (!AtWord(word)) return Fail(std::string("expected ") + word);
        ++at_;
        return true;
    }
    // "s 'text'": the only value type this component's script uses.
    bool ReadStringValue(std::string& value) {
        if (!Expect("=") || !Expect("s")) return false;
        // Quotes are required even around a single word: "= s y" is refused.
        if (at_ >= tokens_.size() || !tokens_[at_].quoted) return Fail("expected a quoted value");
        value = tokens_[at_++].text;
        return true;
    }
    // Keys (and, inside a key, named values) up to the closing brace.
    bool ReadKeys(const std::string& parent, bool insideKey) {
        for (;;) {
            if (at_ >= tokens_.size()) return Fail("a block is not closed");
            if (AtWord("}")) {
                ++at_;
                return true;
            }
            // An unquoted val starts a named value, so a key of that name has to be quoted.
            if (AtWord("val")) {
                if (!insideKey) return Fail("a value outside a key");
                ++at_;
                if (at_ >= tokens_.size()) return Fail("expected a value name");
                std::string name = tokens_[at_++].text;
                std::string value;
                if (!ReadStringValue(value)) return false;
                // An index finds the innermost open key because keys_ grows while its block is
                // read, and growth would invalidate a pointer into it. A value that follows a
                // subkey's block still goes to the enclosing key.
                keys_[parentIndex_.back()].values.emplace_back(std::move(name), std::move(value));
                continue;
            }
            ScriptKey key;
            if (AtWord("NoRemove") || AtWord("ForceRemove") || AtWord("Delete")) key.marker = tokens_[at_++].text;
            if (at_ >= tokens_.size() || AtWord("{") || AtWord("}") || AtWord("=")) return Fail("expected a key name");
            const std::string name = tokens_[at_++].text;
            // "B c" inside A becomes "A\B c"; a key in the root block keeps its bare name.
            key.path = parent.empty() ? name : parent + "\\" + name;
            if (AtWord("=")) {
                key.hasDefault = true;
                if (!ReadStringValue(key.defaultValue)) return false;
            }
            // Stored before its block is read: that gives script order and makes size() - 1 this
            // key's index.
            keys_.push_back(key);
            if (AtWord("{")) {
                ++at_;
                parentIndex_.push_back(keys_.size() - 1);
                const bool read = ReadKeys(key.path, true);
                // Popped before the result is looked at, so the stack is balanced on failure too.
                parentIndex_.pop_back();
                if (!read) return false;
            }
        }
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
    std::vector<ScriptKey>& keys_;
    std::vector<std::size_t> parentIndex_;
    std::string& error_;
};

// "A\B c" gives "A"; a path without a backslash gives "", which stands for the root.
std::string ParentOf(const std::string& path) {
    const std::size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

std::string WindowsPathOf(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    auto convert = reinterpret_cast<DosNameFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    // Without the Wine export the path is returned unchanged.
    if (convert == nullptr) return path;
    WCHAR* converted = convert(path.c_str());
    if (converted == nullptr) return path;
    // Copied first, since the converted text is then given back to the process heap.
    std::string out = Narrow(converted);
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return out;
}

int RunRegsvr32(const std::vector<std::string>& options, const std::string& module) {
    // Gives, for example, regsvr32.exe /s "C:\t\ZODezazo.dll". The module is quoted because its
    // folder may hold spaces; options are passed as they are.
    std::string line = "regsvr32.exe";
    for (const std::string& option : options) line += " " + option;
    line += " \"" + module + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return -1;
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return -1;
    return static_cast<int>(code);
}

// GoogleTest finds this by argument type when a comparison fails. The stored terminator shows up:
// the text A prints as REG_SZ "A\x00".
void PrintTo(const RegistryValue& value, std::ostream* out) {
    *out << (value.type == REG_SZ ? "REG_SZ " : "type " + std::to_string(value.type) + " ") << '"';
    for (unsigned char c : value.data) {
        // A double quote is escaped too, as \x22, so it cannot be taken for the closing one.
        if (c >= 0x20 && c < 0x7F && c != '"') {
            *out << static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            *out << escape;
        }
    }
    *out << '"';
}

void PrintTo(const ScriptKey& key, std::ostream* out) {
    *out << (key.marker.empty() ? "" : key.marker + " ") << key.path;
    if (key.hasDefault) *out << " = s '" << key.defaultValue << "'";
    for (const auto& [name, value] : key.values) *out << " {val " << name << " = s '" << value << "'}";
}

// The terminator is added as data: nine characters make ten bytes, as a dump of the registry holds
// them.
RegistryValue StringValue(const std::string& text) { return RegistryValue{REG_SZ, text + '\0'}; }

// An open that fails for whatever reason gives an empty map. The root keeps the caller's spelling
// in the paths, while the names below it are spelled as the registry has them.
RegistryKeys DumpKeys(const std::string& path) {
    RegistryKeys keys;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return keys;
    DumpKey(key, path, keys);
    ::RegCloseKey(key);
    return keys;
}

bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

// The result is ignored, since a key that is not there is the usual case when cleaning up.
void RemoveTree(const std::string& path) { ::RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str()); }

void PlaceValue(const std::string& path, const std::string& name, const std::string& text) {
    HKEY key = nullptr;
    // Missing keys along the path are created as well, and an existing key is opened.
    ASSERT_EQ(::RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    // EXPECT rather than ASSERT, so that a failure still reaches the close below.
    EXPECT_EQ(::RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
}

std::string LoadRegistrationScript(const std::string& module) {
    // Mapped as data, so the DLL's own code does not run.
    HMODULE image = ::LoadLibraryExA(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (image == nullptr) return std::string();
    std::string script;
    HRSRC found = ::FindResourceExA(image, "REGISTRY", MAKEINTRESOURCEA(101), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (found != nullptr) {
        HGLOBAL loaded = ::LoadResource(image, found);
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        // The resource has no terminator to rely on, so its length comes from SizeofResource. The
        // bytes belong to the mapping and are copied before it is freed.
        if (bytes != nullptr) script.assign(static_cast<const char*>(bytes), ::SizeofResource(image, found));
    }
    ::FreeLibrary(image);
    return script;
}

bool ExpandScript(const std::string& text, const std::string& modulePath, std::string& out, std::string& error) {
    // C:\it's becomes C:\it''s, which the tokenizer reads back as the original path.
    std::string quoted;
    for (char c : modulePath) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    out.clear();
    // Scans the input alone, so a percent sign inside the inserted path is not read as a
    // replacement.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        const std::size_t end = text.find('%', at + 1);
        if (end == std::string::npos) {
            error = "a replacement is not closed";
            return false;
        }
        const std::string name = text.substr(at + 1, end - at - 1);
        // An empty name comes from "%%". APPID passes all the branches and adds nothing.
        if (name.empty())
            out += '%';
        else if (EqualNoCase(name, "Module") || EqualNoCase(name, "Module_Raw"))
            out += quoted;
        else if (!EqualNoCase(name, "APPID")) {
            error = "unknown replacement %" + name + "%";
            return false;
        }
        // The loop's own step then moves past the closing percent sign.
        at = end;
    }
    return true;
}

bool ParseRegistrationScript(const std::string& text, std::vector<ScriptKey>& keys, std::string& error) {
    // Cleared at the start; after a failure the list may hold the keys read up to the error.
    keys.clear();
    std::vector<Token> tokens;
    if (!Tokenize(text, tokens, error)) return false;
    return ScriptReader(std::move(tokens), keys, error).Read();
}

RegistryKeys ScriptContent(const std::vector<ScriptKey>& keys) {
    RegistryKeys content;
    for (const ScriptKey& key : keys) {
        if (key.marker == "NoRemove") continue;
        // Makes an entry even for a key without values, as DumpKey does, so the two maps can be
        // equal.
        auto& values = content[key.path];
        if (key.hasDefault) values[""] = StringValue(key.defaultValue);
        for (const auto& [name, value] : key.values) values[name] = StringValue(value);
    }
    return content;
}

// For NoRemove CLSID holding a key K with a subkey S, the result is CLSID\K alone: CLSID is shared
// with others, and S is covered by its parent.
std::vector<std::string> ScriptRoots(const std::vector<ScriptKey>& keys) {
    std::vector<std::string> roots;
    for (const ScriptKey& key : keys) {
        if (key.marker == "NoRemove") continue;
        const std::string parent = ParentOf(key.path);
        bool parentHeld = parent.empty();
        for (const ScriptKey& other : keys)
            if (other.path == parent && other.marker == "NoRemove") parentHeld = true;
        if (parentHeld) roots.push_back(key.path);
    }
    return roots;
}

RegistryKeys DumpScriptRoots(const std::vector<std::string>& roots) {
    RegistryKeys all;
    // merge keeps the entry already present when two roots yield the same path. A missing root
    // adds nothing, so an empty result means that all of them are gone.
    for (const std::string& root : roots) all.merge(DumpKeys(root));
    return all;
}

}  // namespace WindowsTest

namespace TestSupport {

std::string BuiltModulePath() { return WindowsTest::WindowsPathOf(ZODEZAZO_TEST_MODULE); }

}  // namespace TestSupport
