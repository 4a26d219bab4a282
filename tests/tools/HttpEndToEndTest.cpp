// The host's cycle over real HTTP on 127.0.0.1: `zodezazo upload` drives the
// registered component and posts every chunk to `zodezazo serve`, which
// decodes it with the reference receiver and answers with the server's
// commands.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "ControllerFactory.h"
#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "Receiver.h"
#include "TestSupport.h"
#include "ToolRunner.h"
#include "ToolsFixture.h"

namespace {

namespace fs = std::filesystem;
using ToolsTest::Installation;

// What the server printed: per request its tag, bundle lines and answer.
struct ServedRequest {
    std::string tag;
    bool keyBlockVerified = false;
    bool keyBlockSeen = false;
    std::vector<std::pair<uint32_t, std::string>> bundles;  // number, "L bytes  sha256 F"
    int answer = 0;
};

// "request N tag T: ...", then "  key block ...", "  bundle N  VEK1  user U
// L bytes  sha256 F" and "  answered C ..." lines.
std::vector<ServedRequest> ParseServeOutput(const std::string& text) {
    std::vector<ServedRequest> requests;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("request ", 0) == 0) {
            const std::size_t tagAt = line.find(" tag ");
            const std::size_t colon = line.find(':', tagAt);
            if (tagAt == std::string::npos || colon == std::string::npos) continue;
            requests.push_back({});
            requests.back().tag = line.substr(tagAt + 5, colon - tagAt - 5);
        } else if (requests.empty()) {
            continue;
        } else if (line.rfind("  bundle ", 0) == 0) {
            std::istringstream fields(line);
            std::string word, form, userWord, user;
            uint32_t number = 0;
            fields >> word >> number >> form >> userWord >> user;
            const std::size_t rest = line.find("  ", line.find(user) + user.size());
            if (rest == std::string::npos) continue;
            requests.back().bundles.emplace_back(number, line.substr(rest + 2));
        } else if (line.rfind("  key block", 0) == 0) {
            requests.back().keyBlockSeen = true;
            requests.back().keyBlockVerified = line.find("  verified (") != std::string::npos;
        } else if (line.rfind("  answered ", 0) == 0) {
            requests.back().answer = std::stoi(line.substr(11, 3));
        }
    }
    return requests;
}

std::vector<std::size_t> VariedLengths(std::size_t count) {
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < count; ++i) lengths.push_back((i * 397 + 13) % 985);  // 0 to 984: up to a full VEK1 slot
    return lengths;
}

class ToolsUploadOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        install_.WriteLog(VariedLengths(kBundles));
        TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", install_.RegistryPath());
        Tools::RegisterModule();
        // Raw copies of every chunk beside the log.
        TestSupport::WriteFileText(install_.Root() / "config" / "Ombrel" / "Corvistane" / "vxek.ini",
                                   "[Tracking]\r\nTrackingRawOutput=1\r\n");
        port_ = ToolsTest::FreeLoopbackPort();
        ASSERT_NE(port_, 0);
    }

    // Starts the server with the given key, replies and HTTP codes, and
    // waits for it.
    void StartServer(const std::string& keyPem, const std::vector<std::string>& replies,
                     const std::vector<int>& statuses = {}) {
        std::vector<std::string> args{"serve", "--port", std::to_string(port_), "--key", keyPem};
        for (const std::string& reply : replies) {
            args.push_back("--reply");
            args.push_back(reply);
        }
        for (int status : statuses) {
            args.push_back("--status");
            args.push_back(std::to_string(status));
        }
        serverOut_ = install_.Root() / "serve.out";
        server_ = ToolsTest::StartTool(args, install_.Env(), serverOut_, install_.Root() / "serve.err");
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(ToolsTest::WaitForListener(port_, 30)) << TestSupport::ReadFileText(install_.Root() / "serve.err");
    }

    // Stops the server with SIGTERM; its exit code.
    int StopServer() {
        ::kill(server_, SIGTERM);
        const int code = ToolsTest::WaitTool(server_, 30);
        server_ = 0;
        return code;
    }

    void TearDown() override {
        if (server_ > 0) StopServer();
    }

    ToolsTest::ToolResult Upload() {
        return ToolsTest::RunTool({"upload", "--base", install_.Base(), "--url",
                                   "http://127.0.0.1:" + std::to_string(port_) + "/upload", "--chunk", "4096"},
                                  install_.Env());
    }

    Tracking::LogSnapshot Snapshot() {
        Tracking::LogSnapshot snapshot;
        EXPECT_TRUE(Tracking::ReadLogSnapshot(install_.LogPath().c_str(), snapshot));
        return snapshot;
    }

    static constexpr std::size_t kBundles = 60;
    Installation install_;
    int port_ = 0;
    pid_t server_ = 0;
    std::string serverOut_;
};

TEST_F(ToolsUploadOverHttp, ResendkeyThenDeactivateDeliversEverythingOnce) {
    StartServer(install_.KeyPemPath(), {"resendkey", "deactivate"});
    const ToolsTest::ToolResult upload = Upload();
    EXPECT_EQ(upload.exitCode, 0) << upload.out << upload.err;
    EXPECT_EQ(StopServer(), 0);

    const std::vector<ServedRequest> requests = ParseServeOutput(TestSupport::ReadFileText(serverOut_));
    ASSERT_GE(requests.size(), 3u);
    std::map<uint32_t, int> arrivals;
    int keyBlocks = 0;
    for (const ServedRequest& request : requests) {
        EXPECT_EQ(request.answer, 200) << request.tag;
        if (request.keyBlockSeen) {
            ++keyBlocks;
            EXPECT_TRUE(request.keyBlockVerified) << request.tag;
            EXPECT_EQ(request.tag.rfind("0", 0), 0u);
        }
        for (const auto& [number, described] : request.bundles) {
            ++arrivals[number];
            ASSERT_GE(number, 1u);
            ASSERT_LE(number, kBundles);
            const ToolsTest::Bytes& payload = install_.Payloads()[number - 1];
            EXPECT_EQ(described, std::to_string(payload.size()) + " bytes  sha256 " + Tools::Fingerprint(payload));
        }
    }
    // The first chunk carries the key block because the log is new, the
    // second because the first reply said "resendkey".
    EXPECT_EQ(keyBlocks, 2);
    EXPECT_TRUE(requests[0].keyBlockSeen);
    EXPECT_TRUE(requests[1].keyBlockSeen);
    EXPECT_EQ(arrivals.size(), kBundles);
    for (const auto& [number, count] : arrivals) EXPECT_EQ(count, 1) << "bundle " << number;

    const Tracking::LogSnapshot after = Snapshot();
    EXPECT_NE(after.header.statusFlags & Tracking::StatusDeactivate, 0u);
    EXPECT_EQ(after.header.statusFlags & Tracking::StatusKeyPending, 0u);
    for (uint32_t entry : after.index) EXPECT_EQ(entry, 0u);

    // The component's raw copies decode with the receive command.
    std::vector<std::string> args{"receive"};
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(install_.LogPath()).parent_path()))
        if (entry.path().filename().string().rfind("upload_chunk_123456789abcdef_", 0) == 0)
            args.push_back(entry.path().string());
    EXPECT_EQ(args.size() - 1, requests.size());
    args.push_back("--key");
    args.push_back(install_.KeyPemPath());
    const ToolsTest::ToolResult receive = ToolsTest::RunTool(args, install_.Env());
    EXPECT_EQ(receive.exitCode, 0) << receive.err;
}

TEST_F(ToolsUploadOverHttp, RefusedChunksStayPendingAndUploadGivesUp) {
    std::string error;
    const std::optional<Tools::ReceiverKey> other = Tools::ReceiverKey::Generate(2048, error);
    ASSERT_TRUE(other.has_value()) << error;
    const std::string otherPem = install_.Root() / "other.pem";
    TestSupport::WriteFileText(otherPem, other->PrivateKeyPem());
    StartServer(otherPem, {"OK"});

    const Tracking::LogSnapshot before = Snapshot();
    const ToolsTest::ToolResult upload = Upload();
    EXPECT_NE(upload.exitCode, 0);
    EXPECT_EQ(ToolsTest::LineCount(upload.err), 1u) << upload.err;
    EXPECT_NE(upload.err.find("not delivered after 4 tries: HTTP 400"), std::string::npos) << upload.err;
    EXPECT_EQ(StopServer(), 0);

    const std::vector<ServedRequest> requests = ParseServeOutput(TestSupport::ReadFileText(serverOut_));
    ASSERT_EQ(requests.size(), 4u);
    for (const ServedRequest& request : requests) {
        EXPECT_EQ(request.answer, 400);
        EXPECT_EQ(request.tag, requests[0].tag);
    }
    const Tracking::LogSnapshot after = Snapshot();
    EXPECT_EQ(after.index, before.index);
    EXPECT_EQ(after.header.statusFlags, before.header.statusFlags);
}

// How the upload command maps the server's answer: every 2xx delivers the
// chunk (a 204 is not sent again), a 413 is the host's chunk-size status, and
// the component gives that chunk up instead of offering it again.
struct AnswerCase {
    const char* name;
    std::vector<int> statuses;  // in turn, the last one repeated
    std::size_t refusedChunks;  // the first ones, answered 413
};

class ToolsUploadAnswers : public ToolsUploadOverHttp, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ToolsUploadAnswers, SuccessCodesDeliverAndTooLargeGivesTheChunkUp) {
    const AnswerCase& c = GetParam();
    StartServer(install_.KeyPemPath(), {"OK"}, c.statuses);
    const ToolsTest::ToolResult upload = Upload();
    EXPECT_EQ(upload.exitCode, 0) << upload.out << upload.err;
    EXPECT_EQ(StopServer(), 0);

    const std::vector<ServedRequest> requests = ParseServeOutput(TestSupport::ReadFileText(serverOut_));
    ASSERT_GT(requests.size(), c.refusedChunks);
    std::map<uint32_t, int> arrivals;
    std::set<uint32_t> refused;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].answer, c.statuses[std::min(i, c.statuses.size() - 1)]) << requests[i].tag;
        for (const auto& [number, described] : requests[i].bundles) {
            ++arrivals[number];
            if (i < c.refusedChunks) refused.insert(number);
        }
    }
    // Each bundle went out once: the delivered ones were not sent again, and
    // the refused ones were given up.
    for (const auto& [number, count] : arrivals) EXPECT_EQ(count, 1) << "bundle " << number;
    EXPECT_EQ(arrivals.size(), kBundles);
    EXPECT_EQ(refused.empty(), c.refusedChunks == 0);
    const Tracking::LogSnapshot after = Snapshot();
    for (uint32_t entry : after.index) EXPECT_EQ(entry, 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ToolsUploadAnswers,
                         ::testing::Values(AnswerCase{"NoContent", {204}, 0}, AnswerCase{"CreatedThenOk", {201, 200}, 0},
                                           AnswerCase{"TooLargeTwiceThenOk", {413, 413, 200}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolsUploadOverHttp, ServerStopsAfterMaxRequests) {
    std::vector<std::string> args{"serve", "--port", std::to_string(port_), "--key", install_.KeyPemPath(),
                                  "--max-requests", "2"};
    serverOut_ = install_.Root() / "serve.out";
    server_ = ToolsTest::StartTool(args, install_.Env(), serverOut_, install_.Root() / "serve.err");
    ASSERT_TRUE(ToolsTest::WaitForListener(port_, 30));
    const ToolsTest::ToolResult upload = Upload();
    // The server is gone after two chunks: the upload cannot finish.
    EXPECT_NE(upload.exitCode, 0);
    EXPECT_EQ(ToolsTest::WaitTool(server_, 30), 0);
    server_ = 0;
    EXPECT_EQ(ParseServeOutput(TestSupport::ReadFileText(serverOut_)).size(), 2u);
}

}  // namespace
