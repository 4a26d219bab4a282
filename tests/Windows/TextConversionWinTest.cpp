// Conversions through the current ANSI code page. A fresh Wine configuration
// runs with code page 1252; the cases that depend on it say so.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "ComRuntime/ComOwners.h"
#include "ComRuntime/BstrText.h"
#include "Platform/TextConversion.h"

using ComRuntime::AnsiToBstr;
using Platform::BstrToAnsi;
using ComRuntime::UniqueBstr;

TEST(TextConversionWin, AsciiRoundTripsAndKeepsEmbeddedNuls) {
    UniqueBstr wide(AnsiToBstr("C:\\Data\\events_v1.log"));
    ASSERT_NE(nullptr, wide.get());
    EXPECT_EQ(std::wstring(L"C:\\Data\\events_v1.log"), std::wstring(wide.get(), SysStringLen(wide.get())));

    const wchar_t withNul[] = {L'a', L'\0', L'b'};
    std::string narrow;
    ASSERT_TRUE(BstrToAnsi(withNul, 3, narrow));
    EXPECT_EQ(std::string("a\0b", 3), narrow);
}

TEST(TextConversionWin, EmptyAndNullInputs) {
    UniqueBstr empty(AnsiToBstr(""));
    ASSERT_NE(nullptr, empty.get());
    EXPECT_EQ(0u, SysStringLen(empty.get()));
    EXPECT_EQ(nullptr, AnsiToBstr(nullptr));

    std::string narrow = "old";
    EXPECT_TRUE(BstrToAnsi(nullptr, 0, narrow));
    EXPECT_EQ("", narrow);
    narrow = "old";
    EXPECT_FALSE(BstrToAnsi(nullptr, 1, narrow));
    EXPECT_EQ("", narrow);
}

TEST(TextConversionWin, FixedBufferTakesOnlyWhatFitsWithItsTerminator) {
    const wchar_t text[] = L"1234";
    char out[8];
    EXPECT_TRUE(BstrToAnsi(text, 4, out, 5));
    EXPECT_STREQ("1234", out);
    // Four characters need five bytes. With four, nothing is truncated to "123": the call fails
    // and empties the buffer, which still held "1234" from the call before.
    EXPECT_FALSE(BstrToAnsi(text, 4, out, 4));
    EXPECT_STREQ("", out);
    EXPECT_FALSE(BstrToAnsi(text, 4, nullptr, 8));
}

TEST(TextConversionWin, CodePage1252MapsItsOwnCharactersAndReplacesOthers) {
    if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << ::GetACP();
    UniqueBstr wide(AnsiToBstr("caf\xE9 \x80"));
    ASSERT_NE(nullptr, wide.get());
    EXPECT_EQ(std::wstring(L"caf\u00E9 \u20AC"), std::wstring(wide.get(), SysStringLen(wide.get())));

    // A CJK character and a lone surrogate have no place in 1252.
    const wchar_t foreign[] = {L'x', 0x4E2D, 0xD800, L'y'};
    std::string narrow;
    ASSERT_TRUE(BstrToAnsi(foreign, 4, narrow));
    EXPECT_EQ("x??y", narrow);
}

// A path must be spelt exactly: what 1252 has converts, a character it lacks
// or only has a look-alike for (U+0100 would become "A") does not.
TEST(TextConversionWin, ExactConversionRefusesWhatCodePage1252CannotSpell) {
    if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << ::GetACP();
    struct Case {
        std::wstring text;
        std::size_t capacity;
        Platform::ExactNarrowing verdict;
        const char* narrow;
    };
    // The first path has 11 characters, so capacity 12 just holds it with its terminator and 11,
    // in the last case, does not. Its narrow literal is split after \xE9 because the escape would
    // otherwise take in the following "e".
    const Case cases[] = {
        {L"C:\\Donn\u00E9es\\", 12, Platform::ExactNarrowing::Converted, "C:\\Donn\xE9""es\\"},
        {L"C:\\\u0414\u0430\u043D\u043D\u044B\u0435\\", 32, Platform::ExactNarrowing::NotRepresentable, ""},
        {L"C:\\\u0100\\", 32, Platform::ExactNarrowing::NotRepresentable, ""},
        {std::wstring(L"C:\\x") + wchar_t(0xD800), 32, Platform::ExactNarrowing::NotRepresentable, ""},
        {L"C:\\Donn\u00E9es\\", 11, Platform::ExactNarrowing::DoesNotFit, ""},
    };
    for (const Case& c : cases) {
        // Refilled for each case, so an empty result comes from the call itself. No case may give
        // a capacity above these 32 bytes.
        char out[32] = "garbage";
        EXPECT_EQ(c.verdict, Platform::BstrToAnsiExact(c.text.data(), static_cast<uint32_t>(c.text.size()), out,
                                                       c.capacity))
            << static_cast<int>(c.verdict);
        EXPECT_STREQ(c.narrow, out);
    }
}
