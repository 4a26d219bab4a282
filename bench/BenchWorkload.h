#pragma once
// The bundles every drain of the benchmark moves, and the files that hold
// them: the event log as the application's writer leaves it, with the folder
// layout the controller expects, and the rule by which a chunk is filled.
//
// The component, the I/O limit and the SQLite peer all move the same bundles
// in the same chunks: bundle numbers 1..N in slots 0..N-1, chunks cut where
// the next frame would not fit or the cookie could not name it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"

namespace Bench {

// The cookie names at most this many characters of bundle numbers.
inline constexpr uint32_t kCookieRoom = 1023;
inline constexpr uint32_t kSmallPayloadLength = 100;
// The user identifier of every log and frame of the benchmark.
inline constexpr uint64_t kBenchUserId = 0x00C0FFEE12345678ull;

struct LogShape {
    uint32_t slotCount = 0;
    uint16_t slotSize = 0;
};

enum class BundleFill {
    Small,  // a 100-byte payload
    Full,   // the payload fills the slot
};

struct DrainCase {
    LogShape shape;
    BundleFill fill = BundleFill::Small;
    Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1;
    // The log keeps StatusKeyPending, with a sealed settings document beside
    // it, so that the first chunk carries the key block.
    bool keyBlock = false;

    uint32_t PayloadLength() const;
    uint32_t FrameSize() const;
    uint64_t TotalFrameBytes() const { return static_cast<uint64_t>(FrameSize()) * shape.slotCount; }
    // "16375x1KiB/full/guid1", "16375x1KiB/full/guid1/keyblock"
    std::string Name() const;
    // The name as one folder name: "16375x1KiB-full-guid1"
    std::string FolderName() const;
};

// The payload bytes of bundle number; the same for every store.
void FillPayload(uint32_t number, unsigned char* out, uint32_t length);

inline constexpr uint32_t kRecordIdLength = 32;
// The record identifier that the writer gives bundle number in a VEK1 log:
// 32 hexadecimal digits, different for every bundle, so that a store that
// delivered the wrong one (or a constant) shows.
void FillRecordId(uint32_t number, char (&out)[kRecordIdLength]);

// Writes one upload frame as the component frames a bundle (VEK0 or VEK1
// prefix; recordId, 32 bytes, is read in VEK1 only) and returns its size.
uint32_t WriteFrame(unsigned char* out, Tracking::GuidMode guidMode, uint32_t bundleNumber, const char* recordId,
                    const unsigned char* payload, uint32_t length);

// Fills one chunk by the component's rule: a frame goes in while it fits the
// room left and the cookie can still name its bundle.
class ChunkPacker {
public:
    explicit ChunkPacker(uint32_t capacity) : capacity_(capacity) {}
    // False, and nothing taken, when the bundle does not go into this chunk.
    bool TryAdd(uint32_t bundleNumber, uint32_t frameSize);
    void Reset() {
        written_ = 0;
        cookieLength_ = 0;
        count_ = 0;
    }
    uint32_t Written() const { return static_cast<uint32_t>(written_); }
    uint32_t Count() const { return count_; }

private:
    uint64_t capacity_;
    uint64_t written_ = 0;
    uint32_t cookieLength_ = 0;
    uint32_t count_ = 0;
};

// How a full log drains in chunks of chunkSize: the bundle count of each chunk,
// the first chunk opening with a key block of keyBlockBytes when that is not 0.
// Empty when the first frame does not fit a chunk at all.
std::vector<uint32_t> PlanChunks(const DrainCase& drainCase, uint32_t chunkSize, uint32_t keyBlockBytes = 0);

// One case's files below root: the base folder with components/ek holding the
// log (written bundle by bundle by the writer library, StatusKeyPending
// cleared so that no key block is due), an empty set.xml beside it for the
// existence check, and the feature file that selects the case's GUID mode;
// plus a pristine copy of the log that Restore puts back. A key block case
// keeps the flag, and sealSettings (given the log path) writes the real
// settings document instead of the empty one. bundleCount, when not 0,
// writes only that many bundles, into the first slots, and leaves the rest of
// the log free: a backlog for a writer to add to.
using SettingsSealer = uint32_t (*)(const std::string& logPath, const DrainCase& drainCase);

class LogFixture {
public:
    LogFixture(const std::filesystem::path& root, const DrainCase& drainCase, SettingsSealer sealSettings = nullptr,
               uint32_t bundleCount = 0);
    LogFixture(const LogFixture&) = delete;
    LogFixture& operator=(const LogFixture&) = delete;

    const DrainCase& Case() const { return case_; }
    // Bundles as written, numbered 1 to BundleCount().
    uint32_t BundleCount() const { return bundleCount_; }
    // The folder that Initialize's reserved argument names, with its separator.
    const std::string& BaseFolder() const { return baseFolder_; }
    const std::string& LogPath() const { return logPath_; }
    uint16_t DataOffset() const { return dataOffset_; }
    uint16_t IndexOffset() const { return indexOffset_; }
    // Puts the log back as it was written, before a drain.
    void Restore() const;
    // Bytes of the key block the first chunk carries; 0 without one.
    uint32_t KeyBlockBytes() const { return keyBlockBytes_; }

private:
    DrainCase case_;
    std::string baseFolder_;
    std::string logPath_;
    std::string pristinePath_;
    uint16_t dataOffset_ = 0;
    uint16_t indexOffset_ = 0;
    uint32_t keyBlockBytes_ = 0;
    uint32_t bundleCount_ = 0;
};

// Runs the component as it runs by default, whatever the developer's own
// settings: an options file folder of its own below root (no raw chunk
// copies) and no trace lines.
void UseComponentDefaults(const std::filesystem::path& root);

// A fresh folder below parent (the system's temporary folder when empty),
// removed with the object.
class WorkFolder {
public:
    explicit WorkFolder(const std::filesystem::path& parent = {});
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace Bench
