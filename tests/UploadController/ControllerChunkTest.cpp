// GetUploadChunk: the room the host offers, what it gets back (a stream over
// whole frames, the tag that names them, no headers and no query), the
// failures, and the raw copies that vxek.ini asks for.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "ControllerTestSupport.h"

namespace ControllerTest {
namespace {

using ControllerTest::PrintTo;

namespace fs = std::filesystem;

const std::string kNullCookieLine = "CLogIO::GetBundles() returned a null pointer for cookie!\r\n";

// Three bundles of 100, 200 and 300 bytes in a mode-1 log: frames of 152, 252
// and 352 bytes.
class ControllerChunkThreeBundles : public ::testing::Test {
protected:
    void SetUp() override {
        installation.CreateLog(Tracking::GuidMode::Vek1);
        for (uint32_t i = 0; i < 3; ++i) {
            payloads.push_back(Payload(i, 100 * (i + 1)));
            numbers.push_back(installation.AddBundle(payloads.back(), Tracking::GuidMode::Vek1));
        }
        ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    }

    Bytes Frames(std::size_t count) const {
        Bytes bytes;
        for (std::size_t i = 0; i < count; ++i) {
            Bytes frame = Frame(Tracking::GuidMode::Vek1, kUserId, numbers[i], payloads[i]);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        return bytes;
    }

    std::string Tag(std::size_t count) const {
        std::string tag;
        for (std::size_t i = 0; i < count; ++i) tag += (i ? "," : "") + std::to_string(numbers[i]);
        return tag;
    }

    // Where the raw copy of the first count bundles goes.
    std::string CopyPath(std::size_t count) const {
        std::string name = "upload_chunk_75bcd15_" + Tag(count) + ".bin";
        for (char& c : name)
            if (c == ',') c = '_';
        return JoinPath({installation.LogFolder(), name});
    }

    Installation installation;
    Host host;
    std::vector<Bytes> payloads;
    std::vector<uint32_t> numbers;
};

struct RoomCase {
    const char* name;
    LONG maxContentSize;
    std::size_t frames;  // 0: E_FAIL
};

class Room : public ControllerChunkThreeBundles, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(Room, HoldsTheOldestFramesThatFit) {
    const RoomCase& c = GetParam();
    TestSupport::DebugCapture capture;
    Chunk chunk = host.GetChunk(c.maxContentSize);
    if (c.frames == 0) {
        EXPECT_EQ(chunk.hr, E_FAIL);
        EXPECT_TRUE(chunk.contentWritten);
        EXPECT_TRUE(chunk.tagWritten);
        EXPECT_FALSE(chunk.hasContent);
        EXPECT_FALSE(chunk.hasTag);
        EXPECT_FALSE(chunk.headersWritten);
        EXPECT_FALSE(chunk.queryWritten);
        return;
    }
    ASSERT_EQ(chunk.hr, S_OK);
    ASSERT_TRUE(chunk.hasContent);
    EXPECT_EQ(chunk.bytes, Frames(c.frames));
    EXPECT_EQ(chunk.streamPosition, 0u);
    EXPECT_EQ(chunk.tag, Tag(c.frames));
    EXPECT_TRUE(chunk.headersWritten);
    EXPECT_TRUE(chunk.queryWritten);
    EXPECT_EQ(TestSupport::CountOccurrences(capture.Text(), kNullCookieLine), 0u);
}

INSTANTIATE_TEST_SUITE_P(ControllerChunk, Room,
                         ::testing::Values(RoomCase{"Zero", 0, 0},
                                           RoomCase{"OneByte", 1, 0},
                                           RoomCase{"OneLessThanFirstFrame", 151, 0},
                                           RoomCase{"FirstFrame", 152, 1},
                                           RoomCase{"OneLessThanTwoFrames", 403, 1},
                                           RoomCase{"TwoFrames", 404, 2},
                                           RoomCase{"ThreeFrames", 756, 3},
                                           RoomCase{"Plenty", 1 << 20, 3}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerChunkThreeBundles, TooSmallFailsEveryTimeUntilThereIsRoom) {
    TestSupport::DebugCapture capture;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.GetChunk(151).hr, E_FAIL);
    EXPECT_EQ(TestSupport::CountOccurrences(capture.Text(), kNullCookieLine), 3u);
    Chunk chunk = host.GetChunk(152);
    ASSERT_EQ(chunk.hr, S_OK);
    EXPECT_EQ(chunk.tag, Tag(1));
}

TEST_F(ControllerChunkThreeBundles, RepeatedRequestGivesTheSameChunk) {
    Chunk first = host.GetChunk(65536);
    Chunk second = host.GetChunk(65536);
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(second.hr, S_OK);
    EXPECT_EQ(first.bytes, second.bytes);
    EXPECT_EQ(first.tag, second.tag);
}

// A negative long counts as 2 GiB or more: refused before any memory is
// taken or the log is asked, on every platform.
class NegativeSize : public ControllerChunkThreeBundles, public ::testing::WithParamInterface<LONG> {};

TEST_P(NegativeSize, FailsWithoutWritingOutputs) {
    TestSupport::DebugCapture capture;
    Chunk chunk = host.GetChunk(GetParam());
    EXPECT_EQ(chunk.hr, E_FAIL);
    EXPECT_FALSE(chunk.contentWritten);
    EXPECT_FALSE(chunk.tagWritten);
    EXPECT_FALSE(chunk.headersWritten);
    EXPECT_FALSE(chunk.queryWritten);
    EXPECT_EQ(capture.Text(), host.TraceLine("GetUploadChunk"));
    // The log did not move.
    EXPECT_EQ(host.BytesLeft(), 3 * 1024);
    EXPECT_EQ(host.GetChunk(65536).tag, Tag(3));
}

INSTANTIATE_TEST_SUITE_P(ControllerChunk, NegativeSize, ::testing::Values(-1, -152, -65536, LONG(INT32_MIN)));

TEST(ControllerChunk, NothingPendingFailsWithNullOutputs) {
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1);
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    TestSupport::DebugCapture capture;
    Chunk chunk = host.GetChunk(65536);
    EXPECT_EQ(chunk.hr, E_FAIL);
    EXPECT_TRUE(chunk.contentWritten);
    EXPECT_TRUE(chunk.tagWritten);
    EXPECT_FALSE(chunk.hasContent);
    EXPECT_FALSE(chunk.hasTag);
    EXPECT_FALSE(chunk.headersWritten);
    EXPECT_FALSE(chunk.queryWritten);
    EXPECT_EQ(capture.Text(), host.TraceLine("GetUploadChunk") + kNullCookieLine);
}

TEST(ControllerChunk, WithoutInitializeFails) {
    Host host;
    EXPECT_EQ(host.GetChunk(65536).hr, E_FAIL);
}

// Outputs the host passes as null. Without somewhere to put the stream or
// the tag there is no chunk; headers and query are only ever set to null.
struct NullOutputCase {
    const char* name;
    bool content, tag, headers, query;  // true: a valid pointer
    HRESULT expected;
};

class NullOutputs : public ControllerChunkThreeBundles, public ::testing::WithParamInterface<NullOutputCase> {};

TEST_P(NullOutputs, AreHandledWithoutHarm) {
    const NullOutputCase& c = GetParam();
    IStream* content = nullptr;
    BSTR tag = nullptr;
    BSTR headers = nullptr;
    BSTR query = nullptr;
    HRESULT hr = host.Object()->GetUploadChunk(65536, c.content ? &content : nullptr, c.tag ? &tag : nullptr,
                                               c.headers ? &headers : nullptr, c.query ? &query : nullptr, nullptr);
    EXPECT_EQ(hr, c.expected);
    ComPtr<IStream> ownedContent(content);
    UniqueBstr ownedTag(tag);
    EXPECT_EQ(headers, nullptr);
    EXPECT_EQ(query, nullptr);
    if (c.expected == S_OK) {
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(StreamBytes(content), Frames(3));
        EXPECT_EQ(Narrow(ownedTag.get()), Tag(3));
        EXPECT_EQ(host.Result(Tag(3), 0, "OK"), E_UPLOAD_NOTHING_LEFT);
    } else {
        EXPECT_EQ(content, nullptr);
        EXPECT_EQ(tag, nullptr);
        EXPECT_EQ(host.BytesLeft(), 3 * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(ControllerChunk, NullOutputs,
                         ::testing::Values(NullOutputCase{"NoContent", false, true, true, true, E_FAIL},
                                           NullOutputCase{"NoTag", true, false, true, true, E_FAIL},
                                           NullOutputCase{"NoHeaders", true, true, false, true, S_OK},
                                           NullOutputCase{"NoQuery", true, true, true, false, S_OK},
                                           NullOutputCase{"NoneAtAll", false, false, false, false, E_FAIL}),
                         [](const ::testing::TestParamInfo<NullOutputCase>& info) {
                             return std::string(info.param.name);
                         });

// The raw copy: on when TrackingRawOutput begins with "1" or "true" in any
// case; read afresh for every chunk.
struct RawOptionCase {
    const char* name;
    std::optional<std::string> options;  // vxek.ini; nullopt: no file
    bool on;
};

class RawOutputOption : public ControllerChunkThreeBundles, public ::testing::WithParamInterface<RawOptionCase> {
protected:
    std::set<std::string> LogFolderEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(installation.LogFolder())) {
            const std::string name = entry.path().filename().string();
            // The log's lock file, where the platform keeps one beside the
            // log, is the lock's doing, not the option's.
            if (name == "events_v1.log.lock") continue;
            names.insert(name);
        }
        return names;
    }
};

TEST_P(RawOutputOption, WritesTheChunkBesideTheLogWhenOn) {
    const RawOptionCase& c = GetParam();
    if (c.options) installation.WriteOptions(*c.options);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);

    const std::string copyName = "upload_chunk_75bcd15_" + std::to_string(numbers[0]) + "_" +
                                 std::to_string(numbers[1]) + "_" + std::to_string(numbers[2]) + ".bin";
    std::set<std::string> expected = {"events_v1.log", "set.xml"};
    if (c.on) expected.insert(copyName);
    EXPECT_EQ(LogFolderEntries(), expected);
    if (c.on) {
        EXPECT_EQ(TestSupport::ReadFileBytes(JoinPath({installation.LogFolder(), copyName})), chunk.bytes);
    }
    // The option is only read: no folder or file is made for it.
    if (!c.options) {
        EXPECT_FALSE(fs::exists(installation.ConfigHome()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ControllerChunk, RawOutputOption,
    ::testing::Values(RawOptionCase{"NoFile", std::nullopt, false},
                      RawOptionCase{"Empty", "[Tracking]\nTrackingRawOutput=\n", false},
                      RawOptionCase{"UpperTrue", "[Tracking]\nTrackingRawOutput=TRUE\n", true},
                      RawOptionCase{"MixedTrue", "[Tracking]\nTrackingRawOutput=True\n", true},
                      RawOptionCase{"Trueish", "[Tracking]\nTrackingRawOutput=trueish\n", true},
                      RawOptionCase{"Tru", "[Tracking]\nTrackingRawOutput=tru\n", false},
                      RawOptionCase{"One", "[Tracking]\nTrackingRawOutput=1\n", true},
                      RawOptionCase{"Ten", "[Tracking]\nTrackingRawOutput=10\n", true},
                      RawOptionCase{"Zero", "[Tracking]\nTrackingRawOutput=0\n", false},
                      RawOptionCase{"Yes", "[Tracking]\nTrackingRawOutput=yes\n", false},
                      RawOptionCase{"On", "[Tracking]\nTrackingRawOutput=on\n", false},
                      RawOptionCase{"False", "[Tracking]\nTrackingRawOutput=false\n", false},
                      RawOptionCase{"Spaced", "[Tracking]\nTrackingRawOutput =  true  \n", true},
                      RawOptionCase{"OtherSection", "[Other]\nTrackingRawOutput=1\n", false},
                      RawOptionCase{"KeyAbsent", "[Tracking]\nOther=1\n", false}),
    [](const ::testing::TestParamInfo<RawOptionCase>& info) { return std::string(info.param.name); });

TEST_F(ControllerChunkThreeBundles, RawOptionIsReadForEveryChunk) {
    const std::string copy = CopyPath(1);
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=0\n");
    ASSERT_EQ(host.GetChunk(152).hr, S_OK);
    EXPECT_FALSE(fs::exists(copy));
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    ASSERT_EQ(host.GetChunk(152).hr, S_OK);
    EXPECT_TRUE(fs::exists(copy));
}

TEST_F(ControllerChunkThreeBundles, SameBundlesAgainOverwriteTheSameCopy) {
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    const std::string copy = CopyPath(1);
    TestSupport::WriteFileBytes(copy, Bytes(5000, 0xEE));
    Chunk chunk = host.GetChunk(152);
    ASSERT_EQ(chunk.hr, S_OK);
    EXPECT_EQ(TestSupport::ReadFileBytes(copy), chunk.bytes);
}

TEST_F(ControllerChunkThreeBundles, RawCopyThatCannotBeWrittenChangesNothing) {
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    // A folder where the copy would go.
    fs::create_directories(CopyPath(3));
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);
    EXPECT_EQ(chunk.bytes, Frames(3));
    EXPECT_EQ(chunk.tag, Tag(3));
}

// A name planted at the copy's predictable place never leads the copy into
// another file: the copy replaces the name itself, and what it pointed to is
// left as it was (or, for a dangling link, not made).
TEST_F(ControllerChunkThreeBundles, RawCopyReplacesALinkPlantedAtItsNameAndLeavesItsTargetAlone) {
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    struct Case {
        const char* name;
        bool targetExists;
        void (*plant)(const fs::path& target, const fs::path& at, std::error_code& error);
    };
    const Case cases[] = {
        {"a symbolic link to a file", true,
         [](const fs::path& t, const fs::path& a, std::error_code& e) { fs::create_symlink(t, a, e); }},
        {"a dangling symbolic link", false,
         [](const fs::path& t, const fs::path& a, std::error_code& e) { fs::create_symlink(t, a, e); }},
        {"a hard link to a file", true,
         [](const fs::path& t, const fs::path& a, std::error_code& e) { fs::create_hard_link(t, a, e); }},
    };
    const std::string copy = CopyPath(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir elsewhere;
        const fs::path target = elsewhere.path() / "precious.txt";
        const Bytes precious(700, 0x42);
        if (c.targetExists) TestSupport::WriteFileBytes(target, precious);
        std::error_code error;
        fs::remove(copy, error);
        c.plant(target, copy, error);
        if (error) GTEST_SKIP() << "cannot plant " << c.name << " here: " << error.message();

        Chunk chunk = host.GetChunk(152);
        ASSERT_EQ(chunk.hr, S_OK);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(copy)));
        EXPECT_EQ(TestSupport::ReadFileBytes(copy), chunk.bytes);
        if (c.targetExists)
            EXPECT_EQ(TestSupport::ReadFileBytes(target), precious);
        else
            EXPECT_FALSE(fs::exists(target));
    }
}

// The name carries the user identifier of the chunk's first frame in
// lower-case hexadecimal without leading zeros.
struct UserIdCase {
    const char* name;
    uint64_t userId;
    const char* hex;
};

class RawCopyName : public ::testing::TestWithParam<UserIdCase> {};

TEST_P(RawCopyName, CarriesTheUserIdentifier) {
    const UserIdCase& c = GetParam();
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek0, 1024, 64, false, c.userId);
    uint32_t first = installation.AddBundle(Payload(1, 30), Tracking::GuidMode::Vek0);
    uint32_t second = installation.AddBundle(Payload(2, 30), Tracking::GuidMode::Vek0);
    installation.WriteFeatureFile("[TrackingGUID]\nGUIDON=0\n");
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);
    const std::string copy = JoinPath({installation.LogFolder(), std::string("upload_chunk_") + c.hex + "_" +
                                                                     std::to_string(first) + "_" +
                                                                     std::to_string(second) + ".bin"});
    EXPECT_EQ(TestSupport::ReadFileBytes(copy), chunk.bytes);
}

INSTANTIATE_TEST_SUITE_P(ControllerChunk, RawCopyName,
                         ::testing::Values(UserIdCase{"Example", 123456789, "75bcd15"},
                                           UserIdCase{"Zero", 0, "0"},
                                           UserIdCase{"HighBit", 0x8000000000000001ull, "8000000000000001"},
                                           UserIdCase{"Unknown", 0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"},
                                           UserIdCase{"Mixed", 0x00ABCDEF01234567ull, "abcdef01234567"}),
                         [](const ::testing::TestParamInfo<UserIdCase>& info) {
                             return std::string(info.param.name);
                         });

// The options file's path is composed in 1284 bytes. When the application-
// data folder leaves no room for it, a cut path would name another file: it
// must not be read.
TEST_F(ControllerChunkThreeBundles, OptionsPathThatDoesNotFitIsNotCut) {
    // An application-data folder of 1270 bytes: the options file's path,
    // 1297 bytes, does not fit.
    TestSupport::TempDir dir;
    std::string folder = dir.path().string();
    while (folder.size() < 1270) {
        std::size_t room = 1270 - folder.size() - 1;
        folder += Platform::kPathSeparator;
        folder += std::string(std::min<std::size_t>(room, 200), 'c');
    }
    ASSERT_EQ(folder.size(), 1270u);
    ASSERT_NE(folder.back(), Platform::kPathSeparator);
    fs::create_directories(folder);
    {
        TestSupport::ScopedEnv xdg("XDG_CONFIG_HOME", folder);
        // What the cut path would be: folder / Ombrel / Corvi (1283 bytes).
        std::string cut = JoinPath({folder, "Ombrel", "Corvistane"}).substr(0, 1283);
        TestSupport::WriteFileText(cut, "[Tracking]\nTrackingRawOutput=1\n");
        ASSERT_TRUE(fs::exists(cut));
        ASSERT_EQ(host.GetChunk(65536).hr, S_OK);
        EXPECT_FALSE(fs::exists(CopyPath(3)));
    }
    // The same chunk with the option where it belongs.
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    ASSERT_EQ(host.GetChunk(65536).hr, S_OK);
    EXPECT_TRUE(fs::exists(CopyPath(3)));
}

TEST(ControllerChunk, RawCopyOfAModeZeroLogGoesBesideEventsLog) {
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek0);
    uint32_t number = installation.AddBundle(Payload(1, 64), Tracking::GuidMode::Vek0);
    installation.WriteFeatureFile("[TrackingGUID]\nGUIDON=0\n");
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    Host host;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);
    EXPECT_EQ(chunk.bytes, Frame(Tracking::GuidMode::Vek0, kUserId, number, Payload(1, 64)));
    EXPECT_EQ(TestSupport::ReadFileBytes(
                  JoinPath({installation.LogFolder(), "upload_chunk_75bcd15_" + std::to_string(number) + ".bin"})),
              chunk.bytes);
}


// Only the cookie's commas become "_": a comma in the folder is part of the
// log's own path and the copy still goes beside the log.
TEST(ControllerChunk, RawCopyKeepsACommaInTheLogFolder) {
    Installation installation;
    const std::string base = JoinPath({installation.Root(), "data,1"}) + Platform::kPathSeparator;
    const std::string logPath = JoinPath({base + "components", "ek", "events_v1.log"});
    Installation::CreateLogAt(logPath, Tracking::GuidMode::Vek1, 1024, 64, false);
    const uint32_t first = Installation::AddBundleAt(logPath, Payload(1, 40), Tracking::GuidMode::Vek1);
    const uint32_t second = Installation::AddBundleAt(logPath, Payload(2, 40), Tracking::GuidMode::Vek1);
    installation.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    Host host;
    ASSERT_EQ(host.Initialize(base), S_OK);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.hr, S_OK);
    const std::string copy = JoinPath({base + "components", "ek",
                                       "upload_chunk_75bcd15_" + std::to_string(first) + "_" +
                                           std::to_string(second) + ".bin"});
    EXPECT_EQ(TestSupport::ReadFileBytes(copy), chunk.bytes);
    EXPECT_FALSE(fs::exists(JoinPath({installation.Root(), "data_1"})));
}

}  // namespace
}  // namespace ControllerTest
