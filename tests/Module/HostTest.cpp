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

#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "ComRuntime/Com.h"
#include "TestSupport.h"
#include "UploadCycle.h"
#include "UploadController/UploadStream.h"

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
    TestSupport::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");

    // The application's side: a log of five bundles whose key block has
    // gone out already, with its settings document beside it.
    const std::string base = dir / "app/";
    const std::string logPath = base + "components/ek/events_v1.log";
    TestSupport::CreateCycleLog(logPath, Tracking::GuidMode::Vek1, kSlotSize, 16, false, kUserId);
    TestSupport::BundlesByNumber written;
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        Bytes payload = Payload(seed);
        uint32_t number = TestSupport::WriteBundle(logPath, Tracking::GuidMode::Vek1, payload);
        ASSERT_NE(number, 0u);
        written[number] = payload;
    }

    // The host's side.
    Library library(ZODEZAZO_MODULE_PATH);
    ASSERT_TRUE(library.complete);
    ASSERT_EQ(library.DllRegisterServer(), S_OK);

    CLSID clsid{};
    ASSERT_EQ(library.CLSIDFromProgID(u"ZODezazo.Controller", &clsid), S_OK);
    IID iid{};
    ASSERT_EQ(library.CLSIDFromString(u"{4260C8D2-7E09-46CE-8B5F-A48E4BD159A2}", &iid), S_OK);
    IUploadStream* uploader = nullptr;
    ASSERT_EQ(library.CoCreateInstance(clsid, nullptr, kInprocServer, iid, reinterpret_cast<void**>(&uploader)), S_OK);
    ASSERT_NE(uploader, nullptr);
    EXPECT_EQ(library.DllCanUnloadNow(), S_FALSE);

    BSTR reserved = library.SysAllocString(Widen(base + "agent.exe").c_str());
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(uploader->Initialize(1, nullptr, nullptr, nullptr, nullptr, &reserved), S_OK);

    // BSTRs and streams of the library's own making.
    TestSupport::HostCalls calls;
    calls.stringLength = library.SysStringLen;
    calls.freeString = library.SysFreeString;
    calls.createStreamOnHGlobal = library.CreateStreamOnHGlobal;
    TestSupport::CycleScript script;
    // Room for two frames per chunk.
    script.room = [](std::size_t) { return static_cast<LONG>(2 * kFrameSize); };
    script.reserved = &reserved;
    script.maxRounds = 10;
    const TestSupport::CycleRecord record = TestSupport::RunUploadCycle(*uploader, calls, script);
    EXPECT_EQ(record.bytesLeftResult, S_OK);
    EXPECT_EQ(record.bytesLeft, 5 * kSlotSize);
    for (const TestSupport::CycleRound& round : record.rounds) {
        EXPECT_EQ(round.chunkResult, S_OK);
        EXPECT_TRUE(round.wholeFrames);
        std::string expectedTag;
        for (const TestSupport::ParsedFrame& frame : round.frames) {
            EXPECT_EQ(frame.userId, kUserId);
            expectedTag += (expectedTag.empty() ? "" : ",") + std::to_string(frame.number);
        }
        EXPECT_EQ(round.tag, expectedTag);
    }
    EXPECT_EQ(record.last, E_UPLOAD_NOTHING_LEFT);
    EXPECT_EQ(record.received, written);

    LONG bytesLeft = -1;
    EXPECT_EQ(uploader->BytesLeftToUpload(&bytesLeft), S_OK);
    EXPECT_EQ(bytesLeft, 0);
    Tracking::LogSnapshot snapshot;
    ASSERT_TRUE(Tracking::ReadLogSnapshot(logPath.c_str(), snapshot));
    for (uint32_t entry : snapshot.index) EXPECT_EQ(entry, 0u);

    EXPECT_EQ(uploader->Terminate(), S_OK);
    EXPECT_EQ(uploader->Release(), 0u);
    library.SysFreeString(reserved);
    EXPECT_EQ(library.DllCanUnloadNow(), S_OK);

    library.CoFreeUnusedLibraries();
    EXPECT_EQ(library.DllUnregisterServer(), S_OK);
}

}  // namespace
