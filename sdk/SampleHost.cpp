// A host of ZODezazo: the whole upload cycle in one function, as a host
// application's upload agent would run it. It knows the component by its
// ProgID and its interface by ZODezazo_h.h, the header of the SDK. Instead
// of posting each chunk to a server it writes it to a file
// (OUTDIR\chunk-N.bin) and reports status 0 with the reply "status: OK".
//
//   SampleHost BASE-FOLDER OUTDIR [CHUNK-BYTES]
//
// Build (mingw-w64):
//   x86_64-w64-mingw32-g++ -O2 -static -I include SampleHost.cpp include/ZODezazo_i.c -lole32 -loleaut32 -luuid
//
// Exits 0 after a cycle that ended with E_UPLOAD_NOTHING_LEFT or found
// nothing to send; 1, with one line on standard error, when a call failed;
// 2 on bad arguments.

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZODezazo_h.h"

namespace {

std::wstring Widen(const char* text) {
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

// Posting stands in here: the chunk goes to a file.
bool Post(IStream* content, const std::string& path) {
    STATSTG status = {};
    if (FAILED(content->Stat(&status, STATFLAG_NONAME))) return false;
    std::string bytes(status.cbSize.LowPart, '\0');
    LARGE_INTEGER start = {};
    ULONG read = 0;
    if (FAILED(content->Seek(start, STREAM_SEEK_SET, nullptr))) return false;
    if (!bytes.empty() && (FAILED(content->Read(bytes.data(), status.cbSize.LowPart, &read)) || read != bytes.size()))
        return false;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

// One line on standard error for the call that ended the cycle.
int Failed(const char* call, HRESULT hr) {
    std::fprintf(stderr, "SampleHost: %s failed (0x%08lx); the cycle ends\n", call, static_cast<unsigned long>(hr));
    return 1;
}

// The server's answer, as a stream the component reads; null when none can
// be made (the component then reads no reply).
IStream* MakeReply(const char* text) {
    IStream* reply = nullptr;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, &reply))) return nullptr;
    reply->Write(text, static_cast<ULONG>(std::strlen(text)), nullptr);
    return reply;
}

// Every result is checked: a failed call ends the cycle, and only what a
// call handed out is released. GetUploadChunk fails while the application
// holds the log's mutex for more than 2 s, while the settings cannot be read
// (no file key material) and the key block is all that is left, and while
// the next bundle does not fit the chunk size; a later cycle tries again.
int Cycle(IUploadStream* upload, const char* base, const std::string& outDir, LONG chunkBytes) {
    BSTR reserved = ::SysAllocString(Widen(base).c_str());
    if (reserved == nullptr) return Failed("SysAllocString", E_OUTOFMEMORY);
    HRESULT hr = upload->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved);
    ::SysFreeString(reserved);
    if (FAILED(hr)) return Failed("Initialize", hr);
    LONG left = 0;
    hr = upload->BytesLeftToUpload(&left);
    if (FAILED(hr)) {
        upload->Terminate();
        return Failed("BytesLeftToUpload", hr);
    }
    std::printf("about %ld bytes to upload\n", static_cast<long>(left));
    int chunks = 0;
    int result = 0;
    hr = left > 0 ? S_OK : E_UPLOAD_NOTHING_LEFT;
    while (hr == S_OK) {
        IStream* content = nullptr;
        BSTR tag = nullptr, headers = nullptr, query = nullptr, none = nullptr;
        hr = upload->GetUploadChunk(chunkBytes, &content, &tag, &headers, &query, &none);
        if (FAILED(hr) || content == nullptr) {
            // A success without content hands out nothing to post either.
            if (content != nullptr) content->Release();
            ::SysFreeString(tag);
            ::SysFreeString(headers);
            ::SysFreeString(query);
            if (FAILED(hr)) {
                result = Failed("GetUploadChunk", hr);
            } else {
                std::fprintf(stderr, "SampleHost: GetUploadChunk handed out no content; the cycle ends\n");
                result = 1;
            }
            break;
        }
        const std::string file = outDir + "\\chunk-" + std::to_string(++chunks) + ".bin";
        const bool posted = Post(content, file);
        content->Release();
        // Not delivered: status 1 leaves the bundles pending for a later cycle.
        IStream* reply = posted ? MakeReply("status: OK\n") : nullptr;
        hr = upload->UploadChunkResult(tag, posted ? UPLOAD_STATUS_DELIVERED : 1, reply, &none);
        if (reply != nullptr) reply->Release();
        std::printf("chunk %d: tag %ls\n", chunks, tag);
        ::SysFreeString(tag);
        ::SysFreeString(headers);
        ::SysFreeString(query);
        if (FAILED(hr) && hr != E_UPLOAD_NOTHING_LEFT) {
            result = Failed("UploadChunkResult", hr);
            break;
        }
        if (!posted) {
            std::fprintf(stderr, "SampleHost: cannot write %s; the cycle ends\n", file.c_str());
            result = 1;
            break;
        }
    }
    upload->Terminate();
    if (result != 0) return result;
    std::printf("%d chunks, nothing left\n", chunks);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: SampleHost BASE-FOLDER OUTDIR [CHUNK-BYTES]\n");
        return 2;
    }
    const LONG chunkBytes = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 16384;
    const HRESULT initialized = ::CoInitialize(nullptr);
    if (FAILED(initialized)) return Failed("CoInitialize", initialized);
    CLSID clsid = {};
    IUploadStream* upload = nullptr;
    int result = 1;
    if (SUCCEEDED(::CLSIDFromProgID(L"ZODezazo.Controller", &clsid)) &&
        SUCCEEDED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadStream,
                                     reinterpret_cast<void**>(&upload)))) {
        result = Cycle(upload, argv[1], argv[2], chunkBytes);
        upload->Release();
    } else {
        std::fprintf(stderr, "ZODezazo.Controller is not registered\n");
    }
    ::CoUninitialize();
    return result;
}
