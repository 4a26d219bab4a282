// The roaming application-data folder from the shell.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "Platform/ShellFolders.h"

TEST(ShellFoldersWin, AppDataIsAnExistingAbsoluteFolderWithoutTrailingSeparator) {
    char folder[MAX_PATH];
    ASSERT_EQ(S_OK, Platform::GetAppDataFolder(folder, sizeof(folder)));
    const std::string path = folder;
    // The shortest path that passes has a drive letter, a colon, a backslash and one more
    // character. The size is asserted, not expected, because the next lines index path[1] and
    // path[2].
    ASSERT_GE(path.size(), 4u);
    EXPECT_EQ(':', path[1]);
    EXPECT_EQ('\\', path[2]);
    EXPECT_NE('\\', path.back());
    const DWORD attributes = ::GetFileAttributesA(folder);
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(ShellFoldersWin, TooSmallABufferFailsWithAnEmptyString) {
    char folder[MAX_PATH];
    ASSERT_EQ(S_OK, Platform::GetAppDataFolder(folder, sizeof(folder)));
    const std::size_t length = std::strlen(folder);

    char exact[MAX_PATH];
    // length + 1 holds the text and its terminator exactly; length is one byte short. The
    // successful call leaves the full path in exact, so the empty string below proves that the
    // failing call cleared it.
    EXPECT_EQ(S_OK, Platform::GetAppDataFolder(exact, length + 1));
    EXPECT_STREQ(folder, exact);
    EXPECT_TRUE(FAILED(Platform::GetAppDataFolder(exact, length)));
    EXPECT_STREQ("", exact);
    EXPECT_EQ(E_INVALIDARG, Platform::GetAppDataFolder(nullptr, 10));
}
