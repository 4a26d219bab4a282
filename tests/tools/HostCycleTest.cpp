// The host's calling order in RunHostCycle against a scripted IUploadStream:
// what it hands the component, and when it gives up.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ComRuntime/BstrText.h"
#include "ComRuntime/ComOwners.h"
#include "Platform/TextConversion.h"
#include "HostCycle.h"

namespace {

struct ScriptedChunk {
    std::string tag;
    std::string bytes;
};

// Hands out the scripted chunks in turn (the last one again when they run
// out) and says nothing is left after `resultsUntilDone` results.
class ScriptedStream : public IUploadStream {
public:
    std::vector<ScriptedChunk> chunks;
    LONG bytesLeft = 4096;
    HRESULT chunkResult = S_OK;
    std::size_t resultsUntilDone = 1000;

    std::string reserved;
    std::size_t chunkCalls = 0;
    std::vector<std::string> resultTags;
    std::vector<LONG> resultStatuses;
    std::vector<std::string> replies;  // "<null>" when no stream came
    bool terminated = false;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE Initialize(int, BSTR, BSTR, BSTR, BSTR, BSTR* value) override {
        Platform::BstrToAnsi(*value, SysStringLen(*value), reserved);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BytesLeftToUpload(LONG* bytes) override {
        *bytes = resultTags.size() >= resultsUntilDone ? 0 : bytesLeft;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetUploadChunk(LONG, IStream** content, BSTR* tag, BSTR* headers, BSTR* query,
                                             BSTR*) override {
        ++chunkCalls;
        if (FAILED(chunkResult) || chunks.empty()) {
            *content = nullptr;
            *tag = nullptr;
            return E_FAIL;
        }
        const ScriptedChunk& chunk = chunks[std::min(chunkCalls, chunks.size()) - 1];
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, chunk.bytes.size());
        std::memcpy(GlobalLock(block), chunk.bytes.data(), chunk.bytes.size());
        GlobalUnlock(block);
        CreateStreamOnHGlobal(block, TRUE, content);
        *tag = ComRuntime::AnsiToBstr(chunk.tag.c_str());
        *headers = nullptr;
        *query = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UploadChunkResult(BSTR tag, LONG status, IStream* reply, BSTR*) override {
        std::string text;
        Platform::BstrToAnsi(tag, SysStringLen(tag), text);
        resultTags.push_back(text);
        resultStatuses.push_back(status);
        if (reply == nullptr) {
            replies.push_back("<null>");
        } else {
            std::vector<unsigned char> bytes;
            EXPECT_TRUE(Tools::ReadWholeStream(*reply, bytes));
            replies.emplace_back(bytes.begin(), bytes.end());
        }
        return resultTags.size() >= resultsUntilDone ? E_UPLOAD_NOTHING_LEFT : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Terminate() override {
        terminated = true;
        return S_OK;
    }
};

Tools::PostResult Deliver(const std::string& reply) {
    Tools::PostResult result;
    result.status = 0;
    result.reply = reply;
    return result;
}

TEST(ToolsHostCycle, RunsTheCallingOrderAndPassesRepliesThrough) {
    ScriptedStream stream;
    stream.chunks = {{"0,1,2", "first chunk"}, {"3", "second"}};
    stream.resultsUntilDone = 2;
    std::vector<std::string> posted;
    Tools::HostCycleOptions options;
    options.baseFolder = "/data/app";
    const Tools::HostCycleReport report =
        Tools::RunHostCycle(stream, options, [&](std::span<const unsigned char> chunk, const std::string& tag) {
            posted.push_back(tag + "=" + std::string(chunk.begin(), chunk.end()));
            return Deliver(posted.size() == 1 ? "resendkey" : "");
        });
    EXPECT_TRUE(report.completed) << report.error;
    EXPECT_EQ(stream.reserved, "/data/app/");  // the folder, not its last component
    EXPECT_EQ(posted, (std::vector<std::string>{"0,1,2=first chunk", "3=second"}));
    EXPECT_EQ(stream.resultTags, (std::vector<std::string>{"0,1,2", "3"}));
    EXPECT_EQ(stream.resultStatuses, (std::vector<LONG>{0, 0}));
    EXPECT_EQ(stream.replies, (std::vector<std::string>{"resendkey", ""}));
    EXPECT_EQ(report.delivered, 2u);
    EXPECT_EQ(report.bytes, std::string("first chunksecond").size());
    EXPECT_TRUE(stream.terminated);
}

TEST(ToolsHostCycle, StopsWhereTheComponentOrTheServerDoesNotMoveOn) {
    const struct {
        const char* name;
        std::vector<ScriptedChunk> chunks;
        LONG bytesLeft;
        bool serverTakes;
        bool completed;
        const char* error;
        std::size_t posts;
    } cases[] = {
        {"nothing to send", {{"1", "x"}}, 0, true, true, "", 0},
        {"no chunk to hand out", {}, 1024, true, false, "GetUploadChunk failed (0x80004005)", 0},
        {"delivered bundles offered again", {{"4,5", "x"}, {"5,6", "y"}}, 1024, true, false,
         "handed out bundle 5 again", 1},
        {"key block alone may come again", {{"0", "k"}, {"0", "k"}, {"0,7", "k7"}, {"7", "7"}}, 1024, true, false,
         "handed out bundle 7 again", 3},
        {"server refuses every time", {{"1", "x"}}, 1024, false, false, "not delivered after 4 tries: refused", 4},
    };
    for (const auto& c : cases) {
        ScriptedStream stream;
        stream.chunks = c.chunks;
        stream.bytesLeft = c.bytesLeft;
        std::size_t posts = 0;
        Tools::HostCycleOptions options;
        options.baseFolder = "/base/";
        options.retries = 3;
        const Tools::HostCycleReport report =
            Tools::RunHostCycle(stream, options, [&](std::span<const unsigned char>, const std::string&) {
                ++posts;
                if (c.serverTakes) return Deliver("OK");
                Tools::PostResult refused;
                refused.status = 400;
                refused.failure = "refused";
                return refused;
            });
        EXPECT_EQ(report.completed, c.completed) << c.name;
        EXPECT_NE(report.error.find(c.error), std::string::npos) << c.name << ": " << report.error;
        EXPECT_EQ(posts, c.posts) << c.name;
        EXPECT_TRUE(stream.terminated) << c.name;
        if (!c.serverTakes) {
            EXPECT_EQ(stream.resultStatuses, std::vector<LONG>(c.posts, 400)) << c.name;
            EXPECT_EQ(stream.replies, std::vector<std::string>(c.posts, "<null>")) << c.name;
        }
    }
}

}  // namespace
