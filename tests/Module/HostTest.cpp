// A host written only against what the library exports, as the upload agent
// is: it loads libZODezazo.so, registers it into a private registry,
// activates Controller by its ProgID through the exported activation
// functions, makes its BSTRs and streams with the library's own functions,
// runs a whole upload cycle over a log made by the writer library, lets go of
// everything, and finds that the library may be unloaded.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "LogStore/LogFormat.h"
#include "LogStore/LogWriter.h"
#include "ComRuntime/Com.h"
#include "TestSupport.h"
#include "UploadController/UploadStream.h"
#include "Util/ByteOrder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The exports the host uses, looked up by name.
struct Library {
    // RTLD_NOW resolves the library's symbols at once, so a missing one shows here and not in the
    // middle of a cycle. RTLD_LOCAL keeps its names out of the global scope, so the host reaches
    // them through dlsym alone.
    explicit Library(const char* path) : handle(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) {
            ADD_FAILURE() << ::dlerror();
            return;
        }
        Bind(DllRegisterServer, "DllRegisterServer");
        Bind(DllUnregisterServer, "DllUnregisterServer");
        Bind(DllCanUnloadNow, "DllCanUnloadNow");
        Bind(CLSIDFromProgID, "CLSIDFromProgID");
        Bind(CLSIDFromString, "CLSIDFromString");
        Bind(CoCreateInstance, "CoCreateInstance");
        Bind(CoFreeUnusedLibraries, "CoFreeUnusedLibraries");
        Bind(SysAllocString, "SysAllocString");
        Bind(SysFreeString, "SysFreeString");
        Bind(SysStringLen, "SysStringLen");
        Bind(CreateStreamOnHGlobal, "CreateStreamOnHGlobal");
    }
    // Unloading after a cycle that took the log's lock must give back
    // everything (the leak checker watches this).
    ~Library() {
        if (handle != nullptr) ::dlclose(handle);
    }
    // A copy would close the same handle a second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // F is taken from the member passed in, so each pointer gets the type it is declared with.
    // Every missing export adds a failure with its name, and complete stays false after the first,
    // so one run reports them all.
    template <class F>
    void Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(::dlsym(handle, name));
        if (function == nullptr) ADD_FAILURE() << name << " is not exported";
        complete = complete && function != nullptr;
    }

    void* handle;
    bool complete = true;
    // The members carry the names of the exports. dlsym checks no types, so each signature here
    // must match the exported function exactly.
    HRESULT (*DllRegisterServer)() = nullptr;
    HRESULT (*DllUnregisterServer)() = nullptr;
    HRESULT (*DllCanUnloadNow)() = nullptr;
    HRESULT (*CLSIDFromProgID)(const OLECHAR*, CLSID*) = nullptr;
    HRESULT (*CLSIDFromString)(const OLECHAR*, CLSID*) = nullptr;
    HRESULT (*CoCreateInstance)(REFCLSID, IUnknown*, DWORD, REFIID, void**) = nullptr;
    void (*CoFreeUnusedLibraries)() = nullptr;
    BSTR (*SysAllocString)(const OLECHAR*) = nullptr;
    void (*SysFreeString)(BSTR) = nullptr;
    UINT (*SysStringLen)(BSTR) = nullptr;
    HRESULT (*CreateStreamOnHGlobal)(HGLOBAL, BOOL, IStream**) = nullptr;
};

constexpr DWORD kInprocServer = 0x1;  // CLSCTX_INPROC_SERVER
constexpr uint64_t kUserId = 0x1122334455667788ull;
constexpr uint16_t kSlotSize = 256;
constexpr std::size_t kPayloadSize = 100;
constexpr std::size_t kFrameSize = Tracking::kFramePrefixSizeVek1 + kPayloadSize;

// Widens byte by byte, which is right for ASCII text only.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const Library& library, BSTR text) {
    std::string out;
    // A null BSTR gives an empty string. The cast drops the upper byte, which loses nothing for
    // tags made of digits and commas.
    for (UINT i = 0; text != nullptr && i < library.SysStringLen(text); ++i) out += static_cast<char>(text[i]);
    return out;
}

// The whole stream from its start, read through IStream alone.
Bytes ReadStream(IStream* stream) {
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    LARGE_INTEGER start{};
    // The position may be anywhere, so the stream is rewound before the read.
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    Bytes bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    ULONG read = 0;
    if (!bytes.empty()) {
        EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
    }
    // Cut to what was really read, so a short read shows as missing bytes and not as zeros at the
    // end.
    bytes.resize(read);
    return bytes;
}

Bytes Payload(uint32_t seed) {
    Bytes payload(kPayloadSize);
    // The first byte is seed * 31, so seeds 1 and 2 start at 31 and 62, and the values count up
    // from there modulo 256. The five payloads thus differ, and a mix-up of bundles is noticed.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(seed * 31 + i);
    return payload;
}

TEST(ModuleHostTest, UploadCycleThroughTheExportedInterfaceOnly) {
    TestSupport::TempDir dir;
    TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", dir / "registry");
    // Both variables point into the temporary directory, which keeps the test away from the user's
    // own registry and settings.
    TestSupport::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");

    // The application's side: a log of five bundles whose key block has
    // gone out already, with its settings document beside it.
    const std::string base = dir / "app/";
    const std::string logPath = base + "components/ek/events_v1.log";
    TestSupport::WriteFileText(base + "components/ek/set.xml", "");
    Tracking::LogGeometry geometry;
    geometry.userId = kUserId;
    geometry.slotSize = kSlotSize;
    // Room for 16 slots, so the five bundles never overwrite one another.
    geometry.logSizeMax = kSlotSize * 16;
    ASSERT_TRUE(Tracking::CreateLogFile(logPath.c_str(), 1, geometry));
    {
        Bytes file = TestSupport::ReadFileBytes(logPath);
        ASSERT_GE(file.size(), Tracking::kLogHeaderSize);
        // Clears only the key bit and keeps the rest of the word. With the bit set, the key block
        // would count as pending too, and the sums below expect bundles alone.
        uint32_t flags = Tracking::DecodeFixed32(file.data() + Tracking::kOffsetStatusFlags);
        Tracking::EncodeFixed32(file.data() + Tracking::kOffsetStatusFlags, flags & ~Tracking::StatusKeyPending);
        TestSupport::WriteFileBytes(logPath, file);
    }
    std::map<uint32_t, Bytes> written;
    {
        // The writer lives in a block of its own and is gone before the host starts.
        Tracking::CLogWriter writer(logPath.c_str(), 1);
        for (uint32_t seed = 1; seed <= 5; ++seed) {
            Bytes payload = Payload(seed);
            uint32_t number = writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()));
            // 0 means that the bundle was refused; real numbers start at 1.
            ASSERT_NE(number, 0u);
            written[number] = payload;
        }
    }

    // The host's side.
    Library library(ZODEZAZO_MODULE_PATH);
    ASSERT_TRUE(library.complete);
    ASSERT_EQ(library.DllRegisterServer(), S_OK);

    // ProgID and interface id are both turned from text into GUIDs by the library's own functions,
    // so the host needs no GUID constants linked in.
    CLSID clsid{};
    ASSERT_EQ(library.CLSIDFromProgID(u"ZODezazo.Controller", &clsid), S_OK);
    IID iid{};
    ASSERT_EQ(library.CLSIDFromString(u"{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}", &iid), S_OK);
    IUploadStream* uploader = nullptr;
    ASSERT_EQ(library.CoCreateInstance(clsid, nullptr, kInprocServer, iid, reinterpret_cast<void**>(&uploader)), S_OK);
    ASSERT_NE(uploader, nullptr);
    // The live uploader object forbids unloading.
    EXPECT_EQ(library.DllCanUnloadNow(), S_FALSE);

    // The only argument below that carries a path. It names a file in the application's directory,
    // under which the log lies at components/ek. The same string goes into every later call that
    // takes a reserved argument and is freed at the end.
    BSTR reserved = library.SysAllocString(Widen(base + "agent.exe").c_str());
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(uploader->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved), S_OK);

    LONG bytesLeft = -1;
    EXPECT_EQ(uploader->BytesLeftToUpload(&bytesLeft), S_OK);
    // Whole slots are counted, not payloads: 5 * 256 = 1280, although the payloads come to 500
    // bytes.
    EXPECT_EQ(bytesLeft, 5 * kSlotSize);

    std::map<uint32_t, Bytes> received;
    HRESULT last = S_OK;
    // Five bundles at two per chunk take three rounds, 2 + 2 + 1. The limit of 10 only keeps a
    // cycle that never reports its end from running forever.
    for (int round = 0; round < 10 && last == S_OK; ++round) {
        SCOPED_TRACE(round);
        IStream* content = nullptr;
        BSTR tag = nullptr;
        BSTR headers = nullptr;
        BSTR query = nullptr;
        // Room for two frames per chunk.
        ASSERT_EQ(uploader->GetUploadChunk(static_cast<LONG>(2 * kFrameSize), &content, &tag, &headers, &query,
                                           &reserved),
                  S_OK);
        ASSERT_NE(content, nullptr);
        Bytes chunk = ReadStream(content);
        content->Release();

        std::string expectedTag;
        // Walks the frames by their own lengths: four characters of signature, the user id at 4,
        // the bundle number at 44, the payload length at 48, then the payload. The loop ends when
        // too little is left for another prefix.
        for (std::size_t at = 0; at + Tracking::kFramePrefixSizeVek1 <= chunk.size();) {
            EXPECT_EQ(std::string(chunk.begin() + at, chunk.begin() + at + 4), "VEK1");
            EXPECT_EQ(Tracking::DecodeFixed64(&chunk[at + 4]), kUserId);
            uint32_t number = Tracking::DecodeFixed32(&chunk[at + 44]);
            uint32_t length = Tracking::DecodeFixed32(&chunk[at + 48]);
            // The length comes from the chunk itself, so it is checked before the payload is
            // copied; a wrong one would read past the end.
            ASSERT_LE(at + Tracking::kFramePrefixSizeVek1 + length, chunk.size());
            received[number] = Bytes(chunk.begin() + at + Tracking::kFramePrefixSizeVek1,
                                     chunk.begin() + at + Tracking::kFramePrefixSizeVek1 + length);
            // The tag must list the numbers in frame order, such as "1,2" for the first chunk.
            expectedTag += (expectedTag.empty() ? "" : ",") + std::to_string(number);
            at += Tracking::kFramePrefixSizeVek1 + length;
        }
        EXPECT_EQ(Narrow(library, tag), expectedTag);

        // The server's answer, in a stream of the library's own making.
        IStream* reply = nullptr;
        // TRUE makes the stream free its memory with its last release, so the host has only the
        // stream to let go of.
        ASSERT_EQ(library.CreateStreamOnHGlobal(nullptr, TRUE, &reply), S_OK);
        const std::string answer = "OK";
        ULONG put = 0;
        EXPECT_EQ(reply->Write(answer.data(), static_cast<ULONG>(answer.size()), &put), S_OK);
        LARGE_INTEGER start{};
        // Writing leaves the position at the end, where a reader would find nothing; the answer
        // has to be rewound first.
        EXPECT_EQ(reply->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
        // The tag goes back to tell the uploader which bundles were delivered, so the strings are
        // freed only after this call.
        last = uploader->UploadChunkResult(tag, 0, reply, &reserved);
        reply->Release();
        library.SysFreeString(tag);
        library.SysFreeString(headers);
        library.SysFreeString(query);
    }
    // The acknowledgement of the last chunk reports that nothing is left, and this ends the loop
    // instead of a further, empty chunk.
    EXPECT_EQ(last, E_UPLOAD_NOTHING_LEFT);
    // Compares numbers and payloads together, so a missing, foreign or altered bundle fails here.
    EXPECT_EQ(received, written);

    EXPECT_EQ(uploader->BytesLeftToUpload(&bytesLeft), S_OK);
    EXPECT_EQ(bytesLeft, 0);
    Tracking::LogSnapshot snapshot;
    ASSERT_TRUE(Tracking::ReadLogSnapshot(logPath.c_str(), snapshot));
    // Delivered bundles leave their slots free, which the index shows as zeros.
    for (uint32_t entry : snapshot.index) EXPECT_EQ(entry, 0u);

    EXPECT_EQ(uploader->Terminate(), S_OK);
    // The count of 0 shows that neither the streams nor the calls left a reference behind; only
    // then can DllCanUnloadNow answer S_OK.
    EXPECT_EQ(uploader->Release(), 0u);
    library.SysFreeString(reserved);
    EXPECT_EQ(library.DllCanUnloadNow(), S_OK);

    // Lets activation give up its hold on the library. The host's own handle from dlopen still
    // keeps it in memory, so the next call through a bound pointer is valid.
    library.CoFreeUnusedLibraries();
    EXPECT_EQ(library.DllUnregisterServer(), S_OK);
}

}  // namespace
