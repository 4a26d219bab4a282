// What libZODezazoApp.so exports in fact: the header's functions, under the
// kit's version node, and no other symbol.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "ExportsSupport.h"

namespace {

TEST(AppKitExports, TheSharedLibraryExportsOnlyTheHeadersFunctions) {
    std::set<std::string> exported;
    std::set<std::string> versions;
    const std::string command = "nm -D --defined-only '" + std::string(ZODEZAZO_APPKIT_LIBRARY) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        if (type == "A") {
            versions.insert(name);
            continue;
        }
        const std::size_t at = name.find("@@");
        EXPECT_NE(std::string::npos, at) << name << " carries no version";
        if (at != std::string::npos) {
            EXPECT_EQ("ZODEZAZO_APP_1", name.substr(at + 2)) << name;
        }
        exported.insert(name.substr(0, at));
    }
    EXPECT_EQ(0, ::pclose(pipe));
    EXPECT_EQ(AppKitTest::DeclaredFunctions(), exported);
    EXPECT_EQ(std::set<std::string>{"ZODEZAZO_APP_1"}, versions);
}

}  // namespace
