// The key block: its layout, what the receiver unwraps from it, and the
// rooms and settings that give no block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Settings/Crypto.h"
#include "Settings/KeyBlock.h"
#include "SettingsFixture.h"
#include "Util/ByteOrder.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::CompleteSettings;
using TestSupport::ScopedKeyMaterial;
using TestSupport::SettingsValues;
using TestSupport::TempDir;
using TestSupport::TestRsaKey;
using TestSupport::WriteSettingsBeside;

namespace {

// Eight different bytes, so a swapped or shifted byte shows. The value goes straight to
// BuildKeyBlock and does not come from the settings.
constexpr uint64_t kUserId = 0x8877665544332211ull;

Bytes Md5(const Bytes& value) {
    unsigned char digest[16];
    uint32_t length = 16;
    EXPECT_TRUE(ComputeMD5(value.data(), static_cast<uint32_t>(value.size()), digest, length));
    return Bytes(digest, digest + 16);
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No log is ever created here. The path only serves to find the settings beside it, which each
// test writes before it builds.
class KeyBlock : public ::testing::Test {
protected:
    // Builds into a buffer of room bytes followed by guard bytes; the block is
    // returned, or nothing.
    bool Build(uint32_t room, Bytes& block, uint32_t* lengthOut = nullptr) {
        // The 64 guard bytes belong to the buffer but not to the room passed on, so a write just
        // past the room is caught without leaving the allocation.
        Bytes buffer(room + 64, 0xEE);
        // Goes in as the room and comes back as the size of the block, or 0 when there is none.
        uint32_t length = room;
        const bool ok = BuildKeyBlock(logPath_.c_str(), kUserId, buffer.data(), length);
        if (lengthOut != nullptr) *lengthOut = length;
        for (std::size_t i = room; i < buffer.size(); ++i) {
            if (buffer[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i << " written past a room of " << room;
                break;
            }
        }
        // After a failure the block is empty, whatever was left in the buffer.
        block.assign(buffer.begin(), buffer.begin() + (ok ? length : 0));
        // Kept with its guard bytes, so that a test can also look at what a failed build wrote.
        lastBuffer_ = buffer;
        return ok;
    }

    ScopedKeyMaterial material_;
    TempDir dir_;
    std::string logPath_ = dir_ / "events.log";
    Bytes lastBuffer_;
};

}  // namespace

TEST_F(KeyBlock, LayoutFor2048BitKey) {
    const TestRsaKey& rsa = TestRsaKey::Shared(2048);
    SettingsValues values = CompleteSettings(rsa.PublicKeyInfo());
    // A negative generation shows that the field keeps its sign through the unsigned 32-bit
    // encoding.
    values.tkSecretGen = -5;
    ASSERT_TRUE(WriteSettingsBeside(logPath_, values));

    Bytes block;
    uint32_t length = 0;
    ASSERT_TRUE(Build(4096, block, &length));
    ASSERT_EQ(length, 544u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "VEK0");
    EXPECT_EQ(DecodeFixed64(&block[4]), kUserId) << "bytes 4 to 11: the log's user identifier";
    EXPECT_EQ(DecodeFixed32(&block[12]), 0u) << "bundle number 0";
    EXPECT_EQ(DecodeFixed32(&block[16]), 524u);
    EXPECT_EQ(static_cast<int32_t>(DecodeFixed32(&block[20])), -5);
    EXPECT_EQ(DecodeFixed32(&block[24]), 256u);
    // The second length field follows the first wrapped value: 28 + 256 = 284, and its own value
    // begins at 288.
    EXPECT_EQ(DecodeFixed32(&block[28 + 256]), 256u);

    Bytes first, second;
    ASSERT_TRUE(rsa.Decrypt(&block[28], 256, first));
    ASSERT_TRUE(rsa.Decrypt(&block[32 + 256], 256, second));
    EXPECT_EQ(first, Concat(*values.userSecret, Md5(*values.userSecret)));
    EXPECT_EQ(second, Concat(*values.userInitVector, Md5(*values.userInitVector)));
}

TEST_F(KeyBlock, SizeFollowsTheModulusForBothIdentifiers) {
    for (int bits : {1024, 2048, 4096}) {
        for (bool x500 : {false, true}) {
            SCOPED_TRACE(testing::Message() << bits << (x500 ? " X.500" : " rsaEncryption"));
            const TestRsaKey& rsa = TestRsaKey::Shared(bits);
            const SettingsValues values = CompleteSettings(x500 ? rsa.X500PublicKeyInfo() : rsa.PublicKeyInfo());
            ASSERT_TRUE(WriteSettingsBeside(logPath_, values));
            // The modulus size in bytes is also the size of each wrapped value. The block is 2k +
            // 32 bytes: 288 for 1024 bits, 544 for 2048 and 1056 for 4096.
            const uint32_t k = static_cast<uint32_t>(rsa.ModulusSize());
            Bytes block;
            // The room has no byte to spare, so a size check that is off by one upwards fails
            // here.
            ASSERT_TRUE(Build(2 * k + 32, block)) << "a room of exactly the block";
            ASSERT_EQ(block.size(), 2 * k + 32);
            // 2k + 32 less the 20-byte prefix, for example 268 for 1024 bits.
            EXPECT_EQ(DecodeFixed32(&block[16]), 2 * k + 12);
            Bytes first, second;
            ASSERT_TRUE(rsa.Decrypt(&block[28], k, first));
            ASSERT_TRUE(rsa.Decrypt(&block[32 + k], k, second));
            EXPECT_EQ(first, Concat(*values.userSecret, Md5(*values.userSecret)));
            EXPECT_EQ(second, Concat(*values.userInitVector, Md5(*values.userInitVector)));
        }
    }
}

TEST_F(KeyBlock, TwoBlocksDifferYetUnwrapAlike) {
    const TestRsaKey& rsa = TestRsaKey::Shared(2048);
    const SettingsValues values = CompleteSettings(rsa.PublicKeyInfo());
    ASSERT_TRUE(WriteSettingsBeside(logPath_, values));
    Bytes a, b;
    ASSERT_TRUE(Build(1024, a));
    ASSERT_TRUE(Build(1024, b));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 28), Bytes(b.begin(), b.begin() + 28)) << "the clear fields agree";
    // The wrapped values lie at 28 to 283 and from 288 on. The length field between them, at 284,
    // is the same in both blocks and is left out of the comparison. Equal bytes here would mean
    // that the wrapping adds nothing random.
    EXPECT_NE(Bytes(a.begin() + 28, a.begin() + 284), Bytes(b.begin() + 28, b.begin() + 284));
    EXPECT_NE(Bytes(a.begin() + 288, a.end()), Bytes(b.begin() + 288, b.end()));
    for (const Bytes* block : {&a, &b}) {
        Bytes first, second;
        ASSERT_TRUE(rsa.Decrypt(&(*block)[28], 256, first));
        ASSERT_TRUE(rsa.Decrypt(&(*block)[288], 256, second));
        ASSERT_EQ(first.size(), 32u);
        ASSERT_EQ(second.size(), 32u);
        // The receiver can check a value on its own: the last 16 of its 32 bytes are the MD5 of
        // the first 16.
        EXPECT_EQ(Bytes(first.begin() + 16, first.end()), Md5(Bytes(first.begin(), first.begin() + 16)));
        EXPECT_EQ(Bytes(second.begin() + 16, second.end()), Md5(Bytes(second.begin(), second.begin() + 16)));
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), *values.userSecret);
        EXPECT_EQ(Bytes(second.begin(), second.begin() + 16), *values.userInitVector);
    }
}

// Rooms too small for the whole block fail with length 0, and nothing is ever
// written past the room, whichever field the room ends in.
TEST_F(KeyBlock, RoomsTooSmallGiveNoBlockAndStayInside) {
    ASSERT_TRUE(WriteSettingsBeside(logPath_, CompleteSettings(TestRsaKey::Shared(2048).PublicKeyInfo())));
    // The rooms end around the field borders: 28 starts the first wrapped value, 284 the second
    // length and 288 the second value, while 32 is the sum of the fixed fields. 543 is one byte
    // short of the whole block.
    for (uint32_t room : {0u, 10u, 27u, 31u, 32u, 283u, 284u, 286u, 287u, 288u, 289u, 543u}) {
        SCOPED_TRACE(room);
        Bytes block;
        uint32_t length = 12345;
        EXPECT_FALSE(Build(room, block, &length));
        EXPECT_EQ(length, 0u);
        // From 32 bytes on, a failed build may leave part of a block inside the room, so for those
        // rooms only the guard bytes and the length are checked.
        if (room < 32) {
            EXPECT_EQ(lastBuffer_, Bytes(room + 64, 0xEE)) << "a room under the fixed fields is not touched";
        }
    }
    Bytes block;
    // Together with the failure at 543 this fixes the limit at exactly 544.
    EXPECT_TRUE(Build(544, block));
}

TEST_F(KeyBlock, IncompleteSettingsGiveNoBlock) {
    const Bytes spki = TestRsaKey::Shared(2048).PublicKeyInfo();
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything and fetch the
        // keys they need themselves.
        void (*change)(SettingsValues&);
    };
    const Case cases[] = {
        {"no TKSecretGen", [](SettingsValues& v) { v.tkSecretGen.reset(); }},
        {"no TKSecret", [](SettingsValues& v) { v.tkSecret.reset(); }},
        {"no UserSecret", [](SettingsValues& v) { v.userSecret.reset(); }},
        {"no UserInitVector", [](SettingsValues& v) { v.userInitVector.reset(); }},
        {"TKSecret not a key", [](SettingsValues& v) { v.tkSecret = Bytes{0x30, 0x03, 0x02, 0x01, 0x05}; }},
        {"TKSecret under another algorithm", [](SettingsValues& v) {
             // Keys of 1024 bits do give a block under the usual identifiers, so only the changed
             // algorithm can be the cause of the refusal.
             v.tkSecret = TestRsaKey::Shared(1024).PublicKeyInfoWith({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}, {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from complete settings, so exactly one value is missing or wrong
        // at a time.
        SettingsValues values = CompleteSettings(spki);
        c.change(values);
        ASSERT_TRUE(WriteSettingsBeside(logPath_, values));
        Bytes block;
        uint32_t length = 1;
        EXPECT_FALSE(Build(4096, block, &length));
        EXPECT_EQ(length, 0u);
    }
}

// A public key that cannot protect the secrets: with exponent 1 the wrapped
// values would be the padded secrets themselves, readable without any
// private key.
TEST_F(KeyBlock, WeakPublicKeysGiveNoBlock) {
    const Bytes modulus = TestSupport::ModulusOf(TestRsaKey::Shared(2048));
    // The second exponent is even, and RSA has no private exponent for such a key. The third key
    // has a proper exponent but only 768 bits, below the 1024 that the size test accepts; its 96
    // bytes would still be longer than the 32-byte values to wrap, so it is not refused for lack
    // of space.
    const Bytes weakKeys[] = {
        TestSupport::RsaPublicKeyInfoOf(modulus, {0x01}),
        TestSupport::RsaPublicKeyInfoOf(modulus, {0x01, 0x00, 0x00}),
        TestRsaKey::Shared(768).PublicKeyInfo(),
    };
    for (const Bytes& spki : weakKeys) {
        ASSERT_TRUE(WriteSettingsBeside(logPath_, CompleteSettings(spki)));
        Bytes block;
        uint32_t length = 1;
        // A room of 4096 is far more than these keys would need, so the refusal comes from the key
        // and not from the room.
        EXPECT_FALSE(Build(4096, block, &length));
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(KeyBlock, NoSettingsOrNoDestinationGiveNoBlock) {
    Bytes block;
    uint32_t length = 1;
    // Nothing has been written beside the log path yet, so this build finds no settings at all.
    EXPECT_FALSE(Build(4096, block, &length));
    EXPECT_EQ(length, 0u);

    ASSERT_TRUE(WriteSettingsBeside(logPath_, CompleteSettings(TestRsaKey::Shared(2048).PublicKeyInfo())));
    length = 4096;
    // The settings are complete by now, which leaves the null destination as the only cause. Build
    // cannot be used, as it always passes a buffer.
    EXPECT_FALSE(BuildKeyBlock(logPath_.c_str(), kUserId, nullptr, length));
    EXPECT_EQ(length, 0u);
}

TEST_F(KeyBlock, ResentBlockCarriesTheCurrentSecrets) {
    const TestRsaKey& rsa = TestRsaKey::Shared(1024);
    const SettingsValues before = CompleteSettings(rsa.PublicKeyInfo());
    ASSERT_TRUE(WriteSettingsBeside(logPath_, before));
    Bytes block;
    ASSERT_TRUE(Build(1024, block));
    const SettingsValues after = CompleteSettings(rsa.PublicKeyInfo());
    // Replaces the settings between two builds for the same path. The second build must read them
    // again, since secrets remembered from the first would fail the comparison below.
    ASSERT_TRUE(WriteSettingsBeside(logPath_, after));
    ASSERT_TRUE(Build(1024, block));
    Bytes first;
    // With a 1024-bit key a wrapped value is 128 bytes long. The secret is the first 16 of the
    // unwrapped bytes, ahead of its MD5.
    ASSERT_TRUE(rsa.Decrypt(&block[28], 128, first));
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), *after.userSecret);
}
