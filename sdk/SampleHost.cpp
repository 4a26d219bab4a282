// A host of ZODezazo: the whole upload cycle in one function, as a host
// application's upload agent would run it. It knows the component by its
// ProgID and its interface by ZODezazo_h.h, the header of the SDK. Instead
// of posting each chunk to a server it writes it to a file
// (OUTDIR\chunk-N.bin) and reports status 0 with the reply "status: OK".
//
//   SampleHost BASE-FOLDER OUTDIR [CHUNK-BYTES]
//
// Build (mingw-w64):
//   x86_64-w64-mingw32-g++ -O2 -I include SampleHost.cpp include/ZODezazo_i.c -lole32 -loleaut32 -luuid
//
// Exits 0 after a cycle that ended with E_UPLOAD_NOTHING_LEFT or found
// nothing to send, 1 when a call failed, 2 on bad arguments.

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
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

int Cycle(IUploadStream* upload, const char* base, const std::string& outDir, LONG chunkBytes) {
    BSTR reserved = ::SysAllocString(Widen(base).c_str());
    HRESULT hr = upload->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved);
    ::SysFreeString(reserved);
    LONG left = 0;
    if (FAILED(hr) || FAILED(upload->BytesLeftToUpload(&left))) return 1;
    std::printf("about %ld bytes to upload\n", static_cast<long>(left));
    int chunks = 0;
    while (left > 0 && hr == S_OK) {
        IStream* content = nullptr;
        BSTR tag = nullptr, headers = nullptr, query = nullptr, none = nullptr;
        if (FAILED(upload->GetUploadChunk(chunkBytes, &content, &tag, &headers, &query, &none))) return 1;
        const std::string file = outDir + "\\chunk-" + std::to_string(++chunks) + ".bin";
        const bool posted = Post(content, file);
        content->Release();
        IStream* reply = nullptr;
        ::CreateStreamOnHGlobal(nullptr, TRUE, &reply);
        const char text[] = "status: OK\n";
        reply->Write(text, sizeof text - 1, nullptr);
        hr = upload->UploadChunkResult(tag, posted ? UPLOAD_STATUS_DELIVERED : 1, reply, &none);
        reply->Release();
        std::printf("chunk %d: tag %ls\n", chunks, tag);
        ::SysFreeString(tag);
        ::SysFreeString(headers);
        ::SysFreeString(query);
        if (!posted) return 1;
    }
    upload->Terminate();
    std::printf("%d chunks, %s\n", chunks, hr == E_UPLOAD_NOTHING_LEFT || left == 0 ? "nothing left" : "stopped");
    return hr == E_UPLOAD_NOTHING_LEFT || left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: SampleHost BASE-FOLDER OUTDIR [CHUNK-BYTES]\n");
        return 2;
    }
    const LONG chunkBytes = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 16384;
    if (FAILED(::CoInitialize(nullptr))) return 1;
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
