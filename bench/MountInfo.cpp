#include "MountInfo.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace Bench {

namespace {

// The table writes a space, tab, newline or backslash in a path as a
// backslash and three octal digits.
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Whether mountPoint is folder or one of the folders above it.
bool Holds(const std::string& mountPoint, const std::string& folder) {
    if (mountPoint == "/") return true;
    return folder.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (folder.size() == mountPoint.size() || folder[mountPoint.size()] == '/');
}

}  // namespace

std::string DescribeMountFrom(const std::string& mountTable, const std::string& absoluteFolder) {
    std::istringstream lines(mountTable);
    std::string line;
    std::string best;
    std::size_t bestLength = 0;
    bool found = false;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        std::size_t dash = 6;
        while (dash < field.size() && field[dash] != "-") ++dash;
        if (dash + 3 >= field.size()) continue;
        const std::string mountPoint = Unescape(field[4]);
        // A later mount at the same point covers an earlier one.
        if (!Holds(mountPoint, absoluteFolder) || (found && mountPoint.size() < bestLength)) continue;
        found = true;
        bestLength = mountPoint.size();
        best = field[dash + 1] + " mounted at " + mountPoint + ", options " + field[5] + "; filesystem options " +
               field[dash + 3];
    }
    return found ? best : "unknown";
}

std::string DescribeMountOf(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::canonical(folder, error);
    if (error) return "unknown";
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return "unknown";
    const std::string text{std::istreambuf_iterator<char>(table), std::istreambuf_iterator<char>()};
    return DescribeMountFrom(text, absolute.string());
}

}  // namespace Bench
