#include "UploadCycle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "TestSupport.h"

namespace TestSupport {

namespace {

// Tags are ASCII digits and commas.
std::string TagText(const HostCalls& host, BSTR tag) {
    std::string text;
    // A null BSTR counts as an empty tag, and the host's length function is not called for it.
    const UINT length = tag != nullptr ? host.stringLength(tag) : 0;
    for (UINT i = 0; i < length; ++i) text += static_cast<char>(tag[i]);
    return text;
}

// The reply as a host hands it in: a stream of its runtime, at offset 0.
IStream* ReplyStream(const HostCalls& host, const std::string& reply) {
    IStream* stream = nullptr;
    EXPECT_EQ(host.createStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    if (stream == nullptr) return nullptr;
    ULONG written = 0;
    if (!reply.empty()) {
        EXPECT_EQ(stream->Write(reply.data(), static_cast<ULONG>(reply.size()), &written), S_OK);
    }
    // Writing left the position at the end; without this step back to 0 the component would read
    // an empty reply.
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    return stream;
}

}  // namespace

void CreateCycleLog(const std::string& logPath, Tracking::GuidMode guidMode, uint16_t slotSize, uint32_t slotCount,
                    bool keyPending, uint64_t userId) {
    WriteFileText(std::filesystem::path(logPath).parent_path() / "set.xml", "");
    Tracking::LogGeometry geometry;
    geometry.userId = userId;
    geometry.slotSize = slotSize;
    geometry.logSizeMax = static_cast<uint32_t>(slotSize) * slotCount;
    ASSERT_TRUE(Tracking::CreateLogFile(logPath.c_str(), guidMode, geometry));
    if (!keyPending) {
        // A new log asks for the key block.
        Bytes bytes = ReadFileBytes(logPath);
        ASSERT_GE(bytes.size(), Tracking::kLogHeaderSize);
        const uint32_t flags = Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, bytes.data());
        Tracking::EncodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, flags & ~Tracking::StatusKeyPending,
                                   bytes.data());
        WriteFileBytes(logPath, bytes);
    }
}

Bytes StreamBytes(IStream* stream) {
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    Bytes bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    ULONG read = 0;
    if (!bytes.empty()) {
        EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
    }
    EXPECT_EQ(read, bytes.size());
    bytes.resize(read);
    return bytes;
}

uint32_t WriteBundle(const std::string& logPath, Tracking::GuidMode guidMode, const Bytes& payload) {
    Tracking::CLogWriter writer(logPath.c_str(), guidMode);
    uint32_t number = writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_NE(number, 0u);
    return number;
}

bool ParseFrames(const Bytes& chunk, Tracking::GuidMode guidMode, std::vector<ParsedFrame>& frames) {
    frames.clear();
    const std::size_t prefix = Tracking::FramePrefixSize(guidMode);
    std::size_t at = 0;
    while (at < chunk.size()) {
        if (chunk.size() - at < prefix) return false;
        const unsigned char* p = chunk.data() + at;
        Tracking::FramePrefix decoded;
        if (!Tracking::DecodeFramePrefix(guidMode, p, decoded)) return false;
        ParsedFrame frame;
        frame.userId = decoded.userId;
        frame.number = decoded.number;
        const uint64_t length = decoded.payloadLength;
        if (chunk.size() - at - prefix < length) return false;
        frame.payload.assign(p + prefix, p + prefix + length);
        at += prefix + static_cast<std::size_t>(length);
        frames.push_back(std::move(frame));
    }
    return true;
}

CycleRecord RunUploadCycle(IUploadStream& stream, const HostCalls& host, const CycleScript& script) {
    CycleRecord record;
    record.bytesLeftResult = stream.BytesLeftToUpload(&record.bytesLeft);
    record.last = S_OK;
    for (std::size_t round = 0; round < script.maxRounds && record.last == S_OK; ++round) {
        CycleRound r;
        IStream* content = nullptr;
        BSTR tag = nullptr;
        BSTR headers = nullptr;
        BSTR query = nullptr;
        r.room = script.room(round);
        r.chunkResult = stream.GetUploadChunk(r.room, &content, &tag, &headers, &query, script.reserved);
        // One retry at most in a round, and r.room then records the larger offer. With largerRoom
        // at 0 a positive room gets no retry.
        if (r.chunkResult == E_FAIL && script.largerRoom > r.room) {
            // The next frame does not fit: offer more room.
            r.room = script.largerRoom;
            r.chunkResult = stream.GetUploadChunk(r.room, &content, &tag, &headers, &query, script.reserved);
        }
        if (content != nullptr) {
            r.bytes = StreamBytes(content);
            content->Release();
        }
        r.tag = TagText(host, tag);
        r.extraOutputs = headers != nullptr || query != nullptr;
        if (headers != nullptr) host.freeString(headers);
        if (query != nullptr) host.freeString(query);
        // Without a chunk there is no UploadChunkResult: the tag is freed here, the round keeps
        // its E_UNEXPECTED result and the cycle ends.
        if (FAILED(r.chunkResult)) {
            if (tag != nullptr) host.freeString(tag);
            record.last = r.chunkResult;
            record.rounds.push_back(std::move(r));
            break;
        }
        r.wholeFrames = ParseFrames(r.bytes, script.guidMode, r.frames);
        // Runs even when wholeFrames is false, so frames ahead of a malformed one are filed too.
        for (const ParsedFrame& frame : r.frames) record.received[frame.number] = frame.payload;

        r.answer = script.answer(round);
        IStream* reply = ReplyStream(host, r.answer.reply);
        r.result = stream.UploadChunkResult(tag, r.answer.status, reply, script.reserved);
        if (reply != nullptr) reply->Release();
        if (tag != nullptr) host.freeString(tag);
        record.last = r.result;
        record.rounds.push_back(std::move(r));
        // An unset function would throw when called. A set one also runs after a round whose
        // answer ends the cycle.
        if (script.afterResult) script.afterResult(round);
    }
    return record;
}

}  // namespace TestSupport
