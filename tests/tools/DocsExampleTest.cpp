// The hex examples of docs/ against the code that peers meet: the example
// logs of docs/event-log.md are what the writer writes for the same
// geometry and bundles, byte for byte, and the example chunk of
// docs/chunk.md is what the frame encoder makes and the reference receiver
// decodes into the bundles that the page names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "Receiver.h"
#include "TestSupport.h"
#include "ToolsFixture.h"

namespace {

using ToolsTest::Bytes;

std::string ReadDoc(const std::string& name) {
    std::ifstream in(std::string(ZODEZAZO_SOURCE_DIR) + "/docs/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes of the dump that follows "<!-- example: NAME -->" in page: the
// fenced block after the marker, in the form of `xxd -g1` (offset, colon,
// up to 16 bytes of two digits each in a fixed column, then the text).
// Empty, with a test failure, when the page has no such example.
Bytes ExampleBytes(const std::string& page, const std::string& name) {
    const std::string text = ReadDoc(page);
    const std::string marker = "<!-- example: " + name + " -->";
    std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << page << " has no example " << name;
        return {};
    }
    at = text.find("```text\n", at);
    const std::size_t end = at == std::string::npos ? at : text.find("```\n", at + 8);
    if (end == std::string::npos) {
        ADD_FAILURE() << page << ": the example " << name << " has no fenced block";
        return {};
    }
    std::istringstream lines(text.substr(at + 8, end - at - 8));
    Bytes bytes;
    std::string line;
    for (std::size_t expectedOffset = 0; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        EXPECT_EQ(colon, 8u) << "not a dump line: " << line;
        if (colon != 8) break;
        EXPECT_EQ(std::stoul(line.substr(0, 8), nullptr, 16), expectedOffset) << line;
        std::istringstream column(line.substr(10, 48));
        std::string pair;
        while (column >> pair) {
            EXPECT_TRUE(pair.size() == 2 && std::isxdigit(static_cast<unsigned char>(pair[0])) &&
                        std::isxdigit(static_cast<unsigned char>(pair[1])))
                << "not a byte: " << pair << " in " << line;
            bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
            ++expectedOffset;
        }
    }
    return bytes;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The geometry of the examples: the settings' UserID 0123456789ABCDEF,
// BundleSize 256, LogSizeMax 4096.
constexpr Tracking::LogGeometry kExampleGeometry{0x0123456789ABCDEFull, 256, 4096};

TEST(DocsExample, TheExampleLogsAreWhatTheWriterWrites) {
    TestSupport::TempDir dir;
    const std::string logPath = dir / "events_v1.log";
    ASSERT_TRUE(Tracking::CreateLogFile(logPath.c_str(), Tracking::GuidMode::Vek1, kExampleGeometry));
    EXPECT_EQ(TestSupport::ReadFileBytes(logPath), ExampleBytes("event-log.md", "new-log"));

    Tracking::CLogWriter writer(logPath.c_str(), Tracking::GuidMode::Vek1);
    for (const std::string payload : {R"({"e":"start"})", R"({"e":"save","n":2})"}) {
        const Bytes bytes = TextBytes(payload);
        ASSERT_NE(writer.AddBundle(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    }
    EXPECT_EQ(TestSupport::ReadFileBytes(logPath), ExampleBytes("event-log.md", "two-bundles"));
}

TEST(DocsExample, TheExampleChunkIsTwoVek1FramesThatTheReceiverDecodes) {
    const Bytes documented = ExampleBytes("chunk.md", "vek1-chunk");
    const std::vector<std::pair<uint32_t, std::string>> bundles = {{3, R"({"e":"open","f":"a.txt"})"},
                                                                    {4, R"({"e":"quit"})"}};

    // The frames as the encoder lays them out.
    Bytes encoded;
    for (const auto& [number, payload] : bundles) {
        Tracking::FramePrefix prefix;
        prefix.userId = kExampleGeometry.userId;
        std::copy_n(Tracking::kDefaultRecordId, Tracking::kRecordIdSize, prefix.recordId);
        prefix.number = number;
        prefix.payloadLength = static_cast<uint32_t>(payload.size());
        unsigned char bytes[Tracking::kFramePrefixSizeVek1];
        Tracking::EncodeFramePrefix(Tracking::GuidMode::Vek1, prefix, bytes);
        encoded.insert(encoded.end(), bytes, bytes + sizeof bytes);
        encoded.insert(encoded.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(documented, encoded);

    // And as the server's side decodes them.
    const Tools::ReceivedChunk received = Tools::ReceiveChunk(documented, ToolsTest::SharedReceiverKey());
    ASSERT_TRUE(received.ok) << received.error;
    EXPECT_FALSE(received.keyBlock.has_value());
    EXPECT_EQ(received.Cookie(), "3,4");
    ASSERT_EQ(received.bundles.size(), bundles.size());
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        EXPECT_EQ(received.bundles[i].form, Tools::FrameForm::Vek1);
        EXPECT_EQ(received.bundles[i].userId, kExampleGeometry.userId);
        EXPECT_EQ(received.bundles[i].number, bundles[i].first);
        EXPECT_EQ(received.bundles[i].payload, TextBytes(bundles[i].second));
    }
}

}  // namespace
