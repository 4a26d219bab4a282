// The key block in the log store's chunks: first in the chunk while the log
// asks for it, named 0 in the cookie, cleared by the acknowledgement of that
// chunk, requested again by a resend, and left pending when it cannot be built.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Settings/Crypto.h"
#include "SettingsFixture.h"
#include "UploadController/SettingsBesideLog.h"
#include "Util/ByteOrder.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::CompleteSettings;
using TestSupport::ScopedKeyMaterial;
using TestSupport::SettingsValues;
using TestSupport::TempDir;
using TestSupport::TestRsaKey;

namespace {

// Room for the key block and the fixture's small bundles together: 544 bytes of block leave 15840
// for frames.
constexpr uint32_t kChunkRoom = 16384;
// Size of a key block whose two secrets are wrapped with a 2048-bit key: 28 bytes up to the first
// wrapped value, 256 for it, 4 more, then 256 for the second, 28 + 256 + 4 + 256 = 544. Another
// RSA key size changes it.
constexpr uint32_t kKeyBlockSize2048 = 544;

// Uses EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
// value.
Bytes Md5(const Bytes& value) {
    unsigned char digest[16];
    uint32_t length = 16;
    EXPECT_TRUE(ComputeMD5(value.data(), static_cast<uint32_t>(value.size()), digest, length));
    return Bytes(digest, digest + 16);
}

// One answer of the store, with the cookie copied into a string so that a test can still use it
// after further calls to the store.
struct Chunk {
    std::string cookie;  // empty: none
    Bytes bytes;
};

// Runs each test once per GUID mode against a real log file. The writer adds bundles, the store
// reads and acknowledges them, and the header is read back from disk to see what was really
// recorded.
class KeyBlockChunks : public ::testing::TestWithParam<GuidMode> {
protected:
    GuidMode Mode() const { return GetParam(); }

    // A log made by the writer from the settings, with two bundles in it.
    void MakeLog(const SettingsValues& values) {
        std::filesystem::create_directories(std::filesystem::path(logPath_).parent_path());
        // The settings go down before the log is created: creation is given only the path and the
        // mode, and the new header takes its user identifier from them.
        ASSERT_TRUE(TestSupport::WriteSettingsBeside(logPath_, values));
        ASSERT_TRUE(CreateLogFileFromSettings(logPath_.c_str(), Mode()));
        // These become bundles 1 and 2, the numbers the tests expect in cookies.
        AddBundle(100);
        AddBundle(200);
        store_.SetLogPath(logPath_.c_str());
        store_.SetSettingsSource(&SettingsBesideLog());
        store_.SetGuidOn(GuidModeByte(Mode()));
    }

    void AddBundle(std::size_t size) {
        // A fresh writer for each bundle, gone before the store reads again. Numbering carries on
        // from the log itself: the first bundle added after MakeLog is 3, even when 1 and 2 are
        // already acknowledged.
        CLogWriter writer(logPath_.c_str(), Mode());
        const Bytes payload = TestSupport::RandomBytes(size);
        ASSERT_NE(writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())), 0u);
    }

    Chunk NextChunk() {
        Chunk chunk;
        chunk.bytes.assign(kChunkRoom, 0);
        // Goes in as the room and comes back as the bytes used, to which the buffer is then cut.
        uint32_t length = kChunkRoom;
        const char* cookie = store_.GetBundles(chunk.bytes.data(), &length, kChunkRoom);
        if (cookie != nullptr) chunk.cookie = cookie;
        chunk.bytes.resize(length);
        return chunk;
    }

    // Reads the flags from the file rather than asking the store, so a change the store kept only
    // in memory would not pass. A file shorter than a header gives 0 instead of a read past its
    // end.
    uint32_t StatusFlagsInFile() const {
        const Bytes file = TestSupport::ReadFileBytes(logPath_);
        EXPECT_GE(file.size(), kLogHeaderSize);
        return file.size() >= kLogHeaderSize ? DecodeHeaderWord(LogHeaderWord::StatusFlags, file.data()) : 0;
    }

    uint64_t UserIdInFile() const {
        const Bytes file = TestSupport::ReadFileBytes(logPath_);
        return file.size() >= kLogHeaderSize ? DecodeFixed64(&file[kOffsetUserId]) : 0;
    }

    // The key block at the start of a chunk, unwrapped by the receiver.
    void ExpectKeyBlock(const Chunk& chunk, const SettingsValues& values) {
        ASSERT_GE(chunk.bytes.size(), kKeyBlockSize2048);
        const unsigned char* block = chunk.bytes.data();
        EXPECT_EQ(std::string(block, block + 4), "VEK0") << "VEK0 in both GUID modes";
        EXPECT_EQ(DecodeFixed64(block + 4), UserIdInFile());
        EXPECT_EQ(DecodeFixed32(block + 12), 0u);
        // The length word counts what follows the first 20 bytes: 544 - 20 = 524.
        EXPECT_EQ(DecodeFixed32(block + 16), kKeyBlockSize2048 - 20);
        EXPECT_EQ(static_cast<int32_t>(DecodeFixed32(block + 20)), *values.tkSecretGen);
        Bytes first, second;
        ASSERT_TRUE(rsa_.Decrypt(block + 28, 256, first));
        // The second wrapped value starts at 288: the first ends at 28 + 256 = 284, and 4 bytes
        // lie between them.
        ASSERT_TRUE(rsa_.Decrypt(block + 32 + 256, 256, second));
        Bytes expectedFirst = *values.userSecret, expectedSecond = *values.userInitVector;
        // Each wrapped value is the secret followed by its MD5 digest. Both digests are taken
        // before the inserts, which change the vectors they are computed from.
        const Bytes d1 = Md5(expectedFirst), d2 = Md5(expectedSecond);
        expectedFirst.insert(expectedFirst.end(), d1.begin(), d1.end());
        expectedSecond.insert(expectedSecond.end(), d2.begin(), d2.end());
        EXPECT_EQ(first, expectedFirst);
        EXPECT_EQ(second, expectedSecond);
    }

    // The magic and user identifier of the frame at offset.
    void ExpectBundleFrameAt(const Chunk& chunk, std::size_t offset, uint32_t number) {
        ASSERT_GE(chunk.bytes.size(), offset + FramePrefixSize(Mode()));
        const unsigned char* frame = chunk.bytes.data() + offset;
        // Unlike the key block, a bundle's magic follows the GUID mode, and so does the size of
        // its prefix.
        EXPECT_EQ(std::string(frame, frame + 4), Mode() == GuidMode::Vek1 ? "VEK1" : "VEK0");
        FramePrefix prefix;
        DecodeFramePrefix(Mode(), frame, prefix);
        EXPECT_EQ(prefix.userId, UserIdInFile());
        EXPECT_EQ(prefix.number, number);
    }

    ScopedKeyMaterial material_;
    TempDir dir_;
    // Must stay below dir_, whose path it is built from; members are initialised in the order they
    // are declared.
    std::string logPath_ = dir_ / "components/ek/events.log";
    const TestRsaKey& rsa_ = TestRsaKey::Shared(2048);
    CLogIO store_;
};

}  // namespace

TEST_P(KeyBlockChunks, NewLogSendsTheKeyFirstUntilAcknowledged) {
    const SettingsValues values = CompleteSettings(rsa_.PublicKeyInfo());
    MakeLog(values);
    ASSERT_NE(StatusFlagsInFile() & StatusKeyPending, 0u) << "a new log asks for the key";
    EXPECT_EQ(UserIdInFile(), *values.userId);
    // The pending key block counts as one item: 1 + 2 bundles = 3.
    EXPECT_EQ(store_.GetPendingCount(), 3);

    const Chunk first = NextChunk();
    EXPECT_EQ(first.cookie, "0,1,2");
    ExpectKeyBlock(first, values);
    ExpectBundleFrameAt(first, kKeyBlockSize2048, 1);

    store_.AcknowledgeUpload(first.cookie.c_str());
    EXPECT_EQ(StatusFlagsInFile() & StatusKeyPending, 0u) << "the acknowledgement of 0 clears the flag in the file";
    EXPECT_EQ(store_.GetPendingCount(), 0);

    AddBundle(50);
    // With the flag cleared no block is put in front, so bundle 3 starts at offset 0.
    const Chunk second = NextChunk();
    EXPECT_EQ(second.cookie, "3");
    ExpectBundleFrameAt(second, 0, 3);
}

TEST_P(KeyBlockChunks, ResendBringsTheBlockBack) {
    const SettingsValues values = CompleteSettings(rsa_.PublicKeyInfo());
    MakeLog(values);
    const Chunk first = NextChunk();
    ASSERT_EQ(first.cookie, "0,1,2");
    store_.AcknowledgeUpload(first.cookie.c_str());
    ASSERT_EQ(StatusFlagsInFile() & StatusKeyPending, 0u);

    // The application changed the secrets meanwhile: the resent block
    // carries the current ones.
    SettingsValues changed = CompleteSettings(rsa_.PublicKeyInfo());
    // The log's header keeps the identifier it was created with, and ExpectKeyBlock compares the
    // block with that header.
    changed.userId = values.userId;
    ASSERT_TRUE(TestSupport::WriteSettingsBeside(logPath_, changed));
    AddBundle(70);
    store_.RequestKeyResend();
    // The requested key block and bundle 3; bundles 1 and 2 were acknowledged above.
    EXPECT_EQ(store_.GetPendingCount(), 2);
    const Chunk resent = NextChunk();
    EXPECT_EQ(resent.cookie, "0,3");
    ExpectKeyBlock(resent, changed);
    ExpectBundleFrameAt(resent, kKeyBlockSize2048, 3);
}

TEST_P(KeyBlockChunks, UnbuildableBlockLeavesBundlesOnlyAndStaysPending) {
    const SettingsValues values = CompleteSettings({});  // no TKSecret
    MakeLog(values);
    EXPECT_EQ(store_.GetPendingCount(), 2) << "a key block that cannot be built is not promised";

    const Chunk chunk = NextChunk();
    EXPECT_EQ(chunk.cookie, "1,2") << "no 0 in the cookie";
    ExpectBundleFrameAt(chunk, 0, 1);

    // The cookie "1,2" does not name 0, so both bundles are settled while the request for the key
    // stays in the file.
    store_.AcknowledgeUpload(chunk.cookie.c_str());
    EXPECT_NE(StatusFlagsInFile() & StatusKeyPending, 0u);
    EXPECT_EQ(store_.GetPendingCount(), 0) << "nothing but an unbuildable key block is left";
    EXPECT_EQ(NextChunk().cookie, "");

    // Once the settings carry the key, the block counts again and the next
    // chunk brings it.
    SettingsValues complete = values;
    complete.tkSecret = rsa_.PublicKeyInfo();
    ASSERT_TRUE(TestSupport::WriteSettingsBeside(logPath_, complete));
    // The count goes from 0 to 1 with no resend request and the same store object: the flag was
    // still set, and the rewritten document is taken into account.
    EXPECT_EQ(store_.GetPendingCount(), 1);
    const Chunk later = NextChunk();
    EXPECT_EQ(later.cookie, "0");
    ExpectKeyBlock(later, complete);
    EXPECT_EQ(later.bytes.size(), kKeyBlockSize2048);
}

TEST_P(KeyBlockChunks, ChunkTooSmallForTheBlockCarriesBundlesOnly) {
    const SettingsValues values = CompleteSettings(rsa_.PublicKeyInfo());
    MakeLog(values);
    // One byte less than the 544 the block needs, yet ample for both bundles. The block is left
    // out whole, 0 stays out of the cookie and the flag remains set.
    Bytes buffer(543);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const char* cookie = store_.GetBundles(buffer.data(), &length, static_cast<uint32_t>(buffer.size()));
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(std::string(cookie), "1,2");
    EXPECT_NE(StatusFlagsInFile() & StatusKeyPending, 0u);
}

INSTANTIATE_TEST_SUITE_P(GuidModes, KeyBlockChunks, ::testing::Values(GuidMode::Vek0, GuidMode::Vek1),
                         [](const ::testing::TestParamInfo<GuidMode>& info) {
                             // The suffix has to differ between the modes and hold only letters,
                             // digits or underscores, as GoogleTest requires of parameterised test
                             // names.
                             return "GuidMode" + std::to_string(GuidModeByte(info.param));
                         });
