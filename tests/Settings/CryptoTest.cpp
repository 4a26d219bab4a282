// The cipher operations: known answers, the length and capacity rules of
// CCipherKey, MD5, and RSAES-OAEP under the receiver's public key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Settings/Crypto.h"
#include "SettingsFixture.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::RandomBytes;
using TestSupport::TestRsaKey;

namespace {

// Takes two digits per byte, so "0cc1" gives 0x0C, 0xC1. Writing the bound as i + 1 < size keeps
// an empty string from wrapping below zero and drops an odd last digit.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The AES-128 key and IV of the CBC example of NIST SP 800-38A (F.2.1).
const Bytes kSp800Key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kSp800Iv = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kSp800Plain = FromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
// Four blocks for four blocks of plain text: the published example has no padding, so it matches
// just the front of what CCipherKey produces.
const Bytes kSp800Cipher = FromHex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");

// The call carries no length for the IV, so iv must hold a whole 16-byte block.
void SetKey(CCipherKey& key, const Bytes& k, const Bytes& iv) {
    key.SetKey(k.data(), static_cast<uint32_t>(k.size()), iv.data());
}

// length goes in as the room and comes back as the bytes written. The buffer is 16 bytes larger
// than the room it states, which also keeps the pointer valid for a capacity of 0. After a failure
// out still holds the 0xEE filler at full size, so callers use it only when the result is true.
bool Encrypt(const CCipherKey& key, const Bytes& in, Bytes& out, uint32_t capacity) {
    out.assign(capacity + 16, 0xEE);
    uint32_t length = capacity;
    if (!key.Encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), length)) return false;
    out.resize(length);
    return true;
}

// Works like Encrypt above. Here capacity counts plain bytes, so it may be smaller than the
// ciphertext, down to 0 for a message that is all padding.
bool Decrypt(const CCipherKey& key, const Bytes& in, Bytes& out, uint32_t capacity) {
    out.assign(capacity + 16, 0xEE);
    uint32_t length = capacity;
    if (!key.Decrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), length)) return false;
    out.resize(length);
    return true;
}

}  // namespace

// A fixed published answer catches a mistake that encryption and decryption share, which a round
// trip would not show. The 64 plain bytes are already whole blocks, so padding adds a fifth and
// the result is 80 bytes.
TEST(CipherKeyKnownAnswer, Sp800_38aCbcExampleThenPkcs7Block) {
    CCipherKey key;
    SetKey(key, kSp800Key, kSp800Iv);
    Bytes cipher;
    ASSERT_TRUE(Encrypt(key, kSp800Plain, cipher, 1024));
    ASSERT_EQ(cipher.size(), 80u);
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 64), kSp800Cipher);

    // The fifth block is a whole block of pad bytes 0x10 chained on the fourth
    // ciphertext block: the first block of encrypting those 16 bytes with the
    // fourth block as IV.
    CCipherKey chained;
    SetKey(chained, kSp800Key, Bytes(kSp800Cipher.end() - 16, kSp800Cipher.end()));
    Bytes padBlock;
    // These 16 bytes get a pad block of their own, so padBlock has 32 bytes and the comparison
    // takes the first 16.
    ASSERT_TRUE(Encrypt(chained, Bytes(16, 0x10), padBlock, 1024));
    EXPECT_EQ(Bytes(cipher.begin() + 64, cipher.end()), Bytes(padBlock.begin(), padBlock.begin() + 16));

    Bytes plain;
    ASSERT_TRUE(Decrypt(key, cipher, plain, 1024));
    EXPECT_EQ(plain, kSp800Plain);
}

TEST(CipherKeyLengths, OutputLengthFollowsPadding) {
    struct Case {
        uint32_t input;
        uint32_t output;
    };
    // The output is the input rounded down to whole blocks plus one more: 15 gives 16, 16 gives
    // 32, and 1000 gives 62 * 16 + 16 = 1008. The values sit on both sides of the block edges,
    // where a rounding mistake would show.
    const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
    CCipherKey key;
    // Both temporaries are gone after this statement, so the encryptions below rely on the key
    // object holding its own copies.
    SetKey(key, RandomBytes(16), RandomBytes(16));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes in = RandomBytes(c.input);
        Bytes cipher;
        ASSERT_TRUE(Encrypt(key, in, cipher, 4096));
        EXPECT_EQ(cipher.size(), c.output);
        Bytes plain;
        ASSERT_TRUE(Decrypt(key, cipher, plain, 4096));
        EXPECT_EQ(plain, in);
    }
}

TEST(CipherKeyLengths, EmptyInputGivesOneBlockOfPadding) {
    CCipherKey key;
    SetKey(key, RandomBytes(16), RandomBytes(16));
    Bytes cipher;
    // The room is exactly the one block needed, so asking for more than that would fail here.
    ASSERT_TRUE(Encrypt(key, {}, cipher, 16));
    ASSERT_EQ(cipher.size(), 16u);
    // That block is sixteen pad bytes of 16: the first block of encrypting
    // those bytes as data.
    Bytes sixteen;
    // Both encryptions start from the IV given to SetKey. If a call moved the stored IV on, the
    // two first blocks would differ.
    ASSERT_TRUE(Encrypt(key, Bytes(16, 0x10), sixteen, 32));
    EXPECT_EQ(cipher, Bytes(sixteen.begin(), sixteen.begin() + 16));

    Bytes plain;
    // A room of 0 is enough because the check concerns the plain length after the padding is taken
    // off, not the 16 bytes of ciphertext.
    ASSERT_TRUE(Decrypt(key, cipher, plain, 0));
    EXPECT_TRUE(plain.empty());
}

TEST(CipherKeyLengths, DecryptRefusesLengthsThatAreNotWholeBlocks) {
    CCipherKey key;
    SetKey(key, RandomBytes(16), RandomBytes(16));
    Bytes cipher;
    ASSERT_TRUE(Encrypt(key, RandomBytes(20), cipher, 1024));  // 32 bytes
    // Zero divides evenly by 16 but is refused too, since even an empty message encrypts to one
    // block. 17 and 31 have a whole block in front and must not be decrypted in part.
    for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{17}, std::size_t{31}}) {
        SCOPED_TRACE(length);
        Bytes in(cipher.begin(), cipher.begin() + static_cast<long>(std::min(length, cipher.size())));
        in.resize(length, 0);
        // A marker value that no successful call here would return, so finding it again shows that
        // a refused call leaves the length alone.
        uint32_t out = 99;
        Bytes buffer(64);
        EXPECT_FALSE(key.Decrypt(in.data(), static_cast<uint32_t>(in.size()), buffer.data(), out));
        EXPECT_EQ(out, 99u);
    }
}

// The first blocks of a CBC ciphertext decrypt to the first plain blocks, so
// a chosen last plain byte makes a ciphertext with any pad byte wanted.
TEST(CipherKeyPadding, BadPadBytesFail) {
    struct Case {
        const char* name;
        Bytes tail;  // the last bytes of the 32-byte plain text
        bool decrypts;
        // The plain length once the padding is off, for example 32 - 3 = 29. It is not looked at
        // for the failing cases.
        std::size_t result;
    };
    // A valid count lies between 1 and 16, so 0, 17 and 255 fail on the last byte alone. In 03 02
    // 03 the count is in range, but the byte between differs, which shows that all counted bytes
    // must be compared. A count of 16 takes away the whole last block.
    const Case cases[] = {
        {"pad byte 0", {0x00}, false, 0},
        {"pad byte 17", {0x11}, false, 0},
        {"pad byte 255", {0xFF}, false, 0},
        {"pad count 3, one byte differs", {0x03, 0x02, 0x03}, false, 0},
        {"pad count 3", {0x03, 0x03, 0x03}, true, 29},
        {"pad count 1", {0x01}, true, 31},
        {"pad count 16", Bytes(16, 0x10), true, 16},
    };
    CCipherKey key;
    SetKey(key, RandomBytes(16), RandomBytes(16));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain = RandomBytes(32);
        std::copy(c.tail.begin(), c.tail.end(), plain.end() - static_cast<long>(c.tail.size()));
        // Keep a pad that was not meant from forming by chance in front of the tail.
        if (!c.decrypts) plain[32 - c.tail.size() - 1] = 0xA5;
        Bytes cipher;
        ASSERT_TRUE(Encrypt(key, plain, cipher, 1024));
        // The 32 plain bytes encrypt to 48. Without the last block, decryption reads the chosen
        // tail as the padding.
        cipher.resize(32);  // drop the pad block
        Bytes out;
        // The passing cases need no guard byte in front of the tail: the last byte sets the count,
        // so a random 0x03 before 03 03 03 stays data.
        EXPECT_EQ(Decrypt(key, cipher, out, 1024), c.decrypts);
        if (c.decrypts) {
            ASSERT_EQ(out.size(), c.result);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
        }
    }
}

// Checks the exact limit in both directions with the same 40 bytes: encryption needs room for 48,
// decryption for 40. A refused call must hand the length back unchanged, so a caller cannot take
// it for the needed size.
TEST(CipherKeyCapacity, OneByteShortFailsAndKeepsTheLength) {
    CCipherKey key;
    SetKey(key, RandomBytes(16), RandomBytes(16));
    const Bytes in = RandomBytes(40);  // 48 bytes of ciphertext

    // The buffer is larger than any room stated below, so the refusals come from the length passed
    // in and not from the real size of the memory.
    Bytes out(64, 0);
    uint32_t length = 47;
    EXPECT_FALSE(key.Encrypt(in.data(), 40, out.data(), length));
    EXPECT_EQ(length, 47u);
    length = 48;
    ASSERT_TRUE(key.Encrypt(in.data(), 40, out.data(), length));
    EXPECT_EQ(length, 48u);

    const Bytes cipher(out.begin(), out.begin() + 48);
    Bytes plain(64, 0);
    // 39 is one less than the plain text. The 40 tried next is also below the 48 bytes of
    // ciphertext, so the room is not measured against the input.
    length = 39;
    EXPECT_FALSE(key.Decrypt(cipher.data(), 48, plain.data(), length));
    EXPECT_EQ(length, 39u);
    length = 40;
    ASSERT_TRUE(key.Decrypt(cipher.data(), 48, plain.data(), length));
    EXPECT_EQ(length, 40u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), plain.begin()));
}

// The holder's limit and the cipher's demand are separate rules. Setting a key that is too long
// cuts it to 256 bytes without an error, and the wrong size shows up later, when Encrypt returns
// false.
TEST(CipherKeyHolder, KeepsAtMost256BytesAndWorksOnlyWith16) {
    CCipherKey key;
    const Bytes iv = RandomBytes(16);
    key.SetKey(RandomBytes(300).data(), 300, iv.data());
    EXPECT_EQ(key.KeyLength(), 256u);

    Bytes out(64);
    uint32_t length = 64;
    EXPECT_FALSE(key.Encrypt(iv.data(), 16, out.data(), length)) << "only AES-128 keys are used";
    EXPECT_EQ(length, 64u);

    key.Clear();
    EXPECT_EQ(key.KeyLength(), 0u);
    // A cleared key has no bytes left to work with, so the call fails like one with a key of the
    // wrong size.
    EXPECT_FALSE(key.Encrypt(iv.data(), 16, out.data(), length));

    // Setting again replaces the key: same data, same IV, two keys, two results.
    const Bytes k1 = RandomBytes(16);
    const Bytes k2 = RandomBytes(16);
    Bytes c1, c2, c1again;
    SetKey(key, k1, iv);
    ASSERT_TRUE(Encrypt(key, iv, c1, 64));
    SetKey(key, k2, iv);
    ASSERT_TRUE(Encrypt(key, iv, c2, 64));
    SetKey(key, k1, iv);
    ASSERT_TRUE(Encrypt(key, iv, c1again, 64));
    EXPECT_NE(c1, c2);
    // Equal results after going from k1 to k2 and back show that nothing of the key in between
    // stays behind.
    EXPECT_EQ(c1, c1again);
}

TEST(Md5KnownAnswer, Rfc1321Suite) {
    struct Case {
        const char* input;
        const char* digest;
    };
    // The inputs reach past one 64-byte MD5 block: 62 bytes plus the padding and length field no
    // longer fit into one, and 80 bytes need a second one for the data itself.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Four bytes more than a digest, so the 16 expected below has to be set by the call and
        // cannot be the room handed back.
        unsigned char digest[20] = {};
        uint32_t length = sizeof digest;
        // strlen leaves the terminating zero out; hashing it too would change each digest. For ""
        // it gives a length of 0 with a pointer that is still valid.
        ASSERT_TRUE(ComputeMD5(reinterpret_cast<const unsigned char*>(c.input),
                               static_cast<uint32_t>(std::strlen(c.input)), digest, length));
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(Bytes(digest, digest + 16), FromHex(c.digest));
    }
}

// The array has 16 bytes throughout, so the stated length alone decides. The same call passes once
// it says 16.
TEST(Md5Capacity, UnderSixteenFails) {
    unsigned char digest[16] = {};
    uint32_t length = 15;
    EXPECT_FALSE(ComputeMD5(reinterpret_cast<const unsigned char*>("abc"), 3, digest, length));
    EXPECT_EQ(length, 15u);
    length = 16;
    EXPECT_TRUE(ComputeMD5(reinterpret_cast<const unsigned char*>("abc"), 3, digest, length));
}

TEST(OaepRandom, IsAvailable) { EXPECT_TRUE(CreateOaepRandom()); }

// RSAES-OAEP for each key size and both algorithm identifiers, checked by the
// receiver's own decryption.
struct OaepCase {
    int bits;
    // Chooses how the public key is labelled, not which key is used, so one private key decrypts
    // the output of both forms.
    bool x500;
};

// Each TEST_P below runs once for every entry of the instantiation further down. A new key size or
// identifier is added there and needs no change to the tests.
class PublicKeyEncrypt : public ::testing::TestWithParam<OaepCase> {
protected:
    const TestRsaKey& Key() const { return TestRsaKey::Shared(GetParam().bits); }
    Bytes Spki() const { return GetParam().x500 ? Key().X500PublicKeyInfo() : Key().PublicKeyInfo(); }
};

TEST_P(PublicKeyEncrypt, ReceiverDecryptsAtEveryInputLengthUpToTheLimit) {
    // k is the modulus length in bytes, which is also the length of each output: 128 for 1024
    // bits, 256 for 2048 and 512 for 4096.
    const std::size_t k = Key().ModulusSize();
    CPublicKey key;
    const Bytes spki = Spki();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the modulus, so the longest input is k - 42:
    // 86 bytes for a 1024-bit key and 470 for a 4096-bit one.
    for (std::size_t inputLength : {std::size_t{0}, std::size_t{1}, std::size_t{32}, k - 42}) {
        SCOPED_TRACE(inputLength);
        const Bytes in = RandomBytes(inputLength);
        // The room is 8 bytes more than needed, so the length of k must come from the call, and a
        // byte written too far lands on filler.
        Bytes out(k + 8, 0xEE);
        uint32_t length = static_cast<uint32_t>(out.size());
        ASSERT_TRUE(key.Encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), length));
        ASSERT_EQ(length, k);
        EXPECT_EQ(out[k], 0xEE) << "nothing written after the k bytes";
        Bytes plain;
        // The padding is random, so there is no fixed ciphertext to compare with. Undoing it with
        // the private key is the check.
        ASSERT_TRUE(Key().Decrypt(out.data(), length, plain));
        EXPECT_EQ(plain, in);
    }
}

TEST_P(PublicKeyEncrypt, InputOverTheLimitFails) {
    const std::size_t k = Key().ModulusSize();
    CPublicKey key;
    const Bytes spki = Spki();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    // One byte over the limit, 87 for a 1024-bit key. The output room of k would do, so the input
    // length is the sole cause of the refusal.
    const Bytes in = RandomBytes(k - 41);
    Bytes out(k);
    uint32_t length = static_cast<uint32_t>(k);
    EXPECT_FALSE(key.Encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), length));
    EXPECT_EQ(length, k);
}

TEST_P(PublicKeyEncrypt, RoomUnderTheModulusFailsAndKeepsTheLength) {
    const std::size_t k = Key().ModulusSize();
    CPublicKey key;
    const Bytes spki = Spki();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    const Bytes in = RandomBytes(32);
    Bytes out(k, 0xEE);
    // A short input does not make a short output: 32 bytes still need all k, so k - 1 is refused.
    // The buffer itself has k bytes, which keeps a stray write inside it and visible to the last
    // check.
    uint32_t length = static_cast<uint32_t>(k - 1);
    EXPECT_FALSE(key.Encrypt(in.data(), 32, out.data(), length));
    EXPECT_EQ(length, k - 1);
    EXPECT_EQ(out, Bytes(k, 0xEE)) << "a refused room is not written";
}

// OAEP mixes a new random seed into each encryption. With a fixed seed, equal inputs would give
// equal outputs and could be recognised without the private key.
TEST_P(PublicKeyEncrypt, TwoEncryptionsDifferYetDecryptAlike) {
    const std::size_t k = Key().ModulusSize();
    CPublicKey key;
    const Bytes spki = Spki();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    const Bytes in = RandomBytes(32);
    Bytes first(k), second(k);
    uint32_t firstLength = static_cast<uint32_t>(k), secondLength = static_cast<uint32_t>(k);
    ASSERT_TRUE(key.Encrypt(in.data(), 32, first.data(), firstLength));
    ASSERT_TRUE(key.Encrypt(in.data(), 32, second.data(), secondLength));
    EXPECT_NE(first, second);
    Bytes p1, p2;
    ASSERT_TRUE(Key().Decrypt(first, p1));
    ASSERT_TRUE(Key().Decrypt(second, p2));
    EXPECT_EQ(p1, in);
    EXPECT_EQ(p2, in);
}

// Several inputs under the key set up once: each output is a wrap of its own,
// with a seed of its own, also when two inputs are the same.
TEST_P(PublicKeyEncrypt, EachOfSeveralInputsDecryptsToItself) {
    const std::size_t k = Key().ModulusSize();
    CPublicKey key;
    const Bytes spki = Spki();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    const Bytes same = RandomBytes(32);
    // The same input stands first and last, so a seed shared across the call would show. Between
    // them are the shortest and the longest input allowed.
    const std::vector<Bytes> ins = {same, Bytes{}, RandomBytes(k - 42), same};
    // These point into the vectors held by ins, which must therefore stay alive and unchanged
    // until EncryptEach has returned.
    std::vector<const unsigned char*> inputs;
    std::vector<std::size_t> lengths;
    for (const Bytes& in : ins) {
        inputs.push_back(in.data());
        lengths.push_back(in.size());
    }
    Bytes out(ins.size() * k + 8, 0xEE);
    uint32_t length = static_cast<uint32_t>(out.size());
    ASSERT_TRUE(key.EncryptEach(inputs.data(), lengths.data(), ins.size(), out.data(), length));
    ASSERT_EQ(length, ins.size() * k);
    EXPECT_EQ(Bytes(out.begin() + length, out.end()), Bytes(8, 0xEE)) << "nothing written after the outputs";
    // Each output takes k bytes whatever its input length, so output i starts at i * k. With k =
    // 128 the third one is at byte 256, even though the input before it was empty.
    for (std::size_t i = 0; i < ins.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes plain;
        ASSERT_TRUE(Key().Decrypt(out.data() + i * k, static_cast<uint32_t>(k), plain));
        EXPECT_EQ(plain, ins[i]);
    }
    EXPECT_NE(Bytes(out.begin(), out.begin() + k), Bytes(out.begin() + 3 * k, out.begin() + 4 * k))
        << "the same input wrapped twice under one key still gets two seeds";
}

// A refusal of any one input, or a room for fewer than all outputs, fails the
// whole call before anything is written, whichever input is at fault.
TEST_P(PublicKeyEncrypt, SeveralInputsFailTogether) {
    const std::size_t k = Key().ModulusSize();
    CPublicKey key;
    const Bytes spki = Spki();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    const Bytes fits = RandomBytes(32);
    const Bytes tooLong = RandomBytes(k - 41);
    struct Case {
        const char* name;
        // Pointers to the two inputs above, so that a case can name them in either order without
        // copying.
        std::vector<const Bytes*> ins;
        std::size_t capacity;
    };
    // The case with the long input second matters most: a loop that encrypts as it checks would
    // already have written the first output. The last case is one byte short of two outputs, 255
    // for a 1024-bit key.
    const Case cases[] = {
        {"second input too long", {&fits, &tooLong}, 2 * k},
        {"first input too long", {&tooLong, &fits}, 2 * k},
        {"room for the first output only", {&fits, &fits}, 2 * k - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const unsigned char*> inputs;
        std::vector<std::size_t> lengths;
        for (const Bytes* in : c.ins) {
            inputs.push_back(in->data());
            lengths.push_back(in->size());
        }
        // The buffer has room for both outputs even where the stated capacity is smaller, so a
        // write beyond that capacity can be seen.
        Bytes out(2 * k, 0xEE);
        uint32_t length = static_cast<uint32_t>(c.capacity);
        EXPECT_FALSE(key.EncryptEach(inputs.data(), lengths.data(), inputs.size(), out.data(), length));
        EXPECT_EQ(length, c.capacity);
        EXPECT_EQ(out, Bytes(2 * k, 0xEE)) << "no output of a refused call is written";
    }
    uint32_t length = static_cast<uint32_t>(2 * k);
    Bytes out(2 * k);
    // A real pointer and length are passed with a count of 0, and the room is ample, so the count
    // alone causes the refusal.
    const unsigned char* none[] = {fits.data()};
    const std::size_t noneLengths[] = {fits.size()};
    EXPECT_FALSE(key.EncryptEach(none, noneLengths, 0, out.data(), length)) << "no inputs is no call";
}

INSTANTIATE_TEST_SUITE_P(KeySizesAndIdentifiers, PublicKeyEncrypt,
                         ::testing::Values(OaepCase{1024, false}, OaepCase{1024, true}, OaepCase{2048, false},
                                           OaepCase{2048, true}, OaepCase{4096, false}, OaepCase{4096, true}),
                         [](const ::testing::TestParamInfo<OaepCase>& info) {
                             // GoogleTest allows letters, digits and underscores in these names
                             // and needs them to be unique, as in "1024_x500".
                             return std::to_string(info.param.bits) + (info.param.x500 ? "_x500" : "_rsaEncryption");
                         });

TEST(PublicKeyLimits, With2048BitsInputsUpTo214Give256Bytes) {
    const TestRsaKey& rsa = TestRsaKey::Shared(2048);
    CPublicKey key;
    const Bytes spki = rsa.PublicKeyInfo();
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    // The limit is 256 - 42 = 214, and 215 is the first length refused. The length then stays at
    // the 300 passed in, while a success sets it to 256.
    for (uint32_t inputLength : {0u, 100u, 214u, 215u}) {
        SCOPED_TRACE(inputLength);
        const Bytes in = RandomBytes(inputLength);
        Bytes out(300);
        uint32_t length = 300;
        const bool ok = key.Encrypt(in.data(), inputLength, out.data(), length);
        EXPECT_EQ(ok, inputLength <= 214);
        EXPECT_EQ(length, ok ? 256u : 300u);
    }
}

TEST(PublicKeyHolder, KeepsAtMost2148BytesAndIgnoresBytesAfterTheKey) {
    const TestRsaKey& rsa = TestRsaKey::Shared(2048);
    Bytes material = rsa.PublicKeyInfo();
    // The key's bytes come first and the filler after them, so cutting the material to 2148 bytes
    // loses filler and no part of the key. The encoding states its own length, which tells where
    // the key ends.
    material.resize(3000, 0x5A);
    CPublicKey key;
    key.SetKey(material.data(), static_cast<uint32_t>(material.size()));
    EXPECT_EQ(key.KeyLength(), 2148u);
    Bytes out(256);
    uint32_t length = 256;
    const Bytes in = RandomBytes(32);
    ASSERT_TRUE(key.Encrypt(in.data(), 32, out.data(), length));
    Bytes plain;
    // Decrypting proves that the right key was read from the front, which a successful Encrypt
    // alone would not.
    ASSERT_TRUE(rsa.Decrypt(out, plain));
    EXPECT_EQ(plain, in);

    key.Clear();
    EXPECT_EQ(key.KeyLength(), 0u);
    length = 256;
    EXPECT_FALSE(key.Encrypt(in.data(), 32, out.data(), length));
}

TEST(PublicKeyHolder, OtherAlgorithmIdentifiersAreRefused) {
    const TestRsaKey& rsa = TestRsaKey::Shared(1024);
    struct Case {
        const char* name;
        Bytes oid;
    };
    // The last two cases are an accepted identifier with its end missing and one with an arc
    // added. A comparison that stopped at the shorter length would let them through.
    const Case cases[] = {
        {"id-ecPublicKey 1.2.840.10045.2.1", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}},
        {"RSASSA-PSS 1.2.840.113549.1.1.10", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}},
        {"X.500 RSA one arc short 2.5.8.1", {0x55, 0x08, 0x01}},
        {"rsaEncryption with an extra arc", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key itself is valid and the parameters are a DER NULL, so the identifier is what
        // differs from a key that works.
        const Bytes spki = rsa.PublicKeyInfoWith(c.oid, TestSupport::DerElement(0x05, {}));
        CPublicKey key;
        key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
        Bytes out(128);
        uint32_t length = 128;
        const Bytes in = RandomBytes(16);
        EXPECT_FALSE(key.Encrypt(in.data(), 16, out.data(), length));
        EXPECT_EQ(length, 128u);
    }
}

// A weak key is refused like one that does not decode, with a trace line
// that says why and carries nothing of the input.
TEST(PublicKeyHolder, WeakKeysAreRefusedWithATraceLine) {
    // A sound 2048-bit modulus, so the first two cases fail for their exponent and not for their
    // size.
    const Bytes modulus = TestSupport::ModulusOf(TestRsaKey::Shared(2048));
    struct Case {
        const char* name;
        Bytes spki;
        const char* reason;
    };
    // Each exponent breaks one rule: 1 is odd but below 3, and 4 is large enough but even. The
    // expected reasons differ, so the trace must name the rule that was broken.
    const Case cases[] = {
        {"exponent 1", TestSupport::RsaPublicKeyInfoOf(modulus, {0x01}), "public exponent is below 3"},
        {"exponent 4", TestSupport::RsaPublicKeyInfoOf(modulus, {0x04}), "public exponent is even"},
        {"a 768-bit key", TestRsaKey::Shared(768).PublicKeyInfo(), "fewer than 1024 bits"},
    };
    // A fixed, recognisable pattern, which the last check searches for in the trace.
    const Bytes in(32, 0x5C);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before SetKey, so the text holds this case's lines alone,
        // whether SetKey or Encrypt writes them.
        TestSupport::DebugCapture debug;
        CPublicKey key;
        key.SetKey(c.spki.data(), static_cast<uint32_t>(c.spki.size()));
        Bytes out(512, 0xEE);
        uint32_t length = 512;
        EXPECT_FALSE(key.Encrypt(in.data(), 32, out.data(), length));
        EXPECT_EQ(length, 512u);
        EXPECT_EQ(out, Bytes(512, 0xEE)) << "nothing written";
        const std::string trace = debug.Text();
        // rfind with position 0 looks at the start alone, so the prefix must open the trace and
        // not merely occur in it.
        EXPECT_EQ(trace.rfind("EK: ", 0), 0u) << trace;
        EXPECT_NE(trace.find(c.reason), std::string::npos) << trace;
        EXPECT_EQ(trace.find(std::string(in.begin(), in.end())), std::string::npos);
    }
}
