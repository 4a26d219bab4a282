// The wiped buffer that holds secrets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Util/SecureBuffer.h"

using Tracking::SecureBuffer;
using Tracking::SecureWipe;

TEST(SecureBuffer, AllocateGivesZeroBytes) {
    SecureBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(1000));
    ASSERT_EQ(buffer.Size(), 1000u);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(buffer.Data()[i], 0) << i;
    ASSERT_TRUE(buffer.Allocate(0));
    EXPECT_TRUE(buffer.Empty());
    EXPECT_EQ(buffer.Data(), nullptr);
}

TEST(SecureBuffer, AppendKeepsATerminatedText) {
    SecureBuffer text;
    EXPECT_STREQ(text.Text(), "");
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        const std::string part = "part" + std::to_string(i) + ";";
        ASSERT_TRUE(text.Append(part.data(), part.size()));
        expected += part;
    }
    EXPECT_EQ(text.Size(), expected.size());
    EXPECT_STREQ(text.Text(), expected.c_str());
}

TEST(SecureBuffer, MoveHandsOverTheBytes) {
    SecureBuffer a;
    ASSERT_TRUE(a.Append("secret", 6));
    SecureBuffer b(std::move(a));
    EXPECT_TRUE(a.Empty());
    EXPECT_STREQ(b.Text(), "secret");
    SecureBuffer c;
    c = std::move(b);
    EXPECT_STREQ(c.Text(), "secret");
    c.Release();
    EXPECT_TRUE(c.Empty());
}

TEST(SecureWipe, ZeroesExactlyTheRange) {
    unsigned char bytes[8];
    std::memset(bytes, 0xAB, sizeof bytes);
    SecureWipe(bytes + 2, 4);
    const unsigned char expected[8] = {0xAB, 0xAB, 0, 0, 0, 0, 0xAB, 0xAB};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
}
