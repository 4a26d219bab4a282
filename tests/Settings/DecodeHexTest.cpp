// Hexadecimal text of the settings values: byte pairs, white space between
// pairs, anything else in a pair counting as 0.
#include <gtest/gtest.h>

#include <vector>

#include "Settings/Settings.h"

using Tracking::DecodeHex;
using Bytes = std::vector<unsigned char>;

TEST(DecodeHex, Table) {
    struct Case {
        const char* text;
        uint32_t capacity;
        Bytes expected;
    };
    const Case cases[] = {
        {"00 1A ff", 16, {0x00, 0x1A, 0xFF}},
        {"001Aff", 16, {0x00, 0x1A, 0xFF}},
        {"DEADbeef", 16, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"", 16, {}},
        {" \t\r\n", 16, {}},
        {"\t\r\n 0a \r\n", 16, {0x0A}},
        {"abc", 16, {0xAB}},          // a lone last digit makes no byte
        {"a", 16, {}},
        {"0g", 16, {0x00}},           // not a digit: 0
        {"G1 zz", 16, {0x01, 0x00}},
        {"0 1", 16, {0x00}},          // white space inside a pair is a non-digit
        {"01\v02", 16, {0x01, 0x00}}, // only space, tab, CR and LF count as white space
        {"010203", 2, {0x01, 0x02}},  // text beyond the capacity is ignored
        {"010203", 0, {}},
        {"  12  34  ", 16, {0x12, 0x34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" capacity " << c.capacity);
        Bytes out(20, 0xEE);
        const uint32_t count = DecodeHex(out.data(), c.capacity, c.text);
        ASSERT_EQ(count, c.expected.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), c.expected);
        for (std::size_t i = count; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written";
    }
}

TEST(DecodeHex, NoTextGivesNothing) {
    unsigned char out[4] = {};
    EXPECT_EQ(DecodeHex(out, 4, nullptr), 0u);
}
