#include "Platform/IniFile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform/FileSystem.h"
#include "Platform/UniqueStream.h"

namespace Platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

uint32_t CopyResult(std::string_view value, char* out, uint32_t capacity) {
    const std::size_t count = value.size() < capacity ? value.size() : capacity - 1;
    std::memcpy(out, value.data(), count);
    out[count] = '\0';
    return static_cast<uint32_t>(count);
}

// Reads lines within the reader's bounds: at most kIniFileLimit bytes of a
// file (a longer one is refused whole), at most kIniLineLimit bytes kept of
// a line (the rest of a longer line is passed over, never stored).
class LineReader {
public:
    explicit LineReader(const char* path) {
        RegularFile file;
        FileStatus status;
        if (file.Open(path, RegularFile::Access::Read, &status) && status.size <= kIniFileLimit)
            file_.reset(file.ReleaseToStream());
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool IsOpen() const { return static_cast<bool>(file_); }

    // The next line without its line end; false at the end of the file, or
    // where a file that grew after it was opened passes the file bound.
    bool Next(std::string_view& text) {
        line_.clear();
        bool any = false;
        int c;
        while (consumed_ < kIniFileLimit && (c = getc_unlocked(file_.get())) != EOF) {
            ++consumed_;
            any = true;
            if (c == '\n') break;
            if (line_.size() < kIniLineLimit) line_.push_back(static_cast<char>(c));
        }
        if (!any) return false;
        text = line_;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (first_) {
            first_ = false;
            if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte order mark
        }
        return true;
    }

private:
    UniqueStream file_;
    std::string line_;  // grows with the line, up to the bound
    uint64_t consumed_ = 0;
    bool first_ = true;
};

// Finds the value; false when the file, the section or the key is absent.
bool FindValue(const char* path, std::string_view section, std::string_view key, char* out, uint32_t capacity,
               uint32_t& copied) {
    LineReader reader(path);
    if (!reader.IsOpen()) return false;
    bool inSection = false;
    std::string_view line;
    while (reader.Next(line)) {
        line = Trim(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (inSection) return false;  // the first section of that name has ended
            std::string_view name = line.substr(1);
            const std::size_t close = name.rfind(']');
            if (close != std::string_view::npos) name = name.substr(0, close);
            inSection = EqualNoCase(Trim(name), section);
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (!EqualNoCase(Trim(line.substr(0, equals)), key)) continue;
        copied = CopyResult(Unquote(Trim(line.substr(equals + 1))), out, capacity);
        return true;
    }
    return false;
}

}  // namespace

uint32_t ReadIniString(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                       uint32_t capacity) {
    if (!out || capacity == 0) return 0;
    uint32_t copied = 0;
    if (path && section && key && FindValue(path, section, key, out, capacity, copied)) return copied;
    std::string_view fallback = defaultValue ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
    return CopyResult(fallback, out, capacity);
}

}  // namespace Platform
