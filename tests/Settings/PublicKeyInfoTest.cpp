// Decoding of the server's public key: a bounded walk of the DER
// SubjectPublicKeyInfo. Hand-made bytes here, because the bytes are the point.
#include <gtest/gtest.h>

#include <vector>

#include "Settings/PublicKeyInfo.h"
#include "SettingsFixture.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::DerElement;
using TestSupport::TestRsaKey;

namespace {

// Builds SubjectPublicKeyInfo structures out of nested tag-length-content elements and runs them
// through the decoder, which reports the modulus and exponent as parts. Decoding judges the
// structure only; RsaPublicKeyWeakness then judges the numbers and returns null for a key it
// accepts. Most inputs are a well-formed key with one thing changed, so a refusal can be traced to
// that change.
const Bytes kRsaEncryptionOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// Content bytes only; DerElement puts the tag and length in front.
const Bytes kX500RsaOid = {0x55, 0x08, 0x01, 0x01};

// Joins the parts in order. An empty part adds nothing, which is how an absent element is written
// in the cases below.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An SPKI around a modulus INTEGER whose content is given as is.
Bytes SpkiWithIntegers(const Bytes& modulusContent, const Bytes& exponentContent, const Bytes& oid = kRsaEncryptionOid,
                       unsigned char unusedBits = 0) {
    // Built from the inside out, because a DER length stands before its content and must already
    // be known. 0x30 is SEQUENCE and 0x02 INTEGER.
    const Bytes key = DerElement(0x30, Cat({DerElement(0x02, modulusContent), DerElement(0x02, exponentContent)}));
    const Bytes algorithm = DerElement(0x30, Cat({DerElement(0x06, oid), DerElement(0x05, {})}));
    // The first content byte of a BIT STRING (0x03) counts the unused bits at its end, so it goes
    // before the key.
    return DerElement(0x30, Cat({algorithm, DerElement(0x03, Cat({{unusedBits}, key}))}));
}

// A positive modulus of n bytes: the top byte without its high bit.
Bytes Modulus(std::size_t n) {
    // 0xC3 has its high bit set and would make the INTEGER negative; 0x5A in front keeps it
    // positive without an added zero byte, so the content is exactly n bytes. The number has 8n -
    // 1 bits, and n must be at least 1.
    Bytes m(n, 0xC3);
    m[0] = 0x5A;
    return m;
}

// Callers that need only the verdict leave out the pointer, and the parts go into a local that is
// dropped.
bool Decodes(const Bytes& der, RsaPublicKeyParts* parts = nullptr) {
    RsaPublicKeyParts scratch;
    return DecodeRsaPublicKeyInfo(der.data(), der.size(), parts != nullptr ? *parts : scratch);
}

}  // namespace

TEST(PublicKeyInfo, LibraryEncodedKeyGivesItsModulusAndExponent) {
    const TestRsaKey& rsa = TestRsaKey::Shared(1024);
    for (const Bytes& spki : {rsa.PublicKeyInfo(), rsa.X500PublicKeyInfo()}) {
        RsaPublicKeyParts parts;
        ASSERT_TRUE(Decodes(spki, &parts));
        EXPECT_EQ(parts.modulusLength, 128u);
        // A 1024-bit modulus has its top bit set, so DER stores it as 129 bytes with a zero in
        // front. The decoder must report the 128 bytes behind that zero.
        EXPECT_EQ(parts.modulus[0] & 0x80, 0x80) << "leading zero byte dropped";
        EXPECT_EQ(Bytes(parts.publicExponent, parts.publicExponent + parts.publicExponentLength),
                  (Bytes{0x01, 0x00, 0x01}));
    }
}

TEST(PublicKeyInfo, EveryTruncationIsRefused) {
    const Bytes spki = TestRsaKey::Shared(1024).PublicKeyInfo();
    // Only the stated length shrinks; the remaining bytes still follow in memory. A decoder that
    // read past its limit would find a valid key there and fail the test.
    for (std::size_t length = 0; length < spki.size(); ++length) {
        SCOPED_TRACE(length);
        RsaPublicKeyParts parts;
        EXPECT_FALSE(DecodeRsaPublicKeyInfo(spki.data(), length, parts));
    }
}

TEST(PublicKeyInfo, ModulusSizesFrom12BytesTo4096Bits) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    // The pairs 11/12 and 512/513 stand on either side of the two limits.
    const Case cases[] = {{11, false}, {12, true}, {256, true}, {512, true}, {513, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        RsaPublicKeyParts parts;
        // The encoded bytes are a temporary that ends with this statement, so afterwards only the
        // length, a plain number, is read.
        EXPECT_EQ(Decodes(SpkiWithIntegers(Modulus(c.bytes), {0x03}), &parts), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(parts.modulusLength, c.bytes);
        }
    }
    // 4096 bits with the DER zero byte in front is still 512 bytes.
    Bytes top(512, 0xFF);
    // The content is now 513 bytes, yet it passes where the 513-byte modulus above fails: the
    // limit applies after the zero is dropped.
    top.insert(top.begin(), 0x00);
    EXPECT_TRUE(Decodes(SpkiWithIntegers(top, {0x03})));
}

TEST(PublicKeyInfo, MalformedStructuresAreRefused) {
    const Bytes good = SpkiWithIntegers(Modulus(64), {0x01, 0x00, 0x01});
    // Shows that the unaltered structure decodes; without this, the refusals below would prove
    // little.
    ASSERT_TRUE(Decodes(good));
    Bytes indefinite = good;
    // The content is 91 bytes, under 128, so byte 1 is the whole length field. 0x80 there means
    // indefinite length, which DER forbids.
    indefinite[1] = 0x80;
    // 0x85 announces five length bytes. Their value, 16, fits in the 33 bytes that follow, so this
    // length does not run past the end.
    Bytes fiveLengthBytes = {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x10};
    fiveLengthBytes.resize(40, 0);
    // 0x82 announces two length bytes, which claim 65535 bytes where 90 follow.
    Bytes overlong = {0x30, 0x82, 0xFF, 0xFF};
    overlong.insert(overlong.end(), good.begin() + 3, good.end());
    Bytes wrongOuterTag = good;
    wrongOuterTag[0] = 0x31;

    // Whole elements for the cases that add, drop or replace one, which SpkiWithIntegers cannot
    // express.
    const Bytes key = DerElement(0x30, Cat({DerElement(0x02, Modulus(64)), DerElement(0x02, {0x03})}));
    const Bytes algorithm = DerElement(0x30, Cat({DerElement(0x06, kRsaEncryptionOid), DerElement(0x05, {})}));
    const Bytes bits = DerElement(0x03, Cat({{0x00}, key}));

    struct Case {
        const char* name;
        Bytes der;
    };
    // Extra elements or bytes inside the structure are refused at each level, unlike bytes after
    // its end, which the next test accepts.
    const Case cases[] = {
        {"indefinite length", indefinite},
        {"five length bytes", fiveLengthBytes},
        {"length past the end", overlong},
        {"outer tag not SEQUENCE", wrongOuterTag},
        {"negative modulus", SpkiWithIntegers(Bytes(64, 0xC3), {0x03})},
        {"zero exponent", SpkiWithIntegers(Modulus(64), {0x00})},
        {"empty exponent", SpkiWithIntegers(Modulus(64), {})},
        {"unused bits in the bit string", SpkiWithIntegers(Modulus(64), {0x03}, kRsaEncryptionOid, 1)},
        {"an element after the bit string", DerElement(0x30, Cat({algorithm, bits, DerElement(0x05, {})}))},
        {"bit string missing", DerElement(0x30, algorithm)},
        {"key not a SEQUENCE",
         DerElement(0x30, Cat({algorithm, DerElement(0x03, Cat({{0x00}, DerElement(0x31, {})}))}))},
        {"a third integer in the key",
         DerElement(0x30, Cat({algorithm, DerElement(0x03, Cat({{0x00}, DerElement(0x30, Cat({DerElement(0x02, Modulus(64)), DerElement(0x02, {0x03}), DerElement(0x02, {0x01})}))}))}))},
        {"bytes after the key inside the bit string",
         DerElement(0x30, Cat({algorithm, DerElement(0x03, Cat({{0x00}, key, {0x00}}))}))},
        {"no OBJECT IDENTIFIER", DerElement(0x30, Cat({DerElement(0x30, DerElement(0x05, {})), bits}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decodes(c.der));
    }
}

TEST(PublicKeyInfo, ParametersAndTrailingBytesPlayNoPart) {
    const Bytes key = DerElement(0x30, Cat({DerElement(0x02, Modulus(64)), DerElement(0x02, {0x03})}));
    const Bytes bits = DerElement(0x03, Cat({{0x00}, key}));
    // No parameters at all, NULL, and an INTEGER.
    for (const Bytes& parameters : {Bytes{}, DerElement(0x05, {}), DerElement(0x02, {0x02, 0x00})}) {
        const Bytes algorithm = DerElement(0x30, Cat({DerElement(0x06, kX500RsaOid), parameters}));
        Bytes spki = DerElement(0x30, Cat({algorithm, bits}));
        EXPECT_TRUE(Decodes(spki));
        // These two bytes lie beyond the length given in the outer header.
        spki.insert(spki.end(), {0xDE, 0xAD});
        EXPECT_TRUE(Decodes(spki)) << "bytes after the structure are not looked at";
    }
}

TEST(PublicKeyInfo, KeysThatCannotProtectTheSecretsAreNamedWeak) {
    // 1024 bits exactly: the top byte's high bit set. One bit less: 0x7F.
    Bytes modulus1024(128, 0xC3);
    // Starts with 0xC3, so SpkiWithIntegers would encode it as negative; RsaPublicKeyInfoOf below
    // takes the plain number.
    Bytes modulus1023 = modulus1024;
    modulus1023[0] = 0x7F;
    struct Case {
        const char* name;
        Bytes modulus;
        Bytes exponent;
        bool weak;
    };
    // The six-byte exponents do not fit in 32 bits. Cut to their low four bytes they would read as
    // 1 and 2, so the odd one would be wrongly refused. The length and the last byte must be
    // looked at instead.
    const Case cases[] = {
        {"1024 bits, exponent 65537", modulus1024, {0x01, 0x00, 0x01}, false},
        {"1024 bits, exponent 3", modulus1024, {0x03}, false},
        {"4096 bits, a long odd exponent", Modulus(512), {0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, false},
        {"1023 bits", modulus1023, {0x01, 0x00, 0x01}, true},
        {"96 bytes", Modulus(96), {0x01, 0x00, 0x01}, true},
        {"exponent 1", modulus1024, {0x01}, true},
        {"exponent 2", modulus1024, {0x02}, true},
        {"exponent 65536", modulus1024, {0x01, 0x00, 0x00}, true},
        {"a long even exponent", modulus1024, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parts point into the bytes, which must outlive them.
        const Bytes der = TestSupport::RsaPublicKeyInfoOf(c.modulus, c.exponent);
        RsaPublicKeyParts parts;
        // Every case must decode, refused or not, so that the verdict below is about strength and
        // not form.
        ASSERT_TRUE(Decodes(der, &parts));
        EXPECT_EQ(RsaPublicKeyWeakness(parts) != nullptr, c.weak);
    }
    // A key from the library at the smallest size passes.
    const Bytes library = TestRsaKey::Shared(1024).PublicKeyInfo();
    RsaPublicKeyParts parts;
    ASSERT_TRUE(Decodes(library, &parts));
    EXPECT_EQ(RsaPublicKeyWeakness(parts), nullptr);
}
