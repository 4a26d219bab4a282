// ANSI (UTF-8 on Linux) to BSTR and back, with malformed input.

#include "Platform/TextConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ComRuntime/BstrText.h"
#include "ComRuntime/ComOwners.h"

namespace {

using ComRuntime::UniqueBstr;

// Checks conversion between UTF-8 and UTF-16 in both directions, mostly with tables that pair an
// input with its exact output. Malformed input is not refused: U+FFFD takes its place. This helper
// widens through AnsiToBstr, copies by the BSTR's own length and turns a null result into visible
// text, so a failure shows as a mismatch. The AnsiToWide and round-trip tests compare against it
// as well. Narrowing is tested into a std::string and into a fixed buffer, where the terminator
// must fit too.
std::u16string Widened(const char* text) {
    UniqueBstr bstr(ComRuntime::AnsiToBstr(text));
    if (!bstr.get()) return u"<null>";
    return std::u16string(bstr.get(), SysStringLen(bstr.get()));
}

struct WidenCase {
    const char* name;
    const char* utf8;
    std::u16string utf16;
};

TEST(PlatformAnsiToBstr, WidensUtf8AndReplacesWhatIsMalformed) {
    // The number of U+FFFD matters. A sequence cut short counts once for all its valid bytes: E2
    // 82 at the end gives one. Bytes that cannot continue their lead count separately: after E0
    // the byte 80 is not allowed, so E0 80 AF gives three. Some literals are split after \xA9
    // because a hex escape would swallow following letters such as d, e and f.
    const WidenCase cases[] = {
        {"ascii", "0,17,18", u"0,17,18"},
        // Longer texts are told ASCII eight bytes at a time, then the rest.
        {"long ascii", "101,102,103,104,105", u"101,102,103,104,105"},
        {"non-ASCII inside the first eight bytes", "abc\xC3\xA9" "defghijk", u"abc\u00E9defghijk"},
        {"non-ASCII in the second eight bytes", "abcdefgh\xC3\xA9ijklmn", u"abcdefgh\u00E9ijklmn"},
        {"non-ASCII in the rest after whole words", "abcdefghijklmnop\xC3\xA9", u"abcdefghijklmnop\u00E9"},
        {"empty", "", u""},
        {"two bytes", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "ab\xE2\x82", u"ab\uFFFD"},
        {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
        {"cut by an ASCII byte", "\xE2\x82x", u"\uFFFDx"},
        {"cut by a lead byte", "\xE2\xC3\xA9", u"\uFFFD\u00E9"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const WidenCase& c : cases) EXPECT_EQ(c.utf16, Widened(c.utf8)) << c.name;
}

TEST(PlatformAnsiToBstr, NullGivesNull) { EXPECT_EQ(nullptr, ComRuntime::AnsiToBstr(nullptr)); }

TEST(PlatformAnsiToWide, CountsThenWritesAndRefusesWhatDoesNotFit) {
    uint32_t units = 99;
    // Null text is refused when a length comes with it, but with length 0 it is an empty text that
    // needs 0 units.
    EXPECT_FALSE(Platform::AnsiToWide(nullptr, 3, nullptr, 0, units));
    EXPECT_TRUE(Platform::AnsiToWide(nullptr, 0, nullptr, 0, units));
    EXPECT_EQ(0u, units);
    for (const char* text : {"0,17,18", "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
        const std::size_t length = std::strlen(text);
        // With no buffer and capacity 0 the call only counts. The second text has ten bytes and
        // needs seven units, two of them for the surrogate pair.
        ASSERT_TRUE(Platform::AnsiToWide(text, length, nullptr, 0, units)) << text;
        std::u16string wide(units, u'\0');
        EXPECT_FALSE(Platform::AnsiToWide(text, length, wide.data(), units - 1, units)) << text;
        // Capacity comes from the string's size, since the refused call was also given units to
        // write to. An exact fit is enough: no room for a terminator is asked for.
        ASSERT_TRUE(Platform::AnsiToWide(text, length, wide.data(), static_cast<uint32_t>(wide.size()), units));
        EXPECT_EQ(Widened(text), wide) << text;
    }
}

struct NarrowCase {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

TEST(PlatformBstrToAnsi, NarrowsToUtf8AndReplacesLoneSurrogates) {
    // EF BF BD is U+FFFD in UTF-8. A high surrogate without its low half is replaced alone and the
    // next unit is looked at afresh: in D83D D83D DE00 the first is replaced and the other two
    // still form U+1F600.
    const NarrowCase cases[] = {
        {"ascii", u"0,12,13", "0,12,13"},
        {"empty", u"", ""},
        {"two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
        {"lone low", u"\xDE00z", "\xEF\xBF\xBDz"},
        {"high before a non-low", u"\xD83Dx", "\xEF\xBF\xBDx"},
        {"two highs", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const NarrowCase& c : cases) {
        // Old content shows that the result replaces the string and is not appended to it.
        std::string out = "junk";
        ASSERT_TRUE(Platform::BstrToAnsi(c.utf16.data(), static_cast<uint32_t>(c.utf16.size()), out)) << c.name;
        EXPECT_EQ(c.utf8, out) << c.name;
    }
}

TEST(PlatformBstrToAnsi, ReadsNoFurtherThanTheLength) {
    const std::u16string text = u"abc\xD83D\xDE00";
    std::string out;
    ASSERT_TRUE(Platform::BstrToAnsi(text.data(), 4, out));  // the pair is cut: its high half stands alone
    EXPECT_EQ("abc\xEF\xBF\xBD", out);
}

TEST(PlatformBstrToAnsi, NullTextIsEmptyOnlyWithLengthZero) {
    std::string out = "junk";
    EXPECT_TRUE(Platform::BstrToAnsi(nullptr, 0, out));
    EXPECT_EQ("", out);
    out = "junk";
    // A refused call still empties the string, so no stale text is left behind.
    EXPECT_FALSE(Platform::BstrToAnsi(nullptr, 3, out));
    EXPECT_EQ("", out);
}

TEST(PlatformBstrToAnsi, FixedBufferTakesTheTextAndItsTerminatorOrNothing) {
    const std::u16string text = u"\u00E9t\u00E9";  // five bytes in UTF-8
    char out[8];
    // Capacity counts the terminator: five bytes of text need 6, and 5 is refused.
    EXPECT_TRUE(Platform::BstrToAnsi(text.data(), 3, out, 6));
    EXPECT_STREQ("\xC3\xA9t\xC3\xA9", out);
    EXPECT_FALSE(Platform::BstrToAnsi(text.data(), 3, out, 5));
    EXPECT_STREQ("", out);
    EXPECT_FALSE(Platform::BstrToAnsi(text.data(), 3, out, 0));
    EXPECT_TRUE(Platform::BstrToAnsi(nullptr, 0, out, 1));
    EXPECT_STREQ("", out);
}

// Text that starts as ASCII and goes on otherwise, or ASCII that only just
// fits or does not: the whole text or nothing, never a part.
struct FixedBufferCase {
    const char* name;
    std::u16string utf16;
    std::size_t capacity;
    bool fits;
    std::string utf8;
};

TEST(PlatformBstrToAnsi, FixedBufferIsWholeOrEmptyForAsciiAndMixedText) {
    const FixedBufferCase cases[] = {
        {"ascii with room", u"0,17,18", 8, true, "0,17,18"},
        {"ascii one short of its terminator", u"0,17,18", 7, false, ""},
        {"ascii then two bytes", u"17,\u00E918", 8, true, "17,\xC3\xA9" "18"},
        {"ascii then two bytes, one short", u"17,\u00E918", 7, false, ""},
        {"ascii then a lone surrogate", u"1,2\xD83D", 7, true, "1,2\xEF\xBF\xBD"},
        {"embedded NUL", std::u16string(u"a\0b", 3), 4, true, std::string("a\0b", 3)},
    };
    for (const FixedBufferCase& c : cases) {
        char out[16];
        // Without this fill, a zero already in the buffer could pass for the terminator checked
        // below.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(c.fits, Platform::BstrToAnsi(c.utf16.data(), static_cast<uint32_t>(c.utf16.size()), out, c.capacity))
            << c.name;
        // Where the text does not fit, length 0 makes the last check demand a terminator in the
        // first byte.
        const std::size_t length = c.fits ? c.utf8.size() : 0;
        EXPECT_EQ(c.utf8, std::string(out, length)) << c.name;
        EXPECT_EQ('\0', out[length]) << c.name;
    }
}

// Valid text of every length class survives the way there and back.
TEST(PlatformTextConversion, ValidTextRoundTrips) {
    // A fixed seed gives the same texts in every run.
    std::mt19937 random(1234);
    // Zero is left out because the way back takes a C string, which would end there.
    std::uniform_int_distribution<uint32_t> pick(1, 0x10FFFF);
    for (int round = 0; round < 200; ++round) {
        std::u16string original;
        for (int i = 0; i < 20; ++i) {
            uint32_t c = pick(random);
            // A surrogate value is no character by itself and would come back as U+FFFD.
            if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
            if (c >= 0x10000) {
                // For U+1F600 the offset is 0xF600: its top bits, 0x3D, give D83D and its low ten
                // bits, 0x200, give DE00.
                original += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                original += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                original += static_cast<char16_t>(c);
            }
        }
        std::string narrow;
        ASSERT_TRUE(Platform::BstrToAnsi(original.data(), static_cast<uint32_t>(original.size()), narrow));
        EXPECT_EQ(original, Widened(narrow.c_str()));
    }
}

}  // namespace
