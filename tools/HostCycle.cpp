#include "HostCycle.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "ComOwners.h"

namespace Tools {

namespace {

// A stream the component reads the reply from: a movable global block that
// the stream owns and frees on its release.
ComRef<IStream> MakeReplyStream(const std::string& reply) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, reply.size());
    if (block == nullptr) return {};
    if (!reply.empty()) {
        void* bytes = GlobalLock(block);
        if (bytes == nullptr) {
            GlobalFree(block);
            return {};
        }
        std::memcpy(bytes, reply.data(), reply.size());
        GlobalUnlock(block);
    }
    ComRef<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, stream.Receive()))) {
        GlobalFree(block);
        return {};
    }
    return stream;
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

OwnedBstr OwnedBstr::FromUtf8(const std::string& text) {
    std::u16string wide;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code = 0xFFFD;
        std::size_t extra = 0;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            code = c & 0x1F, extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            code = c & 0x0F, extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            code = c & 0x07, extra = 3;
        }
        std::size_t j = 1;
        for (; j <= extra && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80; ++j)
            code = (code << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        if (j <= extra) code = 0xFFFD;
        i += j;
        if (code >= 0x10000 && code <= 0x10FFFF) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code > 0x10FFFF ? 0xFFFD : code));
        }
    }
    return OwnedBstr(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size())));
}

std::string OwnedBstr::ToUtf8() const {
    std::string text;
    if (value_ == nullptr) return text;
    const UINT length = SysStringLen(value_);
    for (UINT i = 0; i < length; ++i) {
        uint32_t code = static_cast<char16_t>(value_[i]);
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length && value_[i + 1] >= 0xDC00 && value_[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char16_t>(value_[i + 1]) - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            text.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (code >> 12)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (code >> 18)));
            text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return text;
}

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
    OwnedBstr reserved = OwnedBstr::FromUtf8(base);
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
        ComRef<IStream> content;
        OwnedBstr tag;
        OwnedBstr headers;
        OwnedBstr query;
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
        const std::string contentTag = tag.ToUtf8();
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
            ++failuresInRow;
        }

        ComRef<IStream> reply;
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
