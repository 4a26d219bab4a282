// A COM host of ZODezazo.dll, written as the application's upload agent
// would write one: it knows the component only by its ProgID, its interface
// only by the declarations that widl makes from ZODezazo.idl, and reaches it
// only through COM. com-client-cycle.sh runs it against an installation that
// the Linux tools made and checks what it hands over.
//
//   ComClient BASE OUTDIR CHUNKSIZE
//       Runs one whole upload cycle over the installation in folder BASE and
//       checks what COM and the DLL do around it:
//         - CLSIDFromProgID for both ProgIDs, CoCreateInstance, the module
//           loaded from the registered path;
//         - Initialize, BytesLeftToUpload, GetUploadChunk and
//           UploadChunkResult until nothing is left (the first reply asks
//           for the key block again), each chunk written to
//           OUTDIR\chunk-NNN.bin with its content tag in chunk-NNN.tag;
//         - BytesLeftToUpload while another thread holds the log's named
//           mutex: nothing, after the two-second wait;
//         - DllCanUnloadNow and CoFreeUnusedLibraries while the object lives
//           and after its release (the DLL leaves the process);
//         - an aggregated Controller inside an outer object of this program.
//       Writes OUTDIR\expected-debug-output.txt: every debugger message the
//       component must have sent, in order, one per line in hexadecimal.
//       Prints "FAIL: ..." for each check that did not hold; exits 0 when all
//       held, 1 otherwise, 3 on bad arguments.
//
//   ComClient --drain-step BASE OUTDIR CHUNKSIZE CHUNK [--check-lock]
//       One step of a drain that hosts of both widths take in turn
//       (cross-width-drain.sh): a Controller by its CLSID, Initialize, with
//       --check-lock the log locked by the application's mutex name, one
//       chunk written as chunk CHUNK and acknowledged, BytesLeftToUpload,
//       Terminate. Prints "more" or "nothing left"; writes the debugger
//       messages it expects to OUTDIR\expected-debug-output-CHUNK.txt.
//
//   ComClient --mta BASE OUTDIR CHUNKSIZE
//   ComClient --local-server BASE OUTDIR CHUNKSIZE
//       The whole cycle through a proxy, from the multithreaded apartment or
//       out of process through the system's surrogate, each chunk written
//       as the first mode writes it.
//
//   ComClient --compare-debug-output WINE-STDERR EXPECTED
//       Reads the messages of Wine's debugstr channel (WINEDEBUG=+debugstr)
//       from WINE-STDERR and compares them, byte for byte and in order, with
//       EXPECTED as the first mode wrote it. Exits 0 when they agree.

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ZODezazo_h.h"

namespace {

constexpr HRESULT kNothingLeft = static_cast<HRESULT>(0x8004F200);
constexpr char kModuleName[] = "ZODezazo.dll";
constexpr char kLockTimeoutMessage[] = "EK: Unable to obtain mutex after 2 seconds of waiting!\n";

int g_failures = 0;

void Fail(const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++g_failures;
}

void Check(bool condition, const std::string& what) {
    if (!condition) Fail(what);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

void CheckResult(HRESULT got, HRESULT expected, const std::string& what) {
    if (got != expected) Fail(what + ": " + Hex(static_cast<uint32_t>(got)) + ", not " + Hex(static_cast<uint32_t>(expected)));
}

std::wstring Wide(const std::string& text) {
    const int size = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), size);
    out.resize(out.size() - 1);
    return out;
}

std::string Narrow(const wchar_t* text, std::size_t length) {
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

// Owner of a BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& text) : text_(::SysAllocString(Wide(text).c_str())) {}
    ~Bstr() { ::SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR Get() const { return text_; }
    BSTR* Out() {
        ::SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    std::string Text() const { return text_ != nullptr ? Narrow(text_, ::SysStringLen(text_)) : std::string(); }

private:
    BSTR text_ = nullptr;
};

// Owner of an interface reference.
template <class T>
class Ref {
public:
    Ref() = default;
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T** Out() {
        Reset();
        return &object_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    void Reset() {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
    }

private:
    T* object_ = nullptr;
};

// Owner of a kernel handle.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

// The debugger messages the component must send, as the host can know them:
// one trace line per call, naming the object it was made on.
class ExpectedOutput {
public:
    void Trace(const char* operation, const void* instance) {
        char line[256];
        std::snprintf(line, sizeof line, "##### ZODezazo::CController::%s() for instance: 0x%" PRIxPTR "\n\r\n",
                      operation, reinterpret_cast<uintptr_t>(instance));
        messages_.emplace_back(line);
    }
    void Message(const std::string& text) { messages_.push_back(text); }

    bool Write(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string& message : messages_) {
            for (unsigned char c : message) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", c);
                out << pair;
            }
            out << "\n";
        }
        return static_cast<bool>(out);
    }

private:
    std::vector<std::string> messages_;
};

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The whole content of a stream the component handed out, read as a host
// reads it: its size from Stat, then from the start.
bool ReadStream(IStream* stream, std::string& bytes) {
    STATSTG status = {};
    if (FAILED(stream->Stat(&status, STATFLAG_NONAME)) || status.cbSize.HighPart != 0) return false;
    LARGE_INTEGER start = {};
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return false;
    bytes.assign(status.cbSize.LowPart, '\0');
    ULONG read = 0;
    if (!bytes.empty() && FAILED(stream->Read(bytes.data(), status.cbSize.LowPart, &read))) return false;
    return read == status.cbSize.LowPart;
}

// A reply as the server sends it, in a memory stream of this program.
bool MakeReply(const std::string& text, Ref<IStream>& reply) {
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, reply.Out()))) return false;
    ULONG written = 0;
    if (FAILED(reply->Write(text.data(), static_cast<ULONG>(text.size()), &written)) || written != text.size())
        return false;
    LARGE_INTEGER start = {};
    return SUCCEEDED(reply->Seek(start, STREAM_SEEK_SET, nullptr));
}

using CanUnloadFunction = HRESULT(STDAPICALLTYPE*)();

// DllCanUnloadNow of the loaded DLL, found as COM finds it; E_UNEXPECTED
// when the DLL is not loaded.
HRESULT ModuleCanUnloadNow() {
    HMODULE module = ::GetModuleHandleA(kModuleName);
    if (module == nullptr) return E_UNEXPECTED;
    auto entry = reinterpret_cast<CanUnloadFunction>(reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
    return entry != nullptr ? entry() : E_UNEXPECTED;
}

bool ModuleLoaded() { return ::GetModuleHandleA(kModuleName) != nullptr; }

// The registered in-process server of the class, from the registry.
std::string RegisteredServer() {
    char value[MAX_PATH * 2] = {};
    LONG size = sizeof value;
    const std::string key = "CLSID\\{DCB2B478-EFF6-48F6-B718-13E98876854E}\\InprocServer32";
    if (::RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), value, &size) != ERROR_SUCCESS) return std::string();
    return value;
}

// The name of the named mutex that guards the log at logPath, as the
// application that writes the log builds it.
std::string LogMutexName(const std::string& logPath) {
    char full[MAX_PATH] = {};
    const DWORD length = ::GetFullPathNameA(logPath.c_str(), MAX_PATH, full, nullptr);
    std::string name = std::string("VXEKLogFile_Mutex_") + std::string(full, length < MAX_PATH ? length : 0);
    for (char& c : name)
        if (c == '\\') c = '*';
    name = "Global\\" + name;
    if (name.size() > 260) name.resize(260);
    return name;
}

// Holds a named mutex on a thread of its own for as long as it lives, as the
// application does while it writes the log.
class HeldMutex {
public:
    explicit HeldMutex(const std::string& name) : taken_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
                                                  done_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this, name] {
            Handle mutex(::CreateMutexA(nullptr, FALSE, name.c_str()));
            const bool owned = mutex.Get() != nullptr && ::WaitForSingleObject(mutex.Get(), 10000) == WAIT_OBJECT_0;
            held_ = owned;
            ::SetEvent(taken_.Get());
            ::WaitForSingleObject(done_.Get(), 60000);
            if (owned) ::ReleaseMutex(mutex.Get());
        });
        ::WaitForSingleObject(taken_.Get(), 20000);
    }
    ~HeldMutex() {
        ::SetEvent(done_.Get());
        thread_.join();
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;
    bool Held() const { return held_; }

private:
    Handle taken_;
    Handle done_;
    std::thread thread_;
    bool held_ = false;
};

// An outer object that aggregates a Controller: its own identity and count,
// the inner object's interfaces handed out as its own.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (inner != nullptr && IsEqualIID(iid, IID_IUploadStream)) return inner->QueryInterface(iid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override { return --count; }

    ULONG count = 1;  // the program's own reference; the object is on the stack
    IUnknown* inner = nullptr;
};

// Initialize: the base folder comes from reserved alone.
void Initialize(IUploadStream* stream, const std::string& base, ExpectedOutput& expected) {
    Bstr reserved(base + "\\");
    Bstr flavor("flavor"), elsewhere("C:\\elsewhere\\"), download("C:\\download\\"), shared("C:\\shared\\");
    expected.Trace("Initialize", stream);
    BSTR inOut = reserved.Get();
    CheckResult(stream->Initialize(1, flavor.Get(), elsewhere.Get(), download.Get(), shared.Get(), &inOut), S_OK,
                "Initialize");
    Check(inOut == reserved.Get(), "Initialize changed reserved");
}

// One chunk: taken, written to OUTDIR\chunk-NNN.bin with its tag in
// chunk-NNN.tag, and acknowledged with status 0; the reply to chunk 1 asks
// for the key block again. The result is UploadChunkResult's.
HRESULT TakeChunk(IUploadStream* stream, LONG chunkSize, const std::string& outDir, int chunk,
                  ExpectedOutput& expected) {
    Ref<IStream> content;
    Bstr tag, headers, query;
    Bstr reservedChunk("kept");
    BSTR reservedInOut = reservedChunk.Get();
    expected.Trace("GetUploadChunk", stream);
    CheckResult(stream->GetUploadChunk(chunkSize, content.Out(), tag.Out(), headers.Out(), query.Out(), &reservedInOut),
                S_OK, "GetUploadChunk " + std::to_string(chunk));
    Check(headers.Get() == nullptr && query.Get() == nullptr, "GetUploadChunk gave HTTP headers or a query");
    Check(reservedInOut == reservedChunk.Get(), "GetUploadChunk changed reserved");
    std::string bytesOfChunk;
    if (content.Get() == nullptr || !ReadStream(content.Get(), bytesOfChunk)) {
        Fail("chunk " + std::to_string(chunk) + " cannot be read");
        return E_FAIL;
    }
    Check(bytesOfChunk.size() <= static_cast<std::size_t>(chunkSize), "a chunk is larger than asked for");
    char name[32];
    std::snprintf(name, sizeof name, "\\chunk-%03d", chunk);
    Check(WriteFile(outDir + name + ".bin", bytesOfChunk) && WriteFile(outDir + name + ".tag", tag.Text()),
          "cannot write chunk " + std::to_string(chunk));
    std::printf("chunk %d: %zu bytes, tag %s\n", chunk, bytesOfChunk.size(), tag.Text().c_str());

    Ref<IStream> reply;
    Check(MakeReply(chunk == 1 ? "status: OK\nresendkey\n" : "status: OK\n", reply), "cannot make a reply");
    expected.Trace("UploadChunkResult", stream);
    const HRESULT result = stream->UploadChunkResult(tag.Get(), 0, reply.Get(), &reservedInOut);
    if (result != S_OK && result != kNothingLeft)
        Fail("UploadChunkResult " + std::to_string(chunk) + ": " + Hex(static_cast<uint32_t>(result)));
    return result;
}

// While the application holds the log's mutex, by the name it gives it, the
// component waits two seconds for it, says so and finds nothing.
void CheckLockedLog(IUploadStream* stream, const std::string& base, ExpectedOutput& expected) {
    HeldMutex held(LogMutexName(base + "\\components\\ek\\events_v1.log"));
    Check(held.Held(), "cannot hold the log's mutex");
    expected.Trace("BytesLeftToUpload", stream);
    expected.Message(kLockTimeoutMessage);
    LONG bytes = -1;
    const auto start = std::chrono::steady_clock::now();
    CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload while the log is locked");
    const auto waited = std::chrono::steady_clock::now() - start;
    Check(bytes == 0, "bytes left while the log is locked: " + std::to_string(bytes));
    Check(waited >= std::chrono::milliseconds(1500), "the component did not wait for the log's mutex");
}

// One step of a drain shared with other hosts: a Controller, Initialize, the
// locked log when asked, at most one chunk (numbered chunk) and Terminate.
// Prints "more" or "nothing left" after the chunk, and the bytes left.
int DrainStep(const std::string& base, const std::string& outDir, LONG chunkSize, int chunk, bool checkLock) {
    ExpectedOutput expected;
    CheckResult(::CoInitialize(nullptr), S_OK, "CoInitialize");
    {
        Ref<IUploadStream> stream;
        CheckResult(::CoCreateInstance(CLSID_Controller, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadStream,
                                       stream.OutVoid()),
                    S_OK, "CoCreateInstance");
        if (stream.Get() == nullptr) return 1;
        Initialize(stream.Get(), base, expected);
        if (checkLock) CheckLockedLog(stream.Get(), base, expected);
        const HRESULT result = TakeChunk(stream.Get(), chunkSize, outDir, chunk, expected);
        LONG bytes = -1;
        expected.Trace("BytesLeftToUpload", stream.Get());
        CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload after the chunk");
        std::printf("%s; %ld bytes left\n", result == kNothingLeft ? "nothing left" : "more", static_cast<long>(bytes));
        expected.Trace("Terminate", stream.Get());
        CheckResult(stream->Terminate(), S_OK, "Terminate");
    }
    char name[48];
    std::snprintf(name, sizeof name, "\\expected-debug-output-%03d.txt", chunk);
    Check(expected.Write(outDir + name), "cannot write the expected debugger output");
    ::CoUninitialize();
    return g_failures == 0 ? 0 : 1;
}

// A whole cycle through a proxy: from the multithreaded apartment, where COM
// keeps the apartment-threaded Controller in an apartment of its own, or
// from outside the process (CLSCTX_LOCAL_SERVER, the system's surrogate).
// Only a proxy answers IClientSecurity.
int ProxiedCycle(const std::string& base, const std::string& outDir, LONG chunkSize, bool localServer) {
    ExpectedOutput unused;
    CheckResult(::CoInitializeEx(nullptr, localServer ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED), S_OK,
                "CoInitializeEx");
    {
        Ref<IUploadStream> stream;
        const DWORD context = localServer ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER;
        CheckResult(::CoCreateInstance(CLSID_Controller, nullptr, context, IID_IUploadStream, stream.OutVoid()), S_OK,
                    localServer ? "CoCreateInstance(CLSCTX_LOCAL_SERVER)" : "CoCreateInstance from the MTA");
        if (stream.Get() == nullptr) {
            ::CoUninitialize();
            return 1;
        }
        Ref<IUnknown> security;
        CheckResult(stream->QueryInterface(IID_IClientSecurity, security.OutVoid()), S_OK,
                    "the Controller is not reached through a proxy");
        // The proxy itself comes from the DLL, so the DLL is in the host's
        // process either way; where the Controller runs shows in whose
        // debugger output its trace lines appear (proxy-cycles.sh).
        Check(ModuleLoaded(), "the DLL is not in the host's process");
        std::printf("host process %04lx\n", static_cast<unsigned long>(::GetCurrentProcessId()));
        Initialize(stream.Get(), base, unused);
        LONG bytes = 0;
        CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload");
        Check(bytes > 0, "nothing to upload at the start");
        int chunk = 0;
        HRESULT result = S_OK;
        while (result == S_OK && chunk < 200) result = TakeChunk(stream.Get(), chunkSize, outDir, ++chunk, unused);
        Check(result == kNothingLeft, "the cycle did not end with E_UPLOAD_NOTHING_LEFT");
        bytes = -1;
        CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload at the end");
        Check(bytes == 0, "bytes left after the cycle: " + std::to_string(bytes));
        CheckResult(stream->Terminate(), S_OK, "Terminate");
    }
    ::CoUninitialize();
    std::printf("%s\n", g_failures == 0 ? "every check held" : "some checks failed");
    return g_failures == 0 ? 0 : 1;
}

// The cycle and the checks around it.
int Cycle(const std::string& base, const std::string& outDir, LONG chunkSize) {
    ExpectedOutput expected;
    CheckResult(::CoInitialize(nullptr), S_OK, "CoInitialize");

    CLSID clsid = {}, versioned = {};
    CheckResult(::CLSIDFromProgID(L"ZODezazo.Controller", &clsid), S_OK, "CLSIDFromProgID(ZODezazo.Controller)");
    CheckResult(::CLSIDFromProgID(L"ZODezazo.Controller.1", &versioned), S_OK, "CLSIDFromProgID(ZODezazo.Controller.1)");
    Check(IsEqualCLSID(clsid, CLSID_Controller), "the version-independent ProgID names the Controller class");
    Check(IsEqualCLSID(versioned, CLSID_Controller), "the versioned ProgID names the Controller class");
    Check(!ModuleLoaded(), "the DLL is loaded before anything asked for it");

    {
        Ref<IUploadStream> stream;
        CheckResult(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadStream, stream.OutVoid()), S_OK,
                    "CoCreateInstance");
        if (stream.Get() == nullptr) return 1;
        char loadedFrom[MAX_PATH] = {};
        ::GetModuleFileNameA(::GetModuleHandleA(kModuleName), loadedFrom, MAX_PATH);
        Check(RegisteredServer() == loadedFrom,
              std::string("the DLL came from ") + loadedFrom + ", not from the registered " + RegisteredServer());
        CheckResult(ModuleCanUnloadNow(), S_FALSE, "DllCanUnloadNow with a live Controller");

        Initialize(stream.Get(), base, expected);

        LONG bytes = 0;
        expected.Trace("BytesLeftToUpload", stream.Get());
        CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload");
        Check(bytes > 0, "nothing to upload at the start");
        std::printf("bytes left at the start: %ld\n", static_cast<long>(bytes));

        // The cycle: every chunk to a file, the first reply asking for the
        // key block again.
        int chunk = 0;
        HRESULT result = S_OK;
        while (result == S_OK && chunk < 200) result = TakeChunk(stream.Get(), chunkSize, outDir, ++chunk, expected);
        Check(result == kNothingLeft, "the cycle did not end with E_UPLOAD_NOTHING_LEFT");

        expected.Trace("BytesLeftToUpload", stream.Get());
        bytes = -1;
        CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload at the end");
        Check(bytes == 0, "bytes left after the cycle: " + std::to_string(bytes));

        // While the application holds the log's mutex, the component waits
        // two seconds for it, says so and finds nothing.
        CheckLockedLog(stream.Get(), base, expected);

        expected.Trace("Terminate", stream.Get());
        CheckResult(stream->Terminate(), S_OK, "Terminate");

        // A live object keeps the DLL in the process.
        ::CoFreeUnusedLibraries();
        Check(ModuleLoaded(), "CoFreeUnusedLibraries unloaded the DLL under a live Controller");
        CheckResult(ModuleCanUnloadNow(), S_FALSE, "DllCanUnloadNow with a live Controller after Terminate");
    }
    CheckResult(ModuleCanUnloadNow(), S_OK, "DllCanUnloadNow after the last release");
    ::CoFreeUnusedLibraries();
    Check(!ModuleLoaded(), "CoFreeUnusedLibraries left the DLL loaded after the last release");

    // Aggregation: the Controller inside an object of this program.
    {
        Outer outer;
        void* refused = &outer;
        CheckResult(::CoCreateInstance(clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUploadStream, &refused),
                    CLASS_E_NOAGGREGATION, "CoCreateInstance aggregated for IUploadStream");
        Check(refused == nullptr, "a refused aggregation left an object behind");
        CheckResult(::CoCreateInstance(clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&outer.inner)),
                    S_OK, "CoCreateInstance aggregated for IUnknown");
        if (outer.inner != nullptr) {
            IUploadStream* stream = nullptr;
            CheckResult(outer.QueryInterface(IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK,
                        "IUploadStream of the aggregate");
            if (stream != nullptr) {
                Check(outer.count == 2, "IUploadStream of the inner object does not count on the outer one");
                IUnknown* identity = nullptr;
                CheckResult(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK,
                            "IUnknown through the inner IUploadStream");
                Check(identity == static_cast<IUnknown*>(&outer), "the inner IUploadStream has its own identity");
                if (identity != nullptr) identity->Release();
                // The aggregated Controller works and traces like any other.
                LONG bytes = -1;
                expected.Trace("BytesLeftToUpload", stream);
                CheckResult(stream->BytesLeftToUpload(&bytes), S_OK, "BytesLeftToUpload of the aggregate");
                Check(bytes == 0, "an uninitialized aggregate has something to upload");
                expected.Trace("Terminate", stream);
                CheckResult(stream->Terminate(), S_OK, "Terminate of the aggregate");
                stream->Release();
                Check(outer.count == 1, "the outer object's count is off after the inner interface's release");
            }
            CheckResult(ModuleCanUnloadNow(), S_FALSE, "DllCanUnloadNow with a live aggregate");
            Check(outer.inner->Release() == 0, "the inner object outlived its last reference");
            outer.inner = nullptr;
        }
        CheckResult(ModuleCanUnloadNow(), S_OK, "DllCanUnloadNow after the aggregate's release");
        ::CoFreeUnusedLibraries();
        Check(!ModuleLoaded(), "CoFreeUnusedLibraries left the DLL loaded after the aggregate's release");
    }

    Check(expected.Write(outDir + "\\expected-debug-output.txt"), "cannot write the expected debugger output");
    ::CoUninitialize();
    std::printf("%s\n", g_failures == 0 ? "every check held" : "some checks failed");
    return g_failures == 0 ? 0 : 1;
}

// ------------------------------------------------ the debugstr channel ----

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The message of one debugstr line: Wine writes it as a C string, with \n,
// \r, \t, \\, \" and \xNN escapes, and ends a message it cut with "...".
bool DecodeDebugstr(const std::string& quoted, std::string& message, std::string& error) {
    message.clear();
    if (quoted.empty() || quoted[0] != '"') {
        error = "no quoted message";
        return false;
    }
    std::size_t at = 1;
    for (; at < quoted.size() && quoted[at] != '"'; ++at) {
        if (quoted[at] != '\\') {
            message += quoted[at];
            continue;
        }
        if (++at >= quoted.size()) break;
        switch (quoted[at]) {
            case 'n': message += '\n'; break;
            case 'r': message += '\r'; break;
            case 't': message += '\t'; break;
            case '\\': message += '\\'; break;
            case '"': message += '"'; break;
            case 'x': {
                const int high = at + 1 < quoted.size() ? HexDigit(quoted[at + 1]) : -1;
                const int low = at + 2 < quoted.size() ? HexDigit(quoted[at + 2]) : -1;
                if (high < 0 || low < 0) {
                    error = "a bad \\x escape";
                    return false;
                }
                message += static_cast<char>(high * 16 + low);
                at += 2;
                break;
            }
            default:
                error = std::string("an unknown escape \\") + quoted[at];
                return false;
        }
    }
    if (at >= quoted.size()) {
        error = "the message is not closed";
        return false;
    }
    if (quoted.substr(at + 1) != "") {
        error = "the message was cut (" + quoted.substr(at + 1) + ")";
        return false;
    }
    return true;
}

// A message as C text, for reports.
std::string Printable(const std::string& message) {
    std::string out = "\"";
    for (unsigned char c : message) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

int CompareDebugOutput(const std::string& stderrPath, const std::string& expectedPath) {
    const char marker[] = ":debugstr:OutputDebugStringA ";
    std::vector<std::string> received;
    std::ifstream in(stderrPath, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string message, error;
        if (!DecodeDebugstr(line.substr(at + sizeof marker - 1), message, error)) {
            Fail("debugstr line " + std::to_string(received.size() + 1) + ": " + error + ": " + line);
            continue;
        }
        received.push_back(message);
    }
    std::vector<std::string> expected;
    std::ifstream want(expectedPath, std::ios::binary);
    while (std::getline(want, line)) {
        std::string message;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            message += static_cast<char>(HexDigit(line[i]) * 16 + HexDigit(line[i + 1]));
        expected.push_back(message);
    }
    Check(!expected.empty(), "no expected messages in " + expectedPath);
    Check(received.size() == expected.size(), "received " + std::to_string(received.size()) + " messages, expected " +
                                                  std::to_string(expected.size()));
    for (std::size_t i = 0; i < received.size() && i < expected.size(); ++i)
        if (received[i] != expected[i])
            Fail("message " + std::to_string(i + 1) + " is " + Printable(received[i]) + ", not " + Printable(expected[i]));
    std::printf("%zu debugger messages compared\n", received.size());
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--compare-debug-output") return CompareDebugOutput(argv[2], argv[3]);
    if (argc == 5 && (std::string(argv[1]) == "--mta" || std::string(argv[1]) == "--local-server")) {
        const long chunkSize = std::strtol(argv[4], nullptr, 10);
        if (chunkSize < 1024) return 3;
        std::string base = argv[2];
        while (!base.empty() && base.back() == '\\') base.pop_back();
        return ProxiedCycle(base, argv[3], static_cast<LONG>(chunkSize), std::string(argv[1]) == "--local-server");
    }
    const bool drain = argc >= 6 && std::string(argv[1]) == "--drain-step";
    if (argc != 4 && !(drain && argc <= 7)) {
        std::printf("usage: ComClient BASE OUTDIR CHUNKSIZE | --mta|--local-server BASE OUTDIR CHUNKSIZE | --drain-step BASE OUTDIR CHUNKSIZE CHUNK [--check-lock]"
                    " | --compare-debug-output WINE-STDERR EXPECTED\n");
        return 3;
    }
    char** args = drain ? argv + 1 : argv;
    const long chunkSize = std::strtol(args[3], nullptr, 10);
    if (chunkSize < 1024) return 3;
    std::string base = args[1];
    while (!base.empty() && base.back() == '\\') base.pop_back();
    if (!drain) return Cycle(base, args[2], static_cast<LONG>(chunkSize));
    const int chunk = std::atoi(args[4]);
    if (chunk < 1 || (argc == 7 && std::string(argv[6]) != "--check-lock")) return 3;
    return DrainStep(base, args[2], static_cast<LONG>(chunkSize), chunk, argc == 7);
}
