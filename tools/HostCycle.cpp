#include "HostCycle.h"

#include <algorithm>
#include <cstring>
#include <set>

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
UniqueBstr MakeBstr(const std::string& text) {
    std::basic_string<OLECHAR> wide;
    if (!Platform::AnsiToWide(text.data(), text.size(), wide)) return UniqueBstr();
    return UniqueBstr(SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())));
}

// The text of a BSTR in the ANSI code page; empty for null.
std::string Narrowed(const UniqueBstr& text) {
    std::string out;
    Platform::BstrToAnsi(text.get(), text.Length(), out);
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

HostCycleReport RunHostCycle(IUploadStream& stream, const HostCycleOptions& options, const PostChunk& post) {
    HostCycleReport report;
    // The controller keeps the folder part of reserved and drops the last
    // component as a file name, so the folder goes in with its separator.
    std::string base = options.baseFolder;
    if (base.empty() || base.back() != '/') base.push_back('/');
    UniqueBstr reserved = MakeBstr(base);
    if (!reserved.get()) {
        report.error = "out of memory for the base folder";
        return report;
    }
    BSTR reservedArgument = reserved.get();
    stream.Initialize(1, nullptr, nullptr, nullptr, nullptr, &reservedArgument);

    LONG left = 0;
    stream.BytesLeftToUpload(&left);
    report.initialBytesLeft = left;
    if (options.progress) options.progress(left);

    uint32_t failuresInRow = 0;
    // What the last delivered chunk freed: a component that hands any of it
    // out again is not moving on, and the cycle would never end.
    std::set<uint32_t> justDelivered;
    if (left == 0) report.completed = true;
    while (!report.completed) {
        if (report.chunks >= options.maxChunks) {
            report.error = "stopped after " + std::to_string(report.chunks) + " chunks";
            break;
        }
        ComPtr<IStream> content;
        UniqueBstr tag;
        UniqueBstr headers;
        UniqueBstr query;
        BSTR unusedReserved = nullptr;
        const HRESULT got = stream.GetUploadChunk(static_cast<LONG>(options.maxChunk), content.Receive(),
                                                  tag.Receive(), headers.Receive(), query.Receive(), &unusedReserved);
        if (unusedReserved != nullptr) SysFreeString(unusedReserved);
        if (FAILED(got)) {
            report.error = "GetUploadChunk failed (" + HexResult(got) + "): nothing it could hand out in " +
                           std::to_string(options.maxChunk) + "-byte chunks";
            break;
        }
        if (!content) {
            report.error = "GetUploadChunk gave a content tag and no content";
            break;
        }
        ++report.chunks;
        std::vector<unsigned char> chunk;
        if (!ReadWholeStream(*content.get(), chunk)) {
            report.error = "the chunk's stream cannot be read";
            break;
        }
        const std::string contentTag = Narrowed(tag);
        const std::set<uint32_t> numbers = BundleNumbers(contentTag);
        const auto again = std::find_if(numbers.begin(), numbers.end(),
                                        [&](uint32_t n) { return justDelivered.count(n) != 0; });
        if (again != numbers.end()) {
            report.error = "the component handed out bundle " + std::to_string(*again) +
                           " again after it was delivered (content tag " + contentTag + ")";
            break;
        }
        const PostResult posted = post(chunk, contentTag);
        if (posted.status == 0) {
            ++report.delivered;
            report.bytes += chunk.size();
            failuresInRow = 0;
            justDelivered = numbers;
        } else {
            ++report.failedPosts;
            // A chunk the server found too large is given up by the
            // component, not offered again: the next chunk starts a new row.
            failuresInRow = posted.status == VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE ? 0 : failuresInRow + 1;
        }

        ComPtr<IStream> reply;
        if (posted.status == 0) {
            reply = MakeReplyStream(posted.reply);
            if (!reply) {
                report.error = "out of memory for the reply stream";
                break;
            }
        }
        BSTR resultReserved = nullptr;
        const HRESULT result = stream.UploadChunkResult(tag.get(), posted.status, reply.get(), &resultReserved);
        if (resultReserved != nullptr) SysFreeString(resultReserved);
        if (options.progress) {
            LONG now = 0;
            stream.BytesLeftToUpload(&now);
            options.progress(now);
        }
        if (result == E_UPLOAD_NOTHING_LEFT) {
            report.completed = true;
        } else if (posted.status != 0 && failuresInRow > options.retries) {
            report.error = "the chunk " + contentTag + " was not delivered after " + std::to_string(failuresInRow) +
                           " tries: " + (posted.failure.empty() ? "status " + std::to_string(posted.status) : posted.failure);
            break;
        }
    }
    stream.Terminate();
    return report;
}

}  // namespace Tools
