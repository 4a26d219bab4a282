#include "ComponentDrain.h"

#include <chrono>
#include <stdexcept>

#include "ComRuntime/Com.h"
#include "ComRuntime/BstrText.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"
#include "UploadController/UploadStream.h"

namespace Bench {

namespace {

constexpr DWORD kStatNoName = 1;  // STATFLAG_NONAME

class UniqueBstr {
public:
    explicit UniqueBstr(BSTR text = nullptr) : text_(text) {}
    ~UniqueBstr() { SysFreeString(text_); }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    BSTR Get() const { return text_; }
    // For an [out] argument: empties the holder first.
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    // For an [in,out] argument: the callee may replace what it is given.
    BSTR* InOut() { return &text_; }

private:
    BSTR text_;
};

// Items of a content tag: its commas plus one. Sets keyBlock when the first
// item is the key block's number 0.
uint64_t CountTagItems(BSTR tag, bool& keyBlock) {
    const UINT length = SysStringLen(tag);
    uint64_t items = length == 0 ? 0 : 1;
    for (UINT i = 0; i < length; ++i)
        if (tag[i] == u',') ++items;
    keyBlock = length != 0 && tag[0] == u'0' && (length == 1 || tag[1] == u',');
    return items;
}

}  // namespace

ComponentHost::ComponentHost(const std::string& baseFolder) {
    void* object = nullptr;
    if (FAILED(Tracking::CComObjectStandalone<Tracking::CController>::CreateInstance(IID_IUploadStream, &object)) ||
        object == nullptr)
        throw std::runtime_error("cannot create a controller");
    stream_ = static_cast<IUploadStream*>(object);
    UniqueBstr reserved(ComRuntime::AnsiToBstr(baseFolder.c_str()));
    stream_->Initialize(0, nullptr, nullptr, nullptr, nullptr, reserved.InOut());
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

DrainTally ComponentHost::Drain(uint32_t chunkSize, uint64_t maxChunks) {
    DrainTally tally;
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
        HRESULT hr = stream_->GetUploadChunk(static_cast<LONG>(chunkSize), &content, tag.Out(), headers.Out(),
                                             query.Out(), reserved.InOut());
        if (FAILED(hr) || content == nullptr) {
            if (content != nullptr) content->Release();
            tally.error = "GetUploadChunk failed after " + std::to_string(tally.bundles) + " bundles";
            return tally;
        }
        STATSTG stat{};
        hr = content->Stat(&stat, kStatNoName);
        content->Release();
        if (FAILED(hr)) {
            tally.error = "the chunk's stream gave no size";
            return tally;
        }
        bool keyBlock = false;
        const uint64_t items = CountTagItems(tag.Get(), keyBlock);
        tally.bundles += keyBlock ? items - 1 : items;
        if (keyBlock) ++tally.keyBlocks;
        tally.bytes += stat.cbSize.QuadPart;
        ++tally.chunks;

        const auto resultStart = std::chrono::steady_clock::now();
        hr = stream_->UploadChunkResult(tag.Get(), 0, nullptr, reserved.InOut());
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

}  // namespace Bench
