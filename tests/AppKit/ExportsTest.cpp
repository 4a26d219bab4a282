// The kit's export lists: the header's functions, the Linux version script
// and the Windows .def name the same functions, so that neither library
// exports more or less than the header promises.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "ExportsSupport.h"
#include "TestSupport.h"

namespace AppKitTest {

namespace {

namespace fs = std::filesystem;
const fs::path kKitDir = ZODEZAZO_APPKIT_SOURCE_DIR;

std::string WithoutComments(std::string text, const char* pattern) {
    return std::regex_replace(text, std::regex(pattern), " ");
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

}  // namespace

std::set<std::string> DeclaredFunctions() {
    const std::string header = TestSupport::ReadFileText(kKitDir / "zodezazo_app.h");
    return Matches(header, std::regex("ZODEZAZO_APP_EXPORT[^;(]*\\b(zodezazo_\\w+)\\s*\\("));
}

namespace {

TEST(AppKitExports, VersionScriptAndDefNameExactlyTheHeadersFunctions) {
    const std::set<std::string> declared = DeclaredFunctions();
    EXPECT_EQ(11u, declared.size()) << "the header's declarations were not found as expected";

    std::string map = WithoutComments(TestSupport::ReadFileText(kKitDir / "ZODezazoApp.map"), "/\\*[\\s\\S]*?\\*/");
    const std::size_t global = map.find("global:");
    const std::size_t local = map.find("local:");
    ASSERT_NE(std::string::npos, global);
    ASSERT_NE(std::string::npos, local);
    EXPECT_EQ(declared, Matches(map.substr(global, local - global), std::regex("(\\w+)\\s*;")));

    const std::string def = WithoutComments(TestSupport::ReadFileText(kKitDir / "ZODezazoApp.def"), ";[^\\n]*");
    const std::size_t exports = def.find("EXPORTS");
    ASSERT_NE(std::string::npos, exports);
    EXPECT_EQ(declared, Matches(def.substr(exports + 7), std::regex("\\b(zodezazo_\\w+)\\b")));
}

}  // namespace

}  // namespace AppKitTest
