#pragma once
// Fixtures of the controller tests. A host's view of the component: the
// object made by the stand-alone wrapper and driven only through
// IUploadStream, with BSTRs and streams made by the COM layer. An
// installation below a temporary folder: the base folder, logs written by the
// writer library with "set.xml" beside them, the feature file, and the
// per-user options file under a private XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <cinttypes>
#include <concepts>
#include <ostream>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"
#include "ComRuntime/Com.h"
#include "ComRuntime/ComOwners.h"
#include "Platform/FileSystem.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "UploadCycle.h"
#include "UploadController/UploadStream.h"

namespace ControllerTest {

using Bytes = std::vector<unsigned char>;

// The cases of a parameter table print as their names: in test names and
// in failure messages. Test files pull this into their own namespace.
template <class Case>
    requires requires(const Case& c) {
        { c.name } -> std::convertible_to<const char*>;
    }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The UTF-8 text of a BSTR (null: empty).
std::string Narrow(BSTR text);

// The shared owners of the COM runtime.
using ComRuntime::ComPtr;
using ComRuntime::UniqueBstr;

// A BSTR of UTF-8 text.
UniqueBstr MakeBstr(const std::string& utf8);

// A stream over a copy of bytes, as a host would hand in a server's reply.
ComPtr<IStream> MakeStream(const Bytes& bytes);
ComPtr<IStream> MakeStream(const std::string& text);
// The whole content of a stream, read from offset 0.
using TestSupport::StreamBytes;
// Size by Stat, and position, of a stream.
uint64_t StreamSize(IStream* stream);
uint64_t StreamPosition(IStream* stream);

// A payload that tells its bundle apart from every other.
Bytes Payload(uint32_t seed, std::size_t length);

// The upload frame of one bundle as the log store writes it.
Bytes Frame(Tracking::GuidMode guidMode, uint64_t userId, uint32_t number, const Bytes& payload,
            const std::string& recordId = Tracking::kDefaultRecordId);

// Splits a chunk into frames; false when it is not a run of whole frames.
using TestSupport::ParsedFrame;
using TestSupport::ParseFrames;

// A host's BSTRs and streams made with the runtime linked into the test.
TestSupport::HostCalls LinkedHostCalls();

inline constexpr uint64_t kUserId = 0x00000000075BCD15ull;  // 123456789

// A base folder with what the application and the user keep there.
class Installation {
public:
    Installation();

    // The base folder, ending in the separator.
    const std::string& Base() const { return base_; }
    std::string Root() const { return dir_.path().string(); }
    // base / components / ek / events_v1.log (mode 1) or events.log (mode 0)
    std::string LogPath(Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1) const;
    std::string LogFolder() const;
    std::string FeatureFilePath() const;
    std::string ConfigHome() const { return configHome_; }
    std::string OptionsFilePath() const;

    void WriteFeatureFile(const std::string& text) const;
    // A sealed "set.xml" beside the log of guidMode from which a key block
    // can be built, with file key material in place for this object's life
    // (the logs' own "set.xml" is empty, and no key block can be built from
    // it).
    void WriteSealedSettings(Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1);
    void WriteOptions(const std::string& text) const;

    // A new log with "set.xml" beside it; with keyPending false the log
    // starts with nothing to send but its bundles.
    void CreateLog(Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1, uint16_t slotSize = 1024,
                   uint32_t slotCount = 64, bool keyPending = false, uint64_t userId = kUserId) const;
    uint32_t AddBundle(const Bytes& payload, Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1) const;
    // The same for a log anywhere: "set.xml" goes beside it.
    static void CreateLogAt(const std::string& logPath, Tracking::GuidMode guidMode, uint16_t slotSize,
                            uint32_t slotCount, bool keyPending, uint64_t userId = kUserId);
    static uint32_t AddBundleAt(const std::string& logPath, const Bytes& payload, Tracking::GuidMode guidMode);
    Tracking::LogSnapshot Snapshot(Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1) const;
    // Bundle numbers still pending in the file.
    std::vector<uint32_t> PendingInFile(Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1) const;

private:
    TestSupport::TempDir dir_;
    std::string base_;
    std::string configHome_;
    TestSupport::ScopedEnv xdg_;
    std::shared_ptr<TestSupport::ScopedKeyMaterial> keyMaterial_;
};

// Components joined with the system's separator.
std::string JoinPath(std::initializer_list<std::string> parts);

// Changes the current directory for the life of the object.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& path);
    ~ScopedCurrentDirectory();
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// What GetUploadChunk handed out.
struct Chunk {
    HRESULT hr = E_UNEXPECTED;
    bool contentWritten = false;  // the out value changed from its sentinel
    bool tagWritten = false;
    bool headersWritten = false;
    bool queryWritten = false;
    bool hasContent = false;
    bool hasTag = false;
    Bytes bytes;
    uint64_t streamPosition = 0;
    std::string tag;
};

// The controller as a host sees it.
class Host {
public:
    Host();

    IUploadStream* Object() const { return object_.get(); }
    uintptr_t Instance() const;
    // The trace line of an operation of this object.
    std::string TraceLine(const char* operation) const;

    HRESULT Initialize(const std::string& reserved, const std::string& path = std::string());
    HRESULT InitializeNullReserved();
    // reserved as UTF-16 code units, lone surrogates and all.
    HRESULT InitializeUtf16(const std::u16string& reserved);
    LONG BytesLeft();
    Chunk GetChunk(LONG maxContentSize);
    // tag null: a null BSTR; reply null: no stream.
    HRESULT Result(const std::optional<std::string>& tag, LONG status,
                   const std::optional<std::string>& reply = std::nullopt);
    HRESULT ResultWithStream(const std::optional<std::string>& tag, LONG status, IStream* reply);
    HRESULT Terminate();

private:
    ComPtr<IUploadStream> object_;
};

}  // namespace ControllerTest
