// A Linux host of ZODezazo: the whole upload cycle, as a host application's
// upload agent would run it, with the library linked in and the Controller
// made through its class object (DllGetClassObject), so that no registry is
// needed. Instead of posting each chunk to a server it writes it to
// OUTDIR/chunk-N.bin, its content tag to OUTDIR/chunk-N.tag, and reports
// status 0 with the reply "status: OK".
//
//   SampleHost BASE-FOLDER OUTDIR [CHUNK-BYTES]
//
// Build: c++ -std=c++20 SampleHost.cpp $(pkg-config --cflags --libs zodezazo)
// The component finds its key material as the application's installation
// says (ZODEZAZO_KEY_MATERIAL names the file).
//
// Exits 0 after a cycle that ended with E_UPLOAD_NOTHING_LEFT or found
// nothing to send; 1, with one line on standard error, when a call failed;
// 2 on bad arguments.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZODezazo.h"

namespace {

// UTF-8 to a BSTR of UTF-16, made by the library's allocator so that the
// library may free it. Bytes that are no UTF-8 become U+FFFD.
BSTR MakeBstr(const std::string& text) {
    std::u16string wide;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code > 0x10FFFF) {
            wide.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            wide.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
        i += static_cast<std::size_t>(length);
    }
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// A content tag is ASCII: its characters as they are.
std::string TagText(BSTR tag) {
    std::string out;
    for (UINT i = 0; i < SysStringLen(tag); ++i) out.push_back(static_cast<char>(tag[i]));
    return out;
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Posting stands in here: the chunk's bytes, read from its start to its end,
// go to a file.
bool Post(IStream* content, const std::string& path, std::size_t& size) {
    LARGE_INTEGER start{};
    if (FAILED(content->Seek(start, STREAM_SEEK_SET, nullptr))) return false;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ULONG read = 0;
        if (FAILED(content->Read(buffer, sizeof buffer, &read))) return false;
        if (read == 0) break;
        bytes.append(buffer, read);
    }
    size = bytes.size();
    return WriteFile(path, bytes.data(), bytes.size());
}

IStream* MakeReply(const char* text) {
    IStream* reply = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &reply))) return nullptr;
    reply->Write(text, static_cast<ULONG>(std::char_traits<char>::length(text)), nullptr);
    return reply;
}

// One line on standard error for the call that ended the cycle.
int Failed(const char* call, HRESULT hr) {
    std::fprintf(stderr, "SampleHost: %s failed (0x%08x); the cycle ends\n", call, static_cast<unsigned>(hr));
    return 1;
}

// Every result is checked: a failed call ends the cycle, and only what a
// call handed out is released. GetUploadChunk fails while the application
// holds the log's lock for more than 2 s, while the settings cannot be read
// (no file key material) and the key block is all that is left, and while
// the next bundle does not fit the chunk size; a later cycle tries again.
int Cycle(IUploadStream* upload, const std::string& base, const std::string& outDir, LONG chunkBytes) {
    // The component takes the folder part of the text: it ends with '/'.
    BSTR reserved = MakeBstr(base.empty() || base.back() != '/' ? base + '/' : base);
    if (reserved == nullptr) return Failed("SysAllocStringLen", E_OUTOFMEMORY);
    HRESULT hr = upload->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved);
    SysFreeString(reserved);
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
            SysFreeString(tag);
            SysFreeString(headers);
            SysFreeString(query);
            if (FAILED(hr)) {
                result = Failed("GetUploadChunk", hr);
            } else {
                std::fprintf(stderr, "SampleHost: GetUploadChunk handed out no content; the cycle ends\n");
                result = 1;
            }
            break;
        }
        const std::string name = outDir + "/chunk-" + std::to_string(++chunks);
        const std::string tagText = TagText(tag);
        std::size_t size = 0;
        const bool posted = Post(content, name + ".bin", size) && WriteFile(name + ".tag", tagText.data(), tagText.size());
        content->Release();
        // Not delivered: status 1 leaves the bundles pending for a later cycle.
        IStream* reply = posted ? MakeReply("status: OK\n") : nullptr;
        hr = upload->UploadChunkResult(tag, posted ? 0 : 1, reply, &none);
        if (reply != nullptr) reply->Release();
        std::printf("chunk %d: %zu bytes, tag %s, result 0x%08x\n", chunks, size, tagText.c_str(),
                    static_cast<unsigned>(hr));
        SysFreeString(tag);
        SysFreeString(headers);
        SysFreeString(query);
        if (FAILED(hr) && hr != E_UPLOAD_NOTHING_LEFT) {
            result = Failed("UploadChunkResult", hr);
            break;
        }
        if (!posted) {
            std::fprintf(stderr, "SampleHost: cannot write %s.bin; the cycle ends\n", name.c_str());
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
    const LONG chunkBytes = argc == 4 ? static_cast<LONG>(std::strtol(argv[3], nullptr, 10)) : 16384;
    IClassFactory* factory = nullptr;
    IUploadStream* upload = nullptr;
    if (FAILED(DllGetClassObject(CLSID_Controller, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        std::fprintf(stderr, "libZODezazo.so has no class object for the Controller\n");
        return 1;
    }
    const HRESULT made = factory->CreateInstance(nullptr, IID_IUploadStream, reinterpret_cast<void**>(&upload));
    factory->Release();
    if (FAILED(made)) {
        std::fprintf(stderr, "cannot make a Controller (0x%08x)\n", static_cast<unsigned>(made));
        return 1;
    }
    const int result = Cycle(upload, argv[1], argv[2], chunkBytes);
    upload->Release();
    return result;
}
