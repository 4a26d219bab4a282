// The cookie as a value: what fits its 1023 characters, and its numbers read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogStore/Cookie.h"

namespace {

using Tracking::CCookie;

TEST(LogStoreCookie, HoldsNumbersUpTo1023CharactersAndSaysHowManyMoreFit) {
    // Numbers of one width each: 1 digit, 5 digits, the widest 32-bit one,
    // and either side of every width that changes at a power of ten.
    for (uint32_t number : {7u, 9u, 10u, 99u, 100u, 12345u, 99999u, 100000u, 999999999u, 1000000000u, 4294967295u}) {
        SCOPED_TRACE(number);
        CCookie cookie;
        const std::size_t promised = cookie.RoomFor(number);
        std::size_t appended = 0;
        std::string expected;
        while (cookie.Append(number)) {
            expected += (expected.empty() ? "" : ",") + std::to_string(number);
            ++appended;
        }
        EXPECT_EQ(promised, appended);
        EXPECT_EQ(expected, cookie.Text());
        EXPECT_EQ(expected.size(), cookie.Length());
        EXPECT_LE(cookie.Length(), 1023u);
        EXPECT_GT(cookie.Length() + 1 + std::to_string(number).size(), 1023u);
        EXPECT_FALSE(cookie.HasRoomFor(number));
        EXPECT_EQ(0u, cookie.RoomFor(number));
        // A refused number leaves the text as it was.
        EXPECT_EQ(expected, cookie.Text());
    }
}

TEST(LogStoreCookie, SaysHowManyNumbersCountingUpOneByOneFit) {
    // Starts on either side of each width that changes, and near the top of
    // the 32-bit numbers, where the count runs out before the room does.
    for (uint32_t first : {0u, 1u, 9u, 95u, 99u, 100u, 998u, 9990u, 10000u, 99999990u, 4294967000u, 4294967290u}) {
        SCOPED_TRACE(first);
        CCookie cookie;
        std::size_t appended = 0;
        for (uint64_t number = first == 0 ? 1 : first; number <= UINT32_MAX; ++number) {
            if (!cookie.Append(static_cast<uint32_t>(number))) break;
            ++appended;
        }
        EXPECT_EQ(CCookie::NumbersCountingFrom(first), appended);
    }
}

TEST(LogStoreCookie, ParsesTheMostNumbersItCanHold) {
    CCookie cookie;
    while (cookie.Append(cookie.Empty() ? 0u : 9u)) {
    }
    uint32_t numbers[CCookie::kMaxNumbers];
    const std::size_t count = cookie.Parse(numbers);
    ASSERT_EQ(512u, count);
    EXPECT_EQ(0u, numbers[0]);
    for (std::size_t i = 1; i < count; ++i) ASSERT_EQ(9u, numbers[i]) << i;
}

TEST(LogStoreCookie, ComparesByteForByteAndEmptiesOnClear) {
    CCookie cookie;
    EXPECT_TRUE(cookie.Empty());
    EXPECT_TRUE(cookie.Equals(""));
    ASSERT_TRUE(cookie.Append(0));
    ASSERT_TRUE(cookie.Append(17));
    ASSERT_TRUE(cookie.Append(18));
    EXPECT_TRUE(cookie.Equals("0,17,18"));
    for (const char* other : {"0,17", "0,17,18,", " 0,17,18", "0,17,19"}) EXPECT_FALSE(cookie.Equals(other)) << other;
    EXPECT_FALSE(cookie.Equals(nullptr));
    uint32_t numbers[CCookie::kMaxNumbers];
    ASSERT_EQ(3u, cookie.Parse(numbers));
    EXPECT_EQ(17u, numbers[1]);
    cookie.Clear();
    EXPECT_TRUE(cookie.Empty());
    EXPECT_STREQ("", cookie.Text());
}

}  // namespace
