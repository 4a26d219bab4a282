#include "UploadController/Controller.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ComRuntime/BstrText.h"
#include "ComRuntime/ComBoundary.h"
#include "ComRuntime/ComOwners.h"
#include "LogStore/LogPlacement.h"
#include "Platform/TextConversion.h"
#include "UploadController/Diagnostics.h"
#include "UploadController/SettingsBesideLog.h"
#include "Util/ByteOrder.h"
#include "Platform/FileSystem.h"

namespace Tracking {

namespace {

// Not zero-filled: the log store writes every byte it hands out, and nothing
// past the filled length is ever read (the block is cut to it before the
// stream is made, and a stream that grows zero-fills what it grows by).
// Zeroing up to a megabyte per chunk only to overwrite it cost more than
// the allocation itself.
constexpr UINT kChunkBlockFlags = GMEM_MOVEABLE;
// A size the host passes as a negative long reads as 2 GiB or more unsigned;
// no chunk is ever that large, and such a block must not be obtained at all.
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

// Room for reserved in ANSI: any base folder that leaves room for the
// component's paths, followed by any file name (255 UTF-16 characters, up to
// three bytes each). Anything longer cannot name a usable base folder.
constexpr std::size_t kReservedCapacity = 1284;

// A tag longer than this many characters is no cookie of ours.
constexpr uint32_t kTagCharacters = kCookieCapacity - 1;

// The content tag in ANSI. Only a tag that can be a cookie is converted
// whole; of a longer one the start is kept, which is all a trace line shows.
struct TagText {
    explicit TagText(BSTR tag) {
        uint32_t length = SysStringLen(tag);
        uint32_t converted = length < kTagCharacters ? length : kTagCharacters;
        if (!Platform::BstrToAnsi(tag, converted, text, sizeof text)) text[0] = '\0';
        whole = converted == length && std::strlen(text) < kCookieCapacity;
    }
    // What to acknowledge: the tag, or for a tag that is no cookie an empty
    // text, which marks nothing and still ends the chunk in flight.
    const char* ForAcknowledgement() const { return whole ? text : ""; }

    char text[3 * kTagCharacters + 1];
    bool whole = false;
};

// Appends text at *length in buffer; false when it and the terminator do not
// fit capacity bytes.
bool AppendText(char* buffer, std::size_t capacity, std::size_t* length, const char* text) {
    std::size_t textLength = std::strlen(text);
    if (*length + textLength + 1 > capacity) return false;
    std::memcpy(buffer + *length, text, textLength + 1);
    *length += textLength;
    return true;
}

}  // namespace

CController::CController() = default;

void* CController::InterfaceFor(REFIID iid) {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IUploadStream)) return static_cast<IUploadStream*>(this);
    return nullptr;
}

void CController::TraceOperation(const char* operation) const {
    // The whole address: a 64-bit object is not cut to its low 32 bits.
    TraceMessage("##### ZODezazo::CController::%s() for instance: 0x%" PRIxPTR "\n", operation,
                 reinterpret_cast<uintptr_t>(this));
}

// Each method of IUploadStream runs its body shielded: no exception reaches
// the host.
HRESULT STDMETHODCALLTYPE CController::Initialize(int version, BSTR flavor, BSTR path, BSTR downloadDir,
                                                  BSTR sharedDownloadDir, BSTR* reserved) {
    return ComRuntime::CallShielded([&] { return OpenBaseFolder(reserved); });
}

HRESULT STDMETHODCALLTYPE CController::BytesLeftToUpload(LONG* bytes) {
    return ComRuntime::CallShielded([&] { return CountBytesLeft(bytes); }, [&] {
        if (bytes != nullptr) *bytes = 0;
    });
}

HRESULT STDMETHODCALLTYPE CController::GetUploadChunk(LONG maxContentSize, IStream** content, BSTR* contentTag,
                                                      BSTR* httpHeaders, BSTR* urlQuery, BSTR* reserved) {
    return ComRuntime::CallShielded(
        [&] { return HandOutChunk(maxContentSize, content, contentTag, httpHeaders, urlQuery); },
        [&] {
            if (content != nullptr) *content = nullptr;
            if (contentTag != nullptr) *contentTag = nullptr;
        });
}

HRESULT STDMETHODCALLTYPE CController::UploadChunkResult(BSTR contentTag, LONG status, IStream* replyContent,
                                                         BSTR* reserved) {
    return ComRuntime::CallShielded([&] { return TakeChunkResult(contentTag, status, replyContent); });
}

HRESULT STDMETHODCALLTYPE CController::Terminate() {
    return ComRuntime::CallShielded([&] {
        TraceOperation("Terminate");
        return S_OK;
    });
}

HRESULT CController::OpenBaseFolder(BSTR* reserved) {
    TraceOperation("Initialize");
    // The store reads no settings itself: it asks those beside its log.
    logIO_.SetSettingsSource(&settings_);
    // The component's files are found from reserved alone; the other
    // arguments are part of the host's contract and carry nothing for us.
    if (reserved == nullptr || *reserved == nullptr) return S_OK;

    // A folder too long for either path is refused as a whole: a cut path
    // would name some other file. Nothing of an earlier folder stays in use.
    // So is a folder that the ANSI code page cannot spell: its nearest
    // spelling would name another folder, or none.
    char reservedPath[kReservedCapacity];
    switch (Platform::BstrToAnsiExact(*reserved, SysStringLen(*reserved), reservedPath, sizeof reservedPath)) {
        case Platform::ExactNarrowing::Converted:
            break;
        case Platform::ExactNarrowing::NotRepresentable:
            TraceMessage("##### ZODezazo::CController::Initialize(): the base folder cannot be represented in the "
                         "ANSI code page; nothing is read\n");
            RefuseBaseFolder();
            return S_OK;
        case Platform::ExactNarrowing::DoesNotFit:
            RefuseBaseFolder();
            return S_OK;
    }
    // The last component counts as a file name and is dropped.
    LogPlacement placement;
    if (!PlaceLog(reservedPath, placement)) {
        RefuseBaseFolder();
        return S_OK;
    }
    guidMode_ = placement.guidMode;
    std::memcpy(logPath_, placement.logPath, sizeof logPath_);
    logIO_.SetLogPath(logPath_);
    logIO_.SetGuidOn(GuidModeByte(guidMode_));
    return S_OK;
}

void CController::RefuseBaseFolder() {
    logPath_[0] = '\0';
    logIO_.SetLogPath("");
}

HRESULT CController::CountBytesLeft(LONG* bytes) {
    TraceOperation("BytesLeftToUpload");
    if (bytes == nullptr) return S_OK;
    // Count and slot size from one read under one hold of the lock: a writer
    // that came in between would make the product mix two states of the log.
    uint16_t slotSize = 0;
    int32_t pending = logIO_.GetPendingCount(&slotSize);
    uint32_t total = 0;
    // At most 16376 items of at most 65535 bytes: the product fits 31 bits.
    if (pending > 0) total = static_cast<uint32_t>(pending) * slotSize;
    *bytes = static_cast<LONG>(total);
    return S_OK;
}

HRESULT CController::HandOutChunk(LONG maxContentSize, IStream** content, BSTR* contentTag, BSTR* httpHeaders,
                                  BSTR* urlQuery) {
    TraceOperation("GetUploadChunk");
    // Without the two outputs that carry the chunk there is nothing to hand
    // out; the log store is left untouched.
    if (content == nullptr || contentTag == nullptr) return E_FAIL;

    uint32_t capacity = static_cast<uint32_t>(maxContentSize);
    if (capacity > kMaxChunkSize) return E_FAIL;
    ComRuntime::UniqueHGlobal block(GlobalAlloc(kChunkBlockFlags, capacity));
    if (!block) return E_FAIL;

    ComRuntime::GlobalLockGuard lock(block.get());
    // A block of 0 bytes has no memory. The log store is still asked, with
    // no room, so that the call ends the chunk in flight as any other does.
    unsigned char noRoom = 0;
    auto* locked = static_cast<unsigned char*>(lock.data());
    unsigned char* buffer = locked != nullptr ? locked : (capacity == 0 ? &noRoom : nullptr);
    if (buffer == nullptr) return E_FAIL;
    uint32_t filled = capacity;
    const char* cookie = logIO_.GetBundles(buffer, &filled, capacity);
    if (cookie == nullptr) TraceMessage("CLogIO::GetBundles() returned a null pointer for cookie!");
    if (cookie != nullptr && filled != 0) WriteRawCopy(buffer, filled, cookie);
    lock.Unlock();

    if (cookie == nullptr) {
        *contentTag = nullptr;
        *content = nullptr;
        return E_FAIL;
    }
    if (filled == 0) {
        *content = nullptr;
        return S_OK;
    }

    // Shrinking keeps the handle; the stream is made over the same memory.
    if (GlobalReAlloc(block.get(), filled, kChunkBlockFlags) == nullptr) {
        *contentTag = nullptr;
        *content = nullptr;
        return E_FAIL;
    }
    IStream* stream = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(block.get(), TRUE, &stream);
    if (FAILED(hr) || stream == nullptr) {
        *contentTag = nullptr;
        *content = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    block.release();  // the stream frees it now

    BSTR tag = ComRuntime::AnsiToBstr(cookie);
    if (tag == nullptr) {
        stream->Release();
        *contentTag = nullptr;
        *content = nullptr;
        return E_OUTOFMEMORY;
    }
    *content = stream;
    *contentTag = tag;
    if (httpHeaders != nullptr) *httpHeaders = nullptr;
    if (urlQuery != nullptr) *urlQuery = nullptr;
    return S_OK;
}

void CController::WriteRawCopy(const unsigned char* chunk, uint32_t length, const char* cookie) const {
    char buffer[kOptionsBufferSize];
    if (FAILED(GetOptionsFilePath(buffer, sizeof buffer))) return;
    if (!ReadRawOutputOption(buffer)) return;

    // Beside the log; with no log path, in the current directory.
    char drive[Platform::kMaxPath];
    char directory[Platform::kMaxPath];
    Platform::SplitPath(logPath_, drive, directory, nullptr, nullptr);
    if (!Platform::MakePath(buffer, sizeof buffer, drive, directory, nullptr, nullptr)) return;
    std::size_t pathLength = std::strlen(buffer);
    const std::size_t folderLength = pathLength;

    // The user identifier at bytes 4 to 11 of the first frame; bytes the
    // chunk does not hold count as zero.
    unsigned char userIdBytes[8] = {};
    if (length > kFrameOffsetUserId) {
        const uint32_t available = length - static_cast<uint32_t>(kFrameOffsetUserId);
        std::memcpy(userIdBytes, chunk + kFrameOffsetUserId, available < 8 ? available : 8);
    }
    char userId[17];
    std::snprintf(userId, sizeof userId, "%" PRIx64, DecodeFixed64(userIdBytes));

    // A long cookie can make the name too long: then there is no copy.
    if (!AppendText(buffer, sizeof buffer, &pathLength, "upload_chunk_") ||
        !AppendText(buffer, sizeof buffer, &pathLength, userId) ||
        !AppendText(buffer, sizeof buffer, &pathLength, "_") ||
        !AppendText(buffer, sizeof buffer, &pathLength, cookie) ||
        !AppendText(buffer, sizeof buffer, &pathLength, ".bin"))
        return;
    // The cookie's separators become "_" in the file name; the folder is the
    // log's own and stays as it is, commas included.
    for (std::size_t i = folderLength; i < pathLength; ++i)
        if (buffer[i] == ',') buffer[i] = '_';

    // The name is predictable, so the copy replaces whatever stands there
    // and never writes through a link into another file. A copy that cannot
    // be written is only a missing diagnostic.
    Platform::WriteNewFile(buffer, chunk, length);
}

HRESULT CController::TakeChunkResult(BSTR contentTag, LONG status, IStream* replyContent) {
    TraceOperation("UploadChunkResult");
    const bool hasTag = contentTag != nullptr && SysStringLen(contentTag) != 0;
    int32_t pending = 0;
    if (status == 0) {
        // The server's commands apply after the acknowledgement. Without
        // any, the acknowledgement and the count share one hold of the lock.
        const ReplyKeywords keywords = replyContent != nullptr ? ReadReplyKeywords(replyContent) : ReplyKeywords{};
        if (keywords.Any()) {
            if (hasTag) logIO_.AcknowledgeUpload(TagText(contentTag).ForAcknowledgement());
            ApplyReplyKeywords(keywords);
            pending = logIO_.GetPendingCount();
        } else {
            pending = hasTag ? logIO_.AcknowledgeAndCount(TagText(contentTag).ForAcknowledgement())
                             : logIO_.GetPendingCount();
        }
    } else if (status == VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE) {
        TagText tag(contentTag);
        TraceMessage("##### ZODezazo::CController::UploadChunkResult() got status "
                     "VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE for cookie '%s'\n",
                     contentTag != nullptr ? tag.text : "<none>");
        // A refused chunk is not offered again: its bundles count as done.
        pending = hasTag ? logIO_.AcknowledgeAndCount(tag.ForAcknowledgement()) : logIO_.GetPendingCount();
    } else {
        // Any other status: the chunk was not delivered and its bundles stay
        // pending for a later chunk.
        pending = logIO_.GetPendingCount();
    }
    return pending != 0 ? S_OK : E_UPLOAD_NOTHING_LEFT;
}

CController::ReplyKeywords CController::ReadReplyKeywords(IStream* replyContent) {
    ReplyKeywords found;
    uint32_t limit = kReplyTextLimit;
    STATSTG stat{};
    if (SUCCEEDED(replyContent->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart <= kReplyTextLimit)
        limit = static_cast<uint32_t>(stat.cbSize.QuadPart);

    std::unique_ptr<char[]> text(new (std::nothrow) char[limit + 1]);
    if (!text) return found;
    LARGE_INTEGER start{};
    replyContent->Seek(start, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    replyContent->Read(text.get(), limit, &read);
    // The count comes from the host's stream: never trust it past the buffer.
    if (read > limit) read = limit;
    text[read] = '\0';

    found.resendKey = std::strstr(text.get(), "resendkey") != nullptr;
    found.deactivate = std::strstr(text.get(), "deactivate") != nullptr;
    found.suspend = std::strstr(text.get(), "suspend") != nullptr;
    found.sendEnvironment = std::strstr(text.get(), "sendenv") != nullptr;
    return found;
}

void CController::ApplyReplyKeywords(const ReplyKeywords& keywords) {
    if (keywords.resendKey) logIO_.RequestKeyResend();
    if (keywords.deactivate) logIO_.SetStatusFlag(StatusDeactivate, true);
    if (keywords.suspend) logIO_.SetStatusFlag(StatusSuspend, true);
    if (keywords.sendEnvironment) logIO_.SetStatusFlag(StatusSendEnvironment, true);
}

}  // namespace Tracking
