// Reading INI values with GetPrivateProfileStringA's rules.

#include "Platform/IniFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>

#include "TestSupport.h"

namespace {

// One call of ReadIniString: the file's content, the arguments and the text expected in the
// buffer. The expected return value is the length of that text.
struct IniCase {
    const char* name;
    const char* content;  // null: no file at all
    const char* section;
    const char* key;
    const char* defaultValue;
    // Size of the buffer with its NUL, so a capacity of 10 leaves 9 characters: "1xyzabcdefghij"
    // comes back as "1xyzabcde".
    uint32_t capacity;
    const char* expected;
};

// A key that is present with nothing after "=" counts as found and gives "", not the default. The
// search also stays within the first section of the given name: in "first section counts" the key
// stands only in the second [A], so the default "d" is returned.
const IniCase kCases[] = {
    {"plain value", "[Tracking]\nTrackingRawOutput=true\n", "Tracking", "TrackingRawOutput", "false", 1284, "true"},
    {"names ignore case", "[TRACKING]\ntrackingrawoutput=1\n", "Tracking", "TrackingRawOutput", "false", 1284, "1"},
    {"blanks around names and value", "  [ Tracking ]  \n \t TrackingRawOutput \t =  \tTRUE \t \n", "Tracking",
     "TrackingRawOutput", "false", 1284, "TRUE"},
    {"no file", nullptr, "Tracking", "TrackingRawOutput", "false", 1284, "false"},
    {"no section", "[Other]\nTrackingRawOutput=1\n", "Tracking", "TrackingRawOutput", "false", 1284, "false"},
    {"no key", "[Tracking]\nOther=1\n", "Tracking", "TrackingRawOutput", "false", 1284, "false"},
    {"key of a later section", "[Tracking]\n[Other]\nTrackingRawOutput=1\n", "Tracking", "TrackingRawOutput", "false",
     1284, "false"},
    {"key before any section", "TrackingRawOutput=1\n[Tracking]\n", "Tracking", "TrackingRawOutput", "false", 1284,
     "false"},
    {"empty value", "[TrackingGUID]\nGUIDON=\n", "TrackingGUID", "GUIDON", "1", 10, ""},
    {"blank value", "[TrackingGUID]\nGUIDON=   \n", "TrackingGUID", "GUIDON", "1", 10, ""},
    {"value cut to the buffer", "[TrackingGUID]\nGUIDON=1xyzabcdefghij\n", "TrackingGUID", "GUIDON", "1", 10,
     "1xyzabcde"},
    {"buffer of one", "[A]\nk=value\n", "A", "k", "d", 1, ""},
    {"default cut to the buffer", "", "A", "k", "defaultvalue", 4, "def"},
    {"comment lines", "; [Tracking]\n[Tracking]\n  ;TrackingRawOutput=1\nTrackingRawOutput=0\n", "Tracking",
     "TrackingRawOutput", "false", 1284, "0"},
    {"CR LF lines", "[Tracking]\r\nTrackingRawOutput=true\r\nNext=x\r\n", "Tracking", "TrackingRawOutput", "false",
     1284, "true"},
    {"last line without its end", "[Tracking]\nTrackingRawOutput=yes", "Tracking", "TrackingRawOutput", "false", 1284,
     "yes"},
    {"first key counts", "[A]\nk=first\nk=second\n", "A", "k", "d", 100, "first"},
    {"first section counts", "[A]\nother=1\n[B]\n[A]\nk=second\n", "A", "k", "d", 100, "d"},
    {"value with equals signs", "[A]\nk=a=b=c\n", "A", "k", "d", 100, "a=b=c"},
    {"double quotes", "[A]\nk=\" spaced \"\n", "A", "k", "d", 100, " spaced "},
    {"single quotes", "[A]\nk='true'\n", "A", "k", "d", 100, "true"},
    {"unmatched quote", "[A]\nk=\"open\n", "A", "k", "d", 100, "\"open"},
    {"byte order mark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "d", 100, "v"},
    {"default loses trailing spaces", "", "A", "k", "dflt  ", 100, "dflt"},
    {"null default", "", "A", "k", nullptr, 100, ""},
    {"names must match whole", "[Trackingx]\nTrackingRawOutputx=1\n[Tracking]\nTrackingRawOutputx=2\n", "Tracking",
     "TrackingRawOutput", "d", 100, "d"},
};

// The case's name, for the test's listing.
void PrintTo(const IniCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// Adds nothing to the base class except the type of its parameter, one row of the table.
class PlatformIniFileTest : public ::testing::TestWithParam<IniCase> {};

TEST_P(PlatformIniFileTest, ReadsLikeGetPrivateProfileString) {
    const IniCase& c = GetParam();
    TestSupport::TempDir dir;
    const std::string path = dir / "options.ini";
    // A null content leaves the path without a file, while "" makes an empty one; both must lead
    // to the default.
    if (c.content) TestSupport::WriteFileText(path, c.content);
    // The last 8 bytes lie beyond the capacity passed on and must still be "#" after the call.
    std::string out(c.capacity + 8, '#');
    const uint32_t copied =
        Platform::ReadIniString(path.c_str(), c.section, c.key, c.defaultValue, out.data(), c.capacity);
    EXPECT_STREQ(c.expected, out.c_str());
    // The count leaves out the NUL, also when the value or the default was cut to fit.
    EXPECT_EQ(std::char_traits<char>::length(c.expected), copied);
    EXPECT_EQ(std::string(8, '#'), out.substr(c.capacity)) << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformIniFileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique. "no file" becomes "no_file", so two rows must
                             // not differ merely in blanks or punctuation.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// With a capacity of 0 not even the NUL may be written, so "abc" stays. A capacity of 1, in the
// table above, does write an empty string.
TEST(PlatformIniFile, NoBufferNoResult) {
    EXPECT_EQ(0u, Platform::ReadIniString("x.ini", "A", "k", "default", nullptr, 10));
    char out[4] = "abc";
    EXPECT_EQ(0u, Platform::ReadIniString("x.ini", "A", "k", "default", out, 0));
    EXPECT_STREQ("abc", out);
}

// A null path, section or key gives the default. Windows' own function would list the section or
// key names for a null section or key.
TEST(PlatformIniFile, MissingArgumentsGiveTheDefault) {
    char out[16];
    EXPECT_EQ(7u, Platform::ReadIniString(nullptr, "A", "k", "default", out, sizeof out));
    EXPECT_STREQ("default", out);
    EXPECT_EQ(7u, Platform::ReadIniString("x.ini", nullptr, "k", "default", out, sizeof out));
    EXPECT_EQ(7u, Platform::ReadIniString("x.ini", "A", nullptr, "default", out, sizeof out));
}

TEST(PlatformIniFile, VeryLongLinesAreReadWhole) {
    TestSupport::TempDir dir;
    const std::string path = dir / "long.ini";
    // Together with the 70000-character filler line before it, this is far more than a line buffer
    // of modest fixed size would hold. The output buffer has exactly one byte more than the value,
    // for the NUL.
    const std::string value(100000, 'v');
    TestSupport::WriteFileText(path, "[A]\nfiller=" + std::string(70000, 'f') + "\nk=" + value + "\n");
    std::string out(value.size() + 1, '\0');
    EXPECT_EQ(value.size(), Platform::ReadIniString(path.c_str(), "A", "k", "d", out.data(),
                                                    static_cast<uint32_t>(out.size())));
    EXPECT_EQ(value, out.c_str());
}

// GUIDON of the feature file at path, with the default "1".
std::string ReadGuidOn(const std::string& path) {
    char out[10];
    const uint32_t copied = Platform::ReadIniString(path.c_str(), "TrackingGUID", "GUIDON", "1", out, sizeof out);
    // Built from the returned count, not up to the NUL, so a wrong count would show in the text as
    // well.
    return std::string(out, copied);
}

TEST(PlatformIniFile, AFileOverTheFileBoundOrAFolderIsTreatedAsUnreadable) {
    TestSupport::TempDir dir;
    // The file says 0 and the default is 1, so the answer tells whether the file was read or
    // refused.
    const std::string head = "[TrackingGUID]\nGUIDON=0\n";
    struct Case {
        uint64_t size;
        const char* expected;
    };
    // The bound itself is still accepted; one byte more is refused.
    const Case cases[] = {{Platform::kIniFileLimit, "0"}, {Platform::kIniFileLimit + 1, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir / ("f" + std::to_string(c.size));
        // Filler lines of comments after the key, up to the size.
        std::string text = head;
        while (text.size() < c.size) text += ";" + std::string(std::min<uint64_t>(99, c.size - text.size()), 'c') + "\n";
        // The last filler line can run one or two bytes over: with 1 byte missing the loop adds
        // ";", "c" and a line end. The cut brings the text to the exact size.
        text.resize(c.size);
        TestSupport::WriteFileText(path, text);
        EXPECT_EQ(c.expected, ReadGuidOn(path));
    }
    // One line of 100 MiB: refused before a byte is read. (Sparse where the
    // file system allows; not a GiB, which the C runtime under Wine refuses
    // to grow past the disk's free space.)
    const std::string huge = dir / "huge.dat";
    TestSupport::WriteFileText(huge, head);
    // Growing the file fills it with zero bytes after the head. The key still stands at the very
    // start, so a reader that took just the first part would answer "0".
    std::filesystem::resize_file(huge, uint64_t{100} << 20);
    EXPECT_EQ("1", ReadGuidOn(huge));
    // A folder at the name.
    const std::string folder = dir / "folder.dat";
    std::filesystem::create_directory(folder);
    // The folder exists but holds no text to read, and the caller gets the default as with a
    // missing file.
    EXPECT_EQ("1", ReadGuidOn(folder));
}

}  // namespace
