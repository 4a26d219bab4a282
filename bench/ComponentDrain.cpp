#include "ComponentDrain.h"

#include <chrono>
#include <stdexcept>

#include "ComRuntime/Com.h"
#include "ComRuntime/BstrText.h"
#include "ComRuntime/ComOwners.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"
#include "UploadController/UploadStream.h"

namespace Bench {

namespace {

constexpr DWORD kStatNoName = 1;  // STATFLAG_NONAME

using ComRuntime::UniqueBstr;

// For an [in,out] argument: call gets the address of the string that text
// owns, may free it and leave another one there, which text then owns.
template <typename Call>
HRESULT PassInOut(UniqueBstr& text, Call&& call) {
    BSTR slot = text.release();
    const HRESULT hr = call(&slot);
    text.reset(slot);
    return hr;
}

// The numbers a content tag names, in its order; an item that is not a
// decimal number reads as 0.
void TagNumbers(BSTR tag, std::vector<uint32_t>& numbers) {
    numbers.clear();
    const UINT length = SysStringLen(tag);
    if (length == 0) return;
    uint32_t number = 0;
    for (UINT i = 0; i <= length; ++i) {
        if (i == length || tag[i] == u',') {
            numbers.push_back(number);
            number = 0;
        } else if (tag[i] >= u'0' && tag[i] <= u'9') {
            number = number * 10 + static_cast<uint32_t>(tag[i] - u'0');
        }
    }
}

// What a host needs of a tag to keep count: how many items it names, and
// whether the first is the key block ("0"). The host passes the tag back as
// it came; reading out its numbers is for the chunk checks alone.
struct TagSummary {
    std::size_t items = 0;
    bool keyBlockFirst = false;
};
TagSummary SummarizeTag(BSTR tag) {
    TagSummary summary;
    const UINT length = SysStringLen(tag);
    if (length == 0) return summary;
    summary.items = 1;
    for (UINT i = 0; i < length; ++i)
        if (tag[i] == u',') ++summary.items;
    summary.keyBlockFirst = tag[0] == u'0' && (length == 1 || tag[1] == u',');
    return summary;
}

// Reads the stream from where it stands to its end into buffer, as a host
// reads it to post it; the bytes read, or -1 when a read fails or the
// stream holds more than buffer.
int64_t ReadWhole(IStream* stream, std::vector<unsigned char>& buffer) {
    uint64_t total = 0;
    for (;;) {
        const uint64_t room = buffer.size() - total;
        ULONG got = 0;
        if (FAILED(stream->Read(buffer.data() + total, static_cast<ULONG>(room == 0 ? 1 : room), &got)) ||
            (room == 0 && got != 0))
            return -1;
        if (got == 0) return static_cast<int64_t>(total);
        total += got;
    }
}

}  // namespace

ComponentHost::ComponentHost(const std::string& baseFolder) {
    void* object = nullptr;
    if (FAILED(Tracking::CComObjectStandalone<Tracking::CController>::CreateInstance(IID_IUploadStream, &object)) ||
        object == nullptr)
        throw std::runtime_error("cannot create a controller");
    stream_ = static_cast<IUploadStream*>(object);
    UniqueBstr reserved(ComRuntime::AnsiToBstr(baseFolder.c_str()));
    PassInOut(reserved, [&](BSTR* slot) { return stream_->Initialize(0, nullptr, nullptr, nullptr, nullptr, slot); });
}

ComponentHost::~ComponentHost() {
    stream_->Terminate();
    stream_->Release();
}

int32_t ComponentHost::BytesLeft() {
    LONG bytes = 0;
    stream_->BytesLeftToUpload(&bytes);
    return bytes;
}

void ComponentHost::ReserveChunkBuffer(uint32_t chunkSize) {
    if (posted_.size() != chunkSize) posted_.assign(chunkSize, 0);
}

DrainTally ComponentHost::Drain(uint32_t chunkSize, uint64_t maxChunks, const ChunkCheck& check) {
    DrainTally tally;
    ReserveChunkBuffer(chunkSize);
    std::vector<uint32_t> numbers;
    if (BytesLeft() == 0) {
        tally.error = "BytesLeftToUpload gave 0 on a full log";
        return tally;
    }
    for (;;) {
        if (tally.chunks >= maxChunks) {
            tally.error = "the cycle did not end after " + std::to_string(maxChunks) + " chunks";
            return tally;
        }
        IStream* content = nullptr;
        UniqueBstr tag;
        UniqueBstr headers;
        UniqueBstr query;
        UniqueBstr reserved;
        HRESULT hr = PassInOut(reserved, [&](BSTR* slot) {
            return stream_->GetUploadChunk(static_cast<LONG>(chunkSize), &content, tag.Receive(), headers.Receive(),
                                           query.Receive(), slot);
        });
        if (FAILED(hr) || content == nullptr) {
            if (content != nullptr) content->Release();
            tally.error = "GetUploadChunk failed after " + std::to_string(tally.bundles) + " bundles";
            return tally;
        }
        STATSTG stat{};
        hr = content->Stat(&stat, kStatNoName);
        const int64_t read = SUCCEEDED(hr) ? ReadWhole(content, posted_) : -1;
        content->Release();
        if (FAILED(hr)) {
            tally.error = "the chunk's stream gave no size";
            return tally;
        }
        if (read < 0 || static_cast<uint64_t>(read) != stat.cbSize.QuadPart) {
            tally.error = "the chunk's stream did not read back its " + std::to_string(stat.cbSize.QuadPart) + " bytes";
            return tally;
        }
        const TagSummary summary = SummarizeTag(tag.get());
        tally.bundles += summary.keyBlockFirst ? summary.items - 1 : summary.items;
        if (summary.keyBlockFirst) ++tally.keyBlocks;
        tally.bytes += stat.cbSize.QuadPart;
        ++tally.chunks;
        if (check) {
            TagNumbers(tag.get(), numbers);
            tally.error = check(posted_.data(), stat.cbSize.QuadPart, numbers);
            if (!tally.Ok()) return tally;
        }

        const auto resultStart = std::chrono::steady_clock::now();
        hr = PassInOut(reserved, [&](BSTR* slot) { return stream_->UploadChunkResult(tag.get(), 0, nullptr, slot); });
        if (hr == E_UPLOAD_NOTHING_LEFT) {
            tally.finalCallSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - resultStart).count();
            return tally;
        }
        if (hr != S_OK) {
            tally.error = "UploadChunkResult failed";
            return tally;
        }
    }
}

std::string ComponentHost::TakeChunk(uint32_t chunkSize, TakenChunk& chunk) {
    chunk.numbers.clear();
    chunk.bytes = 0;
    ReserveChunkBuffer(chunkSize);
    IStream* content = nullptr;
    ComRuntime::UniqueBstr headers;
    ComRuntime::UniqueBstr query;
    ComRuntime::UniqueBstr reserved;
    BSTR* tag = chunk.tag.Receive();
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = stream_->GetUploadChunk(static_cast<LONG>(chunkSize), &content, tag, headers.Receive(),
                                               query.Receive(), reserved.Receive());
    chunk.callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr)) {
        if (content != nullptr) content->Release();
        return "GetUploadChunk failed";
    }
    if (content == nullptr) return {};  // nothing to hand out
    STATSTG stat{};
    const bool sized = SUCCEEDED(content->Stat(&stat, kStatNoName));
    const int64_t read = sized ? ReadWhole(content, posted_) : -1;
    content->Release();
    if (!sized || read < 0 || static_cast<uint64_t>(read) != stat.cbSize.QuadPart)
        return "the chunk's stream did not read back whole";
    chunk.bytes = static_cast<uint64_t>(read);
    TagNumbers(chunk.tag.get(), chunk.numbers);
    return {};
}

ComponentHost::Delivered ComponentHost::ReportDelivered(const ComRuntime::UniqueBstr& tag, double& callSeconds) {
    ComRuntime::UniqueBstr reserved;
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = stream_->UploadChunkResult(tag.get(), 0, nullptr, reserved.Receive());
    callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (hr == E_UPLOAD_NOTHING_LEFT) return Delivered::NothingLeft;
    return hr == S_OK ? Delivered::More : Delivered::Failed;
}

}  // namespace Bench
