// The trace printer and the lines every operation writes to the debugger
// output, byte for byte; and the options file's path.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ControllerTestSupport.h"
#include "UploadController/Diagnostics.h"

namespace ControllerTest {
namespace {

using ControllerTest::PrintTo;

namespace fs = std::filesystem;

// The formatter writes at most 1024 bytes with its terminator: 1023 bytes of
// text, then CR LF.
struct TraceLengthCase {
    // Becomes the suffix of the test name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    std::size_t length;
    // Bytes of text expected before the CR LF, which is not counted here.
    std::size_t kept;
};

class TraceMessageLength : public ::testing::TestWithParam<TraceLengthCase> {};

TEST_P(TraceMessageLength, IsCutAtTheFormattersLimit) {
    const TraceLengthCase& c = GetParam();
    std::string text;
    // The repeating alphabet gives neighbouring bytes different values, so text that is shifted or
    // cut at the wrong place fails the comparison, not just text of the wrong length.
    for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    TestSupport::DebugCapture capture;
    Tracking::TraceMessage("%s", text.c_str());
    EXPECT_EQ(capture.Text(), text.substr(0, c.kept) + "\r\n");
}

// The lengths 1022, 1023 and 1024 straddle the limit: 1023 bytes still pass whole, while 1024 lose
// their last byte. The empty case expects a bare CR LF, so an empty message is still sent.
INSTANTIATE_TEST_SUITE_P(ControllerTrace, TraceMessageLength,
                         ::testing::Values(TraceLengthCase{"Empty", 0, 0}, TraceLengthCase{"Short", 10, 10},
                                           TraceLengthCase{"JustBelow", 1022, 1022},
                                           TraceLengthCase{"AtTheLimit", 1023, 1023},
                                           TraceLengthCase{"OneMore", 1024, 1023},
                                           TraceLengthCase{"Long", 5000, 1023}),
                         [](const ::testing::TestParamInfo<TraceLengthCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ControllerTraceMessage, FormatsItsDirectivesAndSendsOneLinePerCall) {
    TestSupport::DebugCapture capture;
    // A newline in the format is kept and CR LF is added after it, which is why the expected text
    // has "\n\r\n" here but only "\r\n" after "plain".
    Tracking::TraceMessage("value 0x%x and '%s'\n", 0xBEEFu, "text");
    Tracking::TraceMessage("plain");
    EXPECT_EQ(capture.Text(), "value 0xbeef and 'text'\n\r\nplain\r\n");
}

TEST(ControllerTrace, EveryOperationWritesItsLine) {
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1);
    uint32_t number = installation.AddBundle(Payload(1, 20), Tracking::GuidMode::Vek1);
    Host host;
    TestSupport::DebugCapture capture;
    ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
    ASSERT_EQ(host.BytesLeft(), 1024);
    ASSERT_EQ(host.Object()->BytesLeftToUpload(nullptr), S_OK);
    Chunk chunk = host.GetChunk(65536);
    ASSERT_EQ(chunk.tag, std::to_string(number));
    ASSERT_EQ(host.GetChunk(10).hr, E_FAIL);
    ASSERT_EQ(host.Result(chunk.tag, 1, "OK"), S_OK);
    ASSERT_EQ(host.GetChunk(65536).hr, S_OK);
    ASSERT_EQ(host.Result(chunk.tag, 0, "OK"), E_UPLOAD_NOTHING_LEFT);
    ASSERT_EQ(host.Terminate(), S_OK);

    EXPECT_EQ(capture.Text(), host.TraceLine("Initialize") + host.TraceLine("BytesLeftToUpload") +
                                  host.TraceLine("BytesLeftToUpload") + host.TraceLine("GetUploadChunk") +
                                  host.TraceLine("GetUploadChunk") +
                                  "CLogIO::GetBundles() returned a null pointer for cookie!\r\n" +
                                  host.TraceLine("UploadChunkResult") + host.TraceLine("GetUploadChunk") +
                                  host.TraceLine("UploadChunkResult") + host.TraceLine("Terminate"));
}

TEST(ControllerTrace, InstanceIsTheWholeAddress) {
    Host first;
    Host second;
    TestSupport::DebugCapture capture;
    first.Terminate();
    second.Terminate();
    const std::string text = capture.Text();
    const std::string prefix = "##### ZODezazo::CController::Terminate() for instance: 0x";
    // Must be an assertion that stops the test: the parse below starts at prefix.size() and relies
    // on the text being at least that long.
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0);
    // Parsed back, the text gives the object's address itself.
    uintmax_t parsed = std::strtoumax(text.c_str() + prefix.size(), nullptr, 16);
    // Parsing stops at the newline after the first address, so the second object's line does not
    // disturb it.
    EXPECT_EQ(parsed, static_cast<uintmax_t>(first.Instance()));
    EXPECT_EQ(text, first.TraceLine("Terminate") + second.TraceLine("Terminate"));
    // Both objects are alive here, so their addresses must differ.
    EXPECT_NE(first.Instance(), second.Instance());
}

// The host is not initialized, so the result is E_UPLOAD_NOTHING_LEFT, yet the refusal is still
// reported. The 2000-digit tag takes the message past 1023 bytes: the closing quote and newline
// are lost with the tag's tail, but the CR LF is still added.
TEST(ControllerTrace, RefusedChunkWithALongTagIsCut) {
    Host host;
    const std::string tag(2000, '7');
    TestSupport::DebugCapture capture;
    ASSERT_EQ(host.Result(tag, VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE), E_UPLOAD_NOTHING_LEFT);
    const std::string full = "##### ZODezazo::CController::UploadChunkResult() got status "
                             "VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE for cookie '" +
                             tag + "'\n";
    EXPECT_EQ(capture.Text(), host.TraceLine("UploadChunkResult") + full.substr(0, 1023) + "\r\n");
}

TEST(ControllerTrace, LockMessagesOfTheStoreAreNotTheControllers) {
    // A store without a path takes no lock and says nothing; the controller's
    // lines are the only ones.
    Host host;
    TestSupport::DebugCapture capture;
    host.BytesLeft();
    EXPECT_EQ(capture.Text(), host.TraceLine("BytesLeftToUpload"));
}

// The application-data folder exists, as it does for every user (the shell
// on Windows gives no path for a folder that is not there).
TEST(ControllerOptionsFilePath, IsBelowTheApplicationDataFolder) {
    TestSupport::TempDir dir;
    const std::string config = dir / "config";
    fs::create_directories(config);
    TestSupport::ScopedEnv xdg("XDG_CONFIG_HOME", config);
    // This size is the one under which the path is expected to fit; the next test covers the tight
    // sizes.
    char buffer[Tracking::kOptionsBufferSize];
    ASSERT_EQ(Tracking::GetOptionsFilePath(buffer, sizeof buffer), S_OK);
    EXPECT_EQ(std::string(buffer), JoinPath({config, "Ombrel", "Corvistane", "vxek.ini"}));
    // Only composed: nothing is created.
    EXPECT_FALSE(fs::exists(fs::path(config) / "Ombrel"));
}

TEST(ControllerOptionsFilePath, ThatDoesNotFitFailsRatherThanBeingCut) {
    TestSupport::TempDir dir;
    const std::string config = dir / "config";
    fs::create_directories(config);
    TestSupport::ScopedEnv xdg("XDG_CONFIG_HOME", config);
    const std::string expected = JoinPath({config, "Ombrel", "Corvistane", "vxek.ini"});
    // Room for the path and its terminator exactly. The 'x' filling ensures that the terminator
    // read back was written by the call.
    std::vector<char> exact(expected.size() + 1, 'x');
    ASSERT_EQ(Tracking::GetOptionsFilePath(exact.data(), exact.size()), S_OK);
    EXPECT_EQ(std::string(exact.data()), expected);

    // One byte less leaves no place for the terminator. The call must fail and turn the leading
    // 'x' into '\0', so a caller that ignores the result reads an empty string, not a shortened
    // path.
    std::vector<char> shorter(expected.size(), 'x');
    EXPECT_TRUE(FAILED(Tracking::GetOptionsFilePath(shorter.data(), shorter.size())));
    EXPECT_EQ(shorter[0], '\0');
}

}  // namespace
}  // namespace ControllerTest
