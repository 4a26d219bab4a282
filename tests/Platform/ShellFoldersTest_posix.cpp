// The application-data folder on Linux: XDG_CONFIG_HOME, else HOME/.config.

#include "Platform/ShellFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets (a value) or removes (nullopt) a variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may not survive setenv. An empty value is set as empty, which differs from
        // removing the variable.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct FolderCase {
    const char* name;
    std::optional<std::string> configHome;
    std::optional<std::string> home;
    HRESULT result;
    const char* folder;
};

TEST(PlatformAppDataFolder, ComesFromXdgConfigHomeOrHome) {
    // An absolute XDG_CONFIG_HOME wins; a relative, empty or missing one falls back to HOME, which
    // must itself be absolute. Trailing slashes are dropped, except that the root stays "/".
    const FolderCase cases[] = {
        {"config home", "/cfg/user", "/home/user", S_OK, "/cfg/user"},
        {"config home with trailing slashes", "/cfg/user//", "/home/user", S_OK, "/cfg/user"},
        {"relative config home", "cfg", "/home/user", S_OK, "/home/user/.config"},
        {"empty config home", "", "/home/user", S_OK, "/home/user/.config"},
        {"no config home", std::nullopt, "/home/user", S_OK, "/home/user/.config"},
        {"home with trailing slash", std::nullopt, "/home/user/", S_OK, "/home/user/.config"},
        {"home is the root", std::nullopt, "/", S_OK, "/.config"},
        {"config home is the root", "/", std::nullopt, S_OK, "/"},
        {"neither", std::nullopt, std::nullopt, E_FAIL, ""},
        {"relative home", std::nullopt, "home/user", E_FAIL, ""},
        {"empty home", "", "", E_FAIL, ""},
    };
    for (const FolderCase& c : cases) {
        // Both objects end with each pass of the loop, so no case sees the variables of the one
        // before.
        ScopedVariable config("XDG_CONFIG_HOME", c.configHome);
        ScopedVariable home("HOME", c.home);
        // The buffer starts with other text, so the failing cases prove that it is emptied and not
        // merely left alone.
        char out[260] = "junk";
        EXPECT_EQ(c.result, Platform::GetAppDataFolder(out, sizeof out)) << c.name;
        EXPECT_STREQ(c.folder, out) << c.name;
    }
}

TEST(PlatformAppDataFolder, FailsWhenTheFolderDoesNotFit) {
    ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
    ScopedVariable home("HOME", std::string("/home/u"));  // gives /home/u/.config: 15 characters
    char out[16];
    EXPECT_EQ(S_OK, Platform::GetAppDataFolder(out, 16));
    EXPECT_STREQ("/home/u/.config", out);
    // The 15 characters need a 16th byte for the terminating zero, so a size of 15 is one too
    // small; the result is then an empty string, not a cut-off path.
    EXPECT_EQ(E_FAIL, Platform::GetAppDataFolder(out, 15));
    EXPECT_STREQ("", out);
    // With no room at all or no buffer, not even an empty string can be written, so only the
    // failure is checked, with no particular code.
    EXPECT_TRUE(FAILED(Platform::GetAppDataFolder(out, 0)));
    EXPECT_TRUE(FAILED(Platform::GetAppDataFolder(nullptr, 16)));
}

}  // namespace
