#include "HostCycle.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "ComRuntime/BstrText.h"
#include "ComRuntime/ComOwners.h"
#include "Platform/TextConversion.h"

namespace Tools {

namespace {

using ComRuntime::ComPtr;
using ComRuntime::GlobalLockGuard;
using ComRuntime::UniqueBstr;
using ComRuntime::UniqueHGlobal;

// A stream the component reads the reply from: a movable global block that
// the stream owns and frees on its release.
ComPtr<IStream> MakeReplyStream(const std::string& reply) {
    UniqueHGlobal block(GlobalAlloc(GMEM_MOVEABLE, reply.size()));
    if (!block) return {};
    if (!reply.empty()) {
        GlobalLockGuard lock(block.get());
        if (lock.data() == nullptr) return {};
        std::memcpy(lock.data(), reply.data(), reply.size());
    }
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(block.get(), TRUE, stream.Receive()))) return {};
    block.release();  // the stream frees it now
    return stream;
}

// A BSTR of the component's ANSI text (UTF-8 here), made with the allocator
// that the component's shared library exports, as a host makes it.
UniqueBstr MakeBstr(const std::string& text) { return UniqueBstr(ComRuntime::AnsiToBstr(text.c_str())); }

// The text of a BSTR in the ANSI code page; empty for null.
std::string Narrowed(const UniqueBstr& text) {
    std::string out;
    Platform::BstrToAnsi(text.get(), SysStringLen(text.get()), out);
    return out;
}

// The bundle numbers of a content tag, the key block's 0 left out.
std::set<uint32_t> BundleNumbers(const std::string& tag) {
    std::set<uint32_t> numbers;
    uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= tag.size(); ++i) {
        if (i < tag.size() && tag[i] >= '0' && tag[i] <= '9') {
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(tag[i] - '0'), 0xFFFFFFFFull);
            digits = true;
            continue;
        }
        if (digits && value != 0) numbers.insert(static_cast<uint32_t>(value));
        value = 0;
        digits = false;
    }
    return numbers;
}

std::string HexResult(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
    return text;
}

}  // namespace

bool ReadWholeStream(IStream& stream, std::vector<unsigned char>& bytes) {
    STATSTG stat{};
    if (FAILED(stream.Stat(&stat, STATFLAG_NONAME))) return false;
    // A chunk is at most what the host offered: a signed 32-bit size.
    if (stat.cbSize.QuadPart > 0x7FFFFFFFull) return false;
    LARGE_INTEGER start{};
    if (FAILED(stream.Seek(start, STREAM_SEEK_SET, nullptr))) return false;
    bytes.assign(static_cast<std::size_t>(stat.cbSize.QuadPart), 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ULONG got = 0;
        const HRESULT result = stream.Read(bytes.data() + done, static_cast<ULONG>(bytes.size() - done), &got);
        if (FAILED(result) || got == 0) return false;
        done += got;
    }
    return true;
}

namespace {

// One cycle over one stream, a step per method: Start, then NextChunk until
// it says the cycle is over; the report tells how it went.
class HostCycle {
public:
    HostCycle(IUploadStream& stream, const HostCycleOptions& options, const PostChunk& post)
        : stream_(stream), options_(options), post_(post) {}

    // Initialize and the first BytesLeftToUpload; false when there is
    // nothing to do (or it could not start).
    bool Start() {
        // The controller keeps the folder part of reserved and drops the last
        // component as a file name, so the folder goes in with its separator.
        std::string base = options_.baseFolder;
        if (base.empty() || base.back() != '/') base.push_back('/');
        UniqueBstr reserved = MakeBstr(base);
        if (!reserved.get()) return Fail("out of memory for the base folder");
        BSTR reservedArgument = reserved.get();
        stream_.Initialize(1, nullptr, nullptr, nullptr, nullptr, &reservedArgument);

        LONG left = 0;
        stream_.BytesLeftToUpload(&left);
        report_.initialBytesLeft = left;
        if (options_.progress) options_.progress(left);
        if (left == 0) report_.completed = true;
        return !report_.completed;
    }

    // Takes one chunk, posts it and hands its result back; false when the
    // cycle is over, completed or not.
    bool NextChunk() {
        if (report_.chunks >= options_.maxChunks)
            return Fail("stopped after " + std::to_string(report_.chunks) + " chunks");
        ComPtr<IStream> content;
        UniqueBstr tag;
        std::vector<unsigned char> chunk;
        if (!TakeChunk(content, tag, chunk)) return false;
        const std::string contentTag = Narrowed(tag);
        const std::set<uint32_t> numbers = BundleNumbers(contentTag);
        if (!CheckNotDeliveredBefore(numbers, contentTag)) return false;

        const PostResult posted = post_(chunk, contentTag);
        CountPost(posted, chunk.size(), numbers);
        return HandBackResult(tag, posted, contentTag);
    }

    HostCycleReport Report() const { return report_; }

private:
    bool Fail(std::string error) {
        report_.error = std::move(error);
        return false;
    }

    bool TakeChunk(ComPtr<IStream>& content, UniqueBstr& tag, std::vector<unsigned char>& chunk) {
        UniqueBstr headers;
        UniqueBstr query;
        BSTR unusedReserved = nullptr;
        const HRESULT got = stream_.GetUploadChunk(static_cast<LONG>(options_.maxChunk), content.Receive(),
                                                   tag.Receive(), headers.Receive(), query.Receive(), &unusedReserved);
        if (unusedReserved != nullptr) SysFreeString(unusedReserved);
        if (FAILED(got))
            return Fail("GetUploadChunk failed (" + HexResult(got) + "): nothing it could hand out in " +
                        std::to_string(options_.maxChunk) + "-byte chunks");
        if (!content) return Fail("GetUploadChunk gave a content tag and no content");
        ++report_.chunks;
        if (!ReadWholeStream(*content.get(), chunk)) return Fail("the chunk's stream cannot be read");
        return true;
    }

    // What the last delivered chunk freed: a component that hands any of it
    // out again is not moving on, and the cycle would never end.
    bool CheckNotDeliveredBefore(const std::set<uint32_t>& numbers, const std::string& contentTag) {
        const auto again = std::find_if(numbers.begin(), numbers.end(),
                                        [&](uint32_t n) { return justDelivered_.count(n) != 0; });
        if (again == numbers.end()) return true;
        return Fail("the component handed out bundle " + std::to_string(*again) +
                    " again after it was delivered (content tag " + contentTag + ")");
    }

    void CountPost(const PostResult& posted, std::size_t bytes, const std::set<uint32_t>& numbers) {
        if (posted.status == 0) {
            ++report_.delivered;
            report_.bytes += bytes;
            failuresInRow_ = 0;
            justDelivered_ = numbers;
        } else {
            ++report_.failedPosts;
            // A chunk the server found too large is given up by the
            // component, not offered again: the next chunk starts a new row.
            failuresInRow_ = posted.status == VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE ? 0 : failuresInRow_ + 1;
        }
    }

    bool HandBackResult(const UniqueBstr& tag, const PostResult& posted, const std::string& contentTag) {
        ComPtr<IStream> reply;
        if (posted.status == 0) {
            reply = MakeReplyStream(posted.reply);
            if (!reply) return Fail("out of memory for the reply stream");
        }
        BSTR resultReserved = nullptr;
        const HRESULT result = stream_.UploadChunkResult(tag.get(), posted.status, reply.get(), &resultReserved);
        if (resultReserved != nullptr) SysFreeString(resultReserved);
        if (options_.progress) {
            LONG now = 0;
            stream_.BytesLeftToUpload(&now);
            options_.progress(now);
        }
        if (result == E_UPLOAD_NOTHING_LEFT) {
            report_.completed = true;
            return false;
        }
        if (posted.status != 0 && failuresInRow_ > options_.retries)
            return Fail("the chunk " + contentTag + " was not delivered after " + std::to_string(failuresInRow_) +
                        " tries: " +
                        (posted.failure.empty() ? "status " + std::to_string(posted.status) : posted.failure));
        return true;
    }

    IUploadStream& stream_;
    const HostCycleOptions& options_;
    const PostChunk& post_;
    HostCycleReport report_;
    uint32_t failuresInRow_ = 0;
    std::set<uint32_t> justDelivered_;
};

}  // namespace

HostCycleReport RunHostCycle(IUploadStream& stream, const HostCycleOptions& options, const PostChunk& post) {
    HostCycle cycle(stream, options, post);
    if (cycle.Start()) {
        while (cycle.NextChunk()) {
        }
    }
    stream.Terminate();
    return cycle.Report();
}

}  // namespace Tools
