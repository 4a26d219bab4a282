// The reference receiver on chunks that the log store hands out over a real
// log, and on those chunks damaged in every way a chunk can be damaged.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Receiver.h"
#include "SettingsFixture.h"
#include "ToolsFixture.h"
#include "TestSupport.h"
#include "UploadController/SettingsBesideLog.h"
#include "Util/ByteOrder.h"

namespace {

using ToolsTest::Bytes;
using TestSupport::TempDir;

using ToolsTest::PayloadFor;

const Tools::ReceiverKey& SharedKey() { return ToolsTest::SharedReceiverKey(); }

const Tools::ReceiverKey& OtherKey() {
    static const Tools::ReceiverKey key = ToolsTest::GenerateReceiverKey();
    return key;
}

// A real log of an installation: the settings sealed beside it with the
// shared key's public half, three bundles of 0, 100 and 700 bytes.
class RealLog {
public:
    explicit RealLog(Tracking::GuidMode guidMode) : install_(guidMode) {
        install_.WriteLog({0, 100, 700});
        store_.SetLogPath(install_.LogPath().c_str());
        store_.SetSettingsSource(&Tracking::SettingsBesideLog());
        store_.SetGuidOn(Tracking::GuidModeByte(guidMode));
    }

    // The next chunk as the store hands it out.
    Bytes Chunk(uint32_t capacity = 8192) {
        Bytes chunk(capacity);
        uint32_t length = capacity;
        const char* cookie = store_.GetBundles(chunk.data(), &length, capacity);
        EXPECT_NE(cookie, nullptr);
        cookie_ = cookie ? cookie : "";
        chunk.resize(length);
        return chunk;
    }

    Tracking::CLogIO& Store() { return store_; }
    const std::string& Cookie() const { return cookie_; }
    const std::vector<Bytes>& Payloads() const { return install_.Payloads(); }
    const TestSupport::SettingsValues& Values() const { return install_.Values(); }

private:
    ToolsTest::Installation install_;
    Tracking::CLogIO store_;
    std::string cookie_;
};

class ToolsReceiverOnStoreChunks : public ::testing::TestWithParam<Tracking::GuidMode> {};

TEST_P(ToolsReceiverOnStoreChunks, FindsKeyBlockAndEveryBundle) {
    RealLog log(GetParam());
    const Bytes chunk = log.Chunk();
    const Tools::ReceivedChunk received = Tools::ReceiveChunk(chunk, SharedKey());

    ASSERT_TRUE(received.ok) << received.error;
    EXPECT_EQ(received.Cookie(), log.Cookie());
    EXPECT_EQ(received.Cookie(), "0,1,2,3");
    ASSERT_TRUE(received.keyBlock.has_value());
    const Tools::ReceivedKeyBlock& block = *received.keyBlock;
    EXPECT_TRUE(block.verified) << block.problem;
    EXPECT_EQ(block.userId, 0x0123456789ABCDEFull);
    EXPECT_EQ(block.tkSecretGen, 7);
    EXPECT_EQ(block.wrappedLength1, 256u);
    EXPECT_EQ(Bytes(block.userSecret.bytes.begin(), block.userSecret.bytes.end()), *log.Values().userSecret);
    EXPECT_EQ(Bytes(block.userInitVector.bytes.begin(), block.userInitVector.bytes.end()),
              *log.Values().userInitVector);

    ASSERT_EQ(received.bundles.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Tools::ReceivedBundle& bundle = received.bundles[i];
        EXPECT_EQ(bundle.number, i + 1);
        EXPECT_EQ(bundle.userId, 0x0123456789ABCDEFull);
        EXPECT_EQ(bundle.payload, log.Payloads()[i]);
        const bool vek1 = GetParam() == Tracking::GuidMode::Vek1;
        EXPECT_EQ(bundle.form, vek1 ? Tools::FrameForm::Vek1 : Tools::FrameForm::Vek0);
        if (vek1) {
            EXPECT_EQ(std::string(bundle.recordId.begin(), bundle.recordId.end()), std::string(32, 'F'));
        }
    }
}

TEST_P(ToolsReceiverOnStoreChunks, ChunkWithoutKeyBlockAfterAcknowledgement) {
    RealLog log(GetParam());
    // A chunk that takes only the key block, acknowledged: the next one
    // starts straight with bundle 1.
    log.Chunk(560);
    ASSERT_EQ(log.Cookie(), "0");
    log.Store().AcknowledgeUpload("0");
    const Tools::ReceivedChunk received = Tools::ReceiveChunk(log.Chunk(), SharedKey());
    ASSERT_TRUE(received.ok) << received.error;
    EXPECT_FALSE(received.keyBlock.has_value());
    EXPECT_EQ(received.Cookie(), "1,2,3");
}

TEST_P(ToolsReceiverOnStoreChunks, ResentKeyBlockDiffersYetUnwrapsToTheSameValues) {
    RealLog log(GetParam());
    const Bytes first = log.Chunk();
    log.Store().AcknowledgeUpload(log.Cookie().c_str());
    log.Store().RequestKeyResend();
    const Bytes second = log.Chunk();
    ASSERT_EQ(log.Cookie(), "0");

    const Tools::ReceivedChunk a = Tools::ReceiveChunk(first, SharedKey());
    const Tools::ReceivedChunk b = Tools::ReceiveChunk(second, SharedKey());
    ASSERT_TRUE(a.ok && b.ok) << a.error << " / " << b.error;
    EXPECT_NE(Bytes(first.begin(), first.begin() + 544), Bytes(second.begin(), second.begin() + 544));
    EXPECT_EQ(a.keyBlock->userSecret.bytes, b.keyBlock->userSecret.bytes);
    EXPECT_EQ(a.keyBlock->userInitVector.bytes, b.keyBlock->userInitVector.bytes);
}

TEST_P(ToolsReceiverOnStoreChunks, WrongKeyLeavesKeyBlockUnverified) {
    RealLog log(GetParam());
    const Tools::ReceivedChunk received = Tools::ReceiveChunk(log.Chunk(), OtherKey());
    EXPECT_FALSE(received.ok);
    ASSERT_TRUE(received.keyBlock.has_value());
    EXPECT_FALSE(received.keyBlock->verified);
    EXPECT_NE(received.error.find("not verified"), std::string::npos) << received.error;
    EXPECT_EQ(received.bundles.size(), 3u);
}

TEST_P(ToolsReceiverOnStoreChunks, EveryPrefixDecodesOnlyAtFrameBoundaries) {
    RealLog log(GetParam());
    const Bytes chunk = log.Chunk();
    const Tools::ReceivedChunk whole = Tools::ReceiveChunk(chunk, SharedKey());
    ASSERT_TRUE(whole.ok);
    std::vector<std::size_t> boundaries;
    for (const Tools::ReceivedBundle& bundle : whole.bundles) boundaries.push_back(bundle.offset);
    boundaries.push_back(chunk.size());
    for (std::size_t length = 0; length < chunk.size(); ++length) {
        // A copy of exactly that length, so that a read past it is a fault.
        const Bytes prefix(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length));
        const Tools::ReceivedChunk received = Tools::ReceiveChunk(prefix, SharedKey());
        const bool boundary =
            length != 0 && std::find(boundaries.begin(), boundaries.end(), length) != boundaries.end();
        EXPECT_EQ(received.ok, boundary) << "prefix of " << length << " bytes: " << received.error;
        if (!boundary) {
            EXPECT_FALSE(received.error.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ToolsFrameForms, ToolsReceiverOnStoreChunks,
                         ::testing::Values(Tracking::GuidMode::Vek0, Tracking::GuidMode::Vek1), [](const auto& info) {
                             return info.param == Tracking::GuidMode::Vek1 ? std::string("Vek1") : std::string("Vek0");
                         });

// RSAES-OAEP (SHA-1) of plain under the shared key's public half: lets a test
// build a key block whose wrapped values are well formed but wrong inside.
Bytes Wrap(const Bytes& plain) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(SharedKey().get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1());
    std::size_t length = 512;
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()), 1);
    out.resize(length);
    return out;
}

// A key block from its parts, every field little-endian.
Bytes KeyBlock(const Bytes& wrapped1, const Bytes& wrapped2) {
    Bytes block(32 + wrapped1.size() + wrapped2.size());
    std::memcpy(block.data(), "VEK0", 4);
    Tracking::EncodeFixed64(&block[4], 42);
    Tracking::EncodeFixed32(&block[12], 0);
    Tracking::EncodeFixed32(&block[16], static_cast<uint32_t>(block.size() - 20));
    Tracking::EncodeFixed32(&block[20], 3);
    Tracking::EncodeFixed32(&block[24], static_cast<uint32_t>(wrapped1.size()));
    std::memcpy(&block[28], wrapped1.data(), wrapped1.size());
    Tracking::EncodeFixed32(&block[28 + wrapped1.size()], static_cast<uint32_t>(wrapped2.size()));
    std::memcpy(&block[32 + wrapped1.size()], wrapped2.data(), wrapped2.size());
    return block;
}

Bytes ValueWithDigest(const Bytes& value) {
    Bytes plain = value;
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(value.data(), value.size(), digest, &length, EVP_md5(), nullptr);
    plain.insert(plain.end(), digest, digest + 16);
    return plain;
}

TEST(ToolsReceiverKeyBlock, HandMadeBlockWithGoodValuesVerifies) {
    const Bytes secret(16, 0x11);
    const Bytes iv(16, 0x22);
    const Tools::ReceivedChunk received =
        Tools::ReceiveChunk(KeyBlock(Wrap(ValueWithDigest(secret)), Wrap(ValueWithDigest(iv))), SharedKey());
    ASSERT_TRUE(received.ok) << received.error;
    EXPECT_EQ(received.keyBlock->userId, 42u);
    EXPECT_EQ(received.keyBlock->tkSecretGen, 3);
    EXPECT_EQ(Bytes(received.keyBlock->userSecret.bytes.begin(), received.keyBlock->userSecret.bytes.end()), secret);
}

// Wrapped values that decrypt but do not hold a value and its digest.
TEST(ToolsReceiverKeyBlock, WellWrappedWrongContentIsNotVerified) {
    const Bytes good = Wrap(ValueWithDigest(Bytes(16, 0x33)));
    Bytes badDigest = ValueWithDigest(Bytes(16, 0x44));
    badDigest[31] ^= 1;
    const struct {
        const char* name;
        Bytes wrapped1;
        Bytes wrapped2;
        const char* expected;
    } cases[] = {
        {"secret digest wrong", Wrap(badDigest), good, "MD5"},
        {"init vector digest wrong", good, Wrap(badDigest), "initialisation vector"},
        {"secret of 31 bytes", Wrap(Bytes(31, 1)), good, "not 32"},
        {"init vector of 33 bytes", good, Wrap(Bytes(33, 1)), "not 32"},
    };
    for (const auto& c : cases) {
        const Tools::ReceivedChunk received = Tools::ReceiveChunk(KeyBlock(c.wrapped1, c.wrapped2), SharedKey());
        EXPECT_FALSE(received.ok) << c.name;
        ASSERT_TRUE(received.keyBlock.has_value()) << c.name;
        EXPECT_FALSE(received.keyBlock->verified) << c.name;
        EXPECT_NE(received.error.find(c.expected), std::string::npos) << c.name << ": " << received.error;
    }
}

// A good chunk (key block and three VEK1 bundles) with one thing broken.
struct Damage {
    const char* name;
    void (*apply)(Bytes& chunk);
    const char* expected;  // part of the error
};

void PutU32(Bytes& chunk, std::size_t at, uint32_t value) { Tracking::EncodeFixed32(&chunk[at], value); }

const Damage kDamages[] = {
    {"empty chunk", [](Bytes& c) { c.clear(); }, "empty chunk"},
    {"three bytes", [](Bytes& c) { c.resize(3); }, "no magic"},
    {"unknown magic", [](Bytes& c) { c[3] = '7'; }, "unknown record magic"},
    {"garbage after the last frame", [](Bytes& c) { c.insert(c.end(), {'x', 'y', 'z', 'w', 1}); }, "unknown record magic"},
    {"key block prefix cut", [](Bytes& c) { c.resize(19); }, "20-byte prefix"},
    {"key block length past the end", [](Bytes& c) { PutU32(c, 16, 0xFFFFFFFFu); }, "exceeds"},
    {"key block too short for its fields", [](Bytes& c) {
         // A key block of 8 payload bytes, then the bundles as before.
         Bytes shortBlock(c.begin(), c.begin() + 28);
         PutU32(shortBlock, 16, 8);
         c.erase(c.begin(), c.begin() + 544);
         c.insert(c.begin(), shortBlock.begin(), shortBlock.end());
     }, "too short"},
    {"first wrapped length past the block", [](Bytes& c) { PutU32(c, 24, 0x7FFFFFFFu); }, "first wrapped length"},
    {"second wrapped length too long", [](Bytes& c) { PutU32(c, 28 + 256, 257); }, "second wrapped length"},
    {"second wrapped length too short", [](Bytes& c) { PutU32(c, 28 + 256, 255); }, "second wrapped length"},
    {"wrapped value flipped", [](Bytes& c) { c[100] ^= 0x80; }, "does not unwrap"},
    {"VEK1 prefix cut", [](Bytes& c) { c.resize(544 + 51); }, "52-byte prefix"},
    {"VEK1 payload length past the end", [](Bytes& c) { PutU32(c, 544 + 48, 0x80000000u); }, "exceeds"},
    {"last payload one byte short", [](Bytes& c) { c.pop_back(); }, "exceeds"},
    {"VEK1 frame numbered 0", [](Bytes& c) { PutU32(c, 544 + 44, 0); }, "bundle number 0"},
    {"key block behind a bundle", [](Bytes& c) {
         Bytes block(c.begin(), c.begin() + 544);
         c.erase(c.begin(), c.begin() + 544);
         c.insert(c.end(), block.begin(), block.end());
     }, "after the head"},
};

TEST(ToolsReceiverOnDamagedChunks, EachDamageGivesOneLineAndNoRead) {
    RealLog log(Tracking::GuidMode::Vek1);
    const Bytes good = log.Chunk();
    ASSERT_TRUE(Tools::ReceiveChunk(good, SharedKey()).ok);
    ASSERT_EQ(Tracking::DecodeFixed32(&good[16]), 524u);  // 2048-bit key block as the fixture expects
    for (const Damage& damage : kDamages) {
        Bytes chunk = good;
        damage.apply(chunk);
        chunk.shrink_to_fit();
        const Tools::ReceivedChunk received = Tools::ReceiveChunk(chunk, SharedKey());
        EXPECT_FALSE(received.ok) << damage.name;
        EXPECT_NE(received.error.find(damage.expected), std::string::npos) << damage.name << ": " << received.error;
        EXPECT_EQ(received.error.find('\n'), std::string::npos) << damage.name;
    }
}

TEST(ToolsReceiverReport, ShowsFingerprintsNeverTheSecrets) {
    RealLog log(Tracking::GuidMode::Vek0);
    const Tools::ReceivedChunk received = Tools::ReceiveChunk(log.Chunk(), SharedKey());
    ASSERT_TRUE(received.ok);
    std::ostringstream report;
    Tools::PrintReceivedChunk(received, report, "chunk");
    const std::string text = report.str();
    EXPECT_NE(text.find("verified"), std::string::npos);
    EXPECT_NE(text.find("bundle 3"), std::string::npos);
    EXPECT_NE(text.find(Tools::Fingerprint(log.Payloads()[2])), std::string::npos);
    for (const Bytes* secret : {&*log.Values().userSecret, &*log.Values().userInitVector}) {
        const std::string hex = TestSupport::HexText(*secret);
        std::string upper = hex;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(text.find(hex.substr(0, 8)), std::string::npos);
        EXPECT_EQ(text.find(upper.substr(0, 8)), std::string::npos);
    }
}

TEST(ToolsReceiverKeyFile, RefusesWhatIsNoRsaPrivateKey) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(Tools::ReceiverKey::FromPemFile(dir / "missing.pem", error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
    TestSupport::WriteFileText(dir / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_FALSE(Tools::ReceiverKey::FromPemFile(dir / "garbage.pem", error));
    EXPECT_NE(error.find("not a PEM private key"), std::string::npos);

    TestSupport::WriteFileText(dir / "good.pem", SharedKey().PrivateKeyPem());
    const std::optional<Tools::ReceiverKey> back = Tools::ReceiverKey::FromPemFile(dir / "good.pem", error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(back->PublicKeyInfo(), SharedKey().PublicKeyInfo());
}

}  // namespace
