#include "ControllerTestSupport.h"

#include <cstring>
#include <filesystem>

#include "LogStore/LogIO.h"
#include "ComRuntime/BstrText.h"
#include "Platform/TextConversion.h"
#include "UploadController/ComObject.h"
#include "UploadController/Controller.h"

namespace ControllerTest {

namespace fs = std::filesystem;

namespace {

// Values an [out] parameter holds before the call, to tell "set to null"
// from "not written".
IStream* const kStreamSentinel = reinterpret_cast<IStream*>(static_cast<uintptr_t>(0x5A5A5A50));
// Also stands in for the reserved arguments, which must come back unchanged. It points at no real
// string, so it must never be read or freed; that is why GetChunk compares with it before using a
// result.
const BSTR kBstrSentinel = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5A5A5A60));

// Puts a separator between two parts only where the first does not already end in one: "/t/app/",
// "components", "ek" gives "/t/app/components/ek". None is added at the end, so the constructor
// appends one to base_ itself.
std::string Joined(std::initializer_list<const char*> parts) {
    std::string path;
    for (const char* part : parts) {
        if (!path.empty() && path.back() != Platform::kPathSeparator) path += Platform::kPathSeparator;
        path += part;
    }
    return path;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string> parts) {
    std::string path;
    for (const std::string& part : parts) {
        if (!path.empty() && path.back() != Platform::kPathSeparator) path += Platform::kPathSeparator;
        path += part;
    }
    return path;
}

// The old directory is saved in the initialiser, before the body changes it. If the change throws,
// the object was never built and its destructor does not run.
ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path) : previous_(fs::current_path()) {
    fs::current_path(path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
    std::error_code ec;
    // Uses the overload with an error code because a destructor must not throw; a failure to go
    // back is ignored.
    fs::current_path(previous_, ec);
}

// Passes a C string, so the text ends at its first NUL. InitializeUtf16 takes a counted length
// instead.
UniqueBstr MakeBstr(const std::string& utf8) { return UniqueBstr(ComRuntime::AnsiToBstr(utf8.c_str())); }

std::string Narrow(BSTR text) {
    std::string out;
    EXPECT_TRUE(Platform::BstrToAnsi(text, SysStringLen(text), out));
    return out;
}

ComPtr<IStream> MakeStream(const Bytes& bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    EXPECT_NE(block, nullptr);
    if (block == nullptr) return ComPtr<IStream>();
    // A movable block of size zero has no memory to lock, so an empty reply skips the copy and
    // goes on to become an empty stream.
    if (!bytes.empty()) {
        void* data = GlobalLock(block);
        std::memcpy(data, bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    ComPtr<IStream> stream;
    // TRUE hands the block to the stream, which frees it on its last release. If creation fails,
    // the block still belongs to this function and is freed below.
    HRESULT hr = CreateStreamOnHGlobal(block, TRUE, stream.Receive());
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) GlobalFree(block);
    return stream;
}

ComPtr<IStream> MakeStream(const std::string& text) { return MakeStream(Bytes(text.begin(), text.end())); }

uint64_t StreamSize(IStream* stream) {
    STATSTG stat{};
    // With STATFLAG_NONAME the stream allocates no name, so there is nothing to free afterwards.
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    return stat.cbSize.QuadPart;
}

uint64_t StreamPosition(IStream* stream) {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER position{};
    // Moving by zero from the current position reports the position without changing it.
    EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_CUR, &position), S_OK);
    return position.QuadPart;
}

Bytes Payload(uint32_t seed, std::size_t length) {
    Bytes bytes(length);
    // The same seed and length give the same bytes, and neighbouring seeds differ from the first
    // byte on: seed 0 starts 3, 14, 25 and seed 1 starts 40, 51, 62. Values wrap at 256, so zero
    // bytes occur too, for seed 0 at index 23.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed * 37 + i * 11 + 3);
    return bytes;
}

Bytes Frame(Tracking::GuidMode guidMode, uint64_t userId, uint32_t number, const Bytes& payload,
            const std::string& recordId) {
    Bytes frame(Tracking::FramePrefixSize(guidMode) + payload.size());
    unsigned char* p = frame.data();
    Tracking::FramePrefix prefix;
    prefix.userId = userId;
    if (guidMode == Tracking::GuidMode::Vek1) std::memcpy(prefix.recordId, recordId.data(), Tracking::kRecordIdSize);
    prefix.number = number;
    prefix.payloadLength = static_cast<uint32_t>(payload.size());
    Tracking::EncodeFramePrefix(guidMode, prefix, p);
    if (!payload.empty()) std::memcpy(p + Tracking::FramePrefixSize(guidMode), payload.data(), payload.size());
    return frame;
}

// Each entry forwards to the function the test program is linked with, so a test can replace one
// and keep the others working.
TestSupport::HostCalls LinkedHostCalls() {
    TestSupport::HostCalls calls;
    calls.stringLength = [](BSTR text) { return SysStringLen(text); };
    calls.freeString = [](BSTR text) { SysFreeString(text); };
    calls.createStreamOnHGlobal = [](HGLOBAL block, BOOL free, IStream** stream) {
        return CreateStreamOnHGlobal(block, free, stream);
    };
    return calls;
}

// The order of the members matters: base_ and configHome_ are made from dir_, and xdg_ takes
// configHome_, so each must be initialised after the one it reads. Only the application folder is
// created here.
Installation::Installation()
    : base_(Joined({dir_.path().string().c_str(), "app"}) + Platform::kPathSeparator),
      configHome_(Joined({dir_.path().string().c_str(), "config"})),
      xdg_("XDG_CONFIG_HOME", configHome_) {
    fs::create_directories(base_);
}

std::string Installation::LogFolder() const { return Joined({base_.c_str(), "components", "ek"}); }

std::string Installation::LogPath(Tracking::GuidMode guidMode) const {
    return Joined({LogFolder().c_str(), guidMode == Tracking::GuidMode::Vek1 ? "events_v1.log" : "events.log"});
}

std::string Installation::FeatureFilePath() const {
    return Joined({base_.c_str(), "components", "PlacementConfiguration", "NFDFeature.dat"});
}

std::string Installation::OptionsFilePath() const {
    return Joined({configHome_.c_str(), "Ombrel", "Corvistane", "vxek.ini"});
}

void Installation::WriteFeatureFile(const std::string& text) const {
    TestSupport::WriteFileText(FeatureFilePath(), text);
}

void Installation::WriteSealedSettings(Tracking::GuidMode guidMode) {
    if (!keyMaterial_) keyMaterial_ = std::make_shared<TestSupport::ScopedKeyMaterial>();
    ASSERT_TRUE(TestSupport::WriteSettingsBeside(
        LogPath(guidMode), TestSupport::CompleteSettings(TestSupport::TestRsaKey::Shared(1024).PublicKeyInfo())));
}

void Installation::WriteOptions(const std::string& text) const { TestSupport::WriteFileText(OptionsFilePath(), text); }

void Installation::CreateLog(Tracking::GuidMode guidMode, uint16_t slotSize, uint32_t slotCount, bool keyPending,
                             uint64_t userId) const {
    CreateLogAt(LogPath(guidMode), guidMode, slotSize, slotCount, keyPending, userId);
}

void Installation::CreateLogAt(const std::string& logPath, Tracking::GuidMode guidMode, uint16_t slotSize,
                               uint32_t slotCount, bool keyPending, uint64_t userId) {
    TestSupport::CreateCycleLog(logPath, guidMode, slotSize, slotCount, keyPending, userId);
}

uint32_t Installation::AddBundle(const Bytes& payload, Tracking::GuidMode guidMode) const {
    return AddBundleAt(LogPath(guidMode), payload, guidMode);
}

uint32_t Installation::AddBundleAt(const std::string& logPath, const Bytes& payload, Tracking::GuidMode guidMode) {
    return TestSupport::WriteBundle(logPath, guidMode, payload);
}

Tracking::LogSnapshot Installation::Snapshot(Tracking::GuidMode guidMode) const {
    Tracking::LogSnapshot snapshot;
    EXPECT_TRUE(Tracking::ReadLogSnapshot(LogPath(guidMode).c_str(), snapshot));
    return snapshot;
}

std::vector<uint32_t> Installation::PendingInFile(Tracking::GuidMode guidMode) const {
    std::vector<uint32_t> pending;
    for (uint32_t entry : Snapshot(guidMode).index)
        if (entry != 0) pending.push_back(entry);
    return pending;
}

// Creates the controller but does not initialise it, so tests can also call its methods before
// Initialize.
Host::Host() {
    HRESULT hr = Tracking::CComObjectStandalone<Tracking::CController>::CreateInstance(
        IID_IUploadStream, reinterpret_cast<void**>(object_.Receive()));
    EXPECT_EQ(hr, S_OK);
}

uintptr_t Host::Instance() const {
    // The object's address is that of its IUploadStream: the interface is
    // the controller's one base.
    return reinterpret_cast<uintptr_t>(object_.get());
}

// Must match the controller's trace byte for byte, including the address in lower-case hex without
// padding and the unusual "\n\r\n" at the end.
std::string Host::TraceLine(const char* operation) const {
    char line[256];
    std::snprintf(line, sizeof line, "##### ZODezazo::CController::%s() for instance: 0x%" PRIxPTR "\n\r\n",
                  operation, Instance());
    return line;
}

HRESULT Host::Initialize(const std::string& reserved, const std::string& path) {
    UniqueBstr flavor = MakeBstr("flavor");
    UniqueBstr pathArg = MakeBstr(path);
    UniqueBstr download = MakeBstr("download");
    UniqueBstr shared = MakeBstr("shared");
    UniqueBstr reservedArg = MakeBstr(reserved);
    // The method gets the address of this copy, so a replaced pointer shows in the comparison
    // below while reservedArg goes on owning the original string.
    BSTR value = reservedArg.get();
    HRESULT hr = object_->Initialize(7, flavor.get(), pathArg.get(), download.get(), shared.get(), &value);
    EXPECT_EQ(value, reservedArg.get()) << "reserved must not be changed";
    return hr;
}

HRESULT Host::InitializeUtf16(const std::u16string& reserved) {
    // The length is passed explicitly, so a NUL or an unpaired surrogate in the text reaches the
    // controller as it stands.
    BSTR value = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(reserved.data()),
                                   static_cast<UINT>(reserved.size()));
    EXPECT_NE(value, nullptr);
    BSTR passed = value;
    HRESULT hr = object_->Initialize(7, nullptr, nullptr, nullptr, nullptr, &value);
    EXPECT_EQ(value, passed) << "reserved must not be changed";
    SysFreeString(value);
    return hr;
}

HRESULT Host::InitializeNullReserved() {
    // The argument itself is a valid pointer; it is the string behind it that is null.
    BSTR value = nullptr;
    return object_->Initialize(7, nullptr, nullptr, nullptr, nullptr, &value);
}

LONG Host::BytesLeft() {
    // An unlikely start value, so a method that returns S_OK without writing the count is noticed.
    LONG bytes = -12345;
    EXPECT_EQ(object_->BytesLeftToUpload(&bytes), S_OK);
    return bytes;
}

Chunk Host::GetChunk(LONG maxContentSize) {
    Chunk chunk;
    IStream* content = kStreamSentinel;
    BSTR tag = kBstrSentinel;
    BSTR headers = kBstrSentinel;
    BSTR query = kBstrSentinel;
    BSTR reserved = kBstrSentinel;
    chunk.hr = object_->GetUploadChunk(maxContentSize, &content, &tag, &headers, &query, &reserved);
    EXPECT_EQ(reserved, kBstrSentinel) << "reserved must be neither read nor written";
    // Comparing with the sentinel keeps three outcomes apart: not written, written as null, and a
    // real object, which sets hasContent as well.
    chunk.contentWritten = content != kStreamSentinel;
    chunk.tagWritten = tag != kBstrSentinel;
    chunk.headersWritten = headers != kBstrSentinel;
    chunk.queryWritten = query != kBstrSentinel;
    if (chunk.contentWritten && content != nullptr) {
        ComPtr<IStream> owned(content);
        chunk.hasContent = true;
        // Taken before the bytes are read, so that reading cannot influence the position the
        // controller left the stream at.
        chunk.streamPosition = StreamPosition(content);
        chunk.bytes = StreamBytes(content);
    }
    if (chunk.tagWritten && tag != nullptr) {
        chunk.hasTag = true;
        chunk.tag = Narrow(tag);
        SysFreeString(tag);
    }
    // The component adds no headers and no query: anything else would leak
    // here and show under the sanitizer.
    if (chunk.headersWritten) {
        EXPECT_EQ(headers, nullptr);
    }
    if (chunk.queryWritten) {
        EXPECT_EQ(query, nullptr);
    }
    return chunk;
}

// No reply becomes a null stream pointer, while an empty reply becomes a real stream with no bytes
// in it.
HRESULT Host::Result(const std::optional<std::string>& tag, LONG status, const std::optional<std::string>& reply) {
    ComPtr<IStream> stream;
    if (reply) stream = MakeStream(*reply);
    return ResultWithStream(tag, status, stream.get());
}

HRESULT Host::ResultWithStream(const std::optional<std::string>& tag, LONG status, IStream* reply) {
    UniqueBstr tagArg;
    // Without a tag, tagArg stays empty and the controller receives a null BSTR; an empty tag
    // still goes through MakeBstr.
    if (tag) tagArg = MakeBstr(*tag);
    BSTR reserved = kBstrSentinel;
    HRESULT hr = object_->UploadChunkResult(tagArg.get(), status, reply, &reserved);
    EXPECT_EQ(reserved, kBstrSentinel) << "reserved must be neither read nor written";
    return hr;
}

HRESULT Host::Terminate() { return object_->Terminate(); }

}  // namespace ControllerTest
