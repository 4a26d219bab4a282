#include "BenchWorkload.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "LogFormat/LogFormat.h"
#include "LogWriter/LogWriter.h"

namespace Bench {

namespace fs = std::filesystem;

uint32_t DrainCase::PayloadLength() const {
    if (fill == BundleFill::Small) return kSmallPayloadLength;
    return shape.slotSize - static_cast<uint32_t>(Tracking::SlotPrefixSize(guidMode));
}

uint32_t DrainCase::FrameSize() const {
    return static_cast<uint32_t>(Tracking::FramePrefixSize(guidMode)) + PayloadLength();
}

std::string DrainCase::Name() const {
    std::string name = std::to_string(shape.slotCount) + "x";
    // 65535-byte slots are the 64 KiB geometry: the slot size field has 16 bits.
    if (shape.slotSize >= 65535)
        name += "64KiB";
    else if (shape.slotSize % 1024 == 0)
        name += std::to_string(shape.slotSize / 1024) + "KiB";
    else
        name += std::to_string(shape.slotSize) + "B";
    name += fill == BundleFill::Small ? "/small" : "/full";
    name += guidMode == Tracking::GuidMode::Vek1 ? "/guid1" : "/guid0";
    if (keyBlock) name += "/keyblock";
    return name;
}

// The slashes of the name would otherwise make nested folders.
std::string DrainCase::FolderName() const {
    std::string name = Name();
    for (char& c : name)
        if (c == '/') c = '-';
    return name;
}

// A xorshift generator seeded by the bundle number, giving the low byte of each state. The same
// number gives the same bytes every time, and a shorter length gives a prefix of a longer one.
void FillPayload(uint32_t number, unsigned char* out, uint32_t length) {
    // Varied bytes, so that nothing on the way can make short work of them.
    uint32_t state = number * 2654435761u + 0x9E3779B9u;
    for (uint32_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<unsigned char>(state);
    }
}

void FillRecordId(uint32_t number, char (&out)[kRecordIdLength]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The added 1 gives number 0 a state other than zero, which xorshift could never leave. The
    // digits are not followed by a terminator.
    uint64_t state = number * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 0; i < kRecordIdLength; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = kDigits[state & 15];
    }
}

uint32_t WriteFrame(unsigned char* out, Tracking::GuidMode guidMode, uint32_t bundleNumber, const char* recordId,
                    const unsigned char* payload, uint32_t length) {
    static_assert(kRecordIdLength == Tracking::kRecordIdSize);
    Tracking::FramePrefix frame;
    frame.userId = kBenchUserId;
    if (guidMode == Tracking::GuidMode::Vek1) std::memcpy(frame.recordId, recordId, Tracking::kRecordIdSize);
    frame.number = bundleNumber;
    frame.payloadLength = length;
    Tracking::EncodeFramePrefix(guidMode, frame, out);
    const auto prefix = static_cast<uint32_t>(Tracking::FramePrefixSize(guidMode));
    std::memcpy(out + prefix, payload, length);
    return prefix + length;
}

// Takes an item only if both limits hold: the cookie text, with one separator between numbers, and
// the bytes of the chunk. Numbers 9 and 10 need 1 + 1 + 2 = 4 characters. Nothing is changed on
// refusal, so the same item can be offered again to the next chunk.
bool ChunkPacker::TryAdd(uint32_t bundleNumber, uint32_t frameSize) {
    char digits[16];
    const auto digitCount =
        static_cast<uint32_t>(std::to_chars(digits, digits + sizeof(digits), bundleNumber).ptr - digits);
    const uint32_t cookieAfter = cookieLength_ + (count_ == 0 ? 0 : 1) + digitCount;
    if (cookieAfter > kCookieRoom) return false;
    if (written_ + frameSize > capacity_) return false;
    written_ += frameSize;
    cookieLength_ = cookieAfter;
    ++count_;
    return true;
}

// Returns the number of bundles in each chunk, filled greedily in order. With chunks of 1000
// bytes, a key block of 300, frames of 400 and three slots, the first chunk takes the key block
// and one bundle, the second takes two, and the result is 1, 2. An empty result means that the
// plan is impossible.
std::vector<uint32_t> PlanChunks(const DrainCase& drainCase, uint32_t chunkSize, uint32_t keyBlockBytes) {
    std::vector<uint32_t> chunks;
    ChunkPacker packer(chunkSize);
    // The key block is item 0 of the first cookie; it is not a bundle.
    if (keyBlockBytes != 0 && !packer.TryAdd(0, keyBlockBytes)) return {};
    const uint32_t keyItems = packer.Count();
    for (uint32_t number = 1; number <= drainCase.shape.slotCount;) {
        if (packer.TryAdd(number, drainCase.FrameSize())) {
            ++number;
            continue;
        }
        // A chunk that has no bundle yet and still refuses one would refuse it forever, so the
        // plan ends here. In the first chunk the key block is discounted, which means one bundle
        // must fit beside it.
        if (packer.Count() == (chunks.empty() ? keyItems : 0)) return {};
        chunks.push_back(packer.Count() - (chunks.empty() ? keyItems : 0));
        packer.Reset();
    }
    if (packer.Count() != 0) chunks.push_back(packer.Count() - (chunks.empty() ? keyItems : 0));
    return chunks;
}

namespace {

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The writer creates every log with the key block pending; these drains
// measure bundles only, so the flag comes out of the file's status word.
void ClearKeyPending(const std::string& logPath) {
    std::FILE* file = std::fopen(logPath.c_str(), "r+b");
    if (file == nullptr) throw std::runtime_error("cannot open " + logPath);
    unsigned char header[Tracking::kLogHeaderSize];
    bool ok = std::fread(header, 1, sizeof header, file) == sizeof header;
    if (ok) {
        const uint32_t flags = Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, header);
        const Tracking::HeaderWordBytes word =
            Tracking::EncodeHeaderWord(Tracking::LogHeaderWord::StatusFlags, flags & ~Tracking::StatusKeyPending);
        ok = std::fseek(file, static_cast<long>(word.offset), SEEK_SET) == 0 &&
             std::fwrite(word.bytes, 1, sizeof word.bytes, file) == sizeof word.bytes;
    }
    ok = std::fclose(file) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot clear the key flag of " + logPath);
}

}  // namespace

LogFixture::LogFixture(const fs::path& root, const DrainCase& drainCase, SettingsSealer sealSettings,
                       uint32_t bundleCount)
    : case_(drainCase),
      bundleCount_(bundleCount == 0 ? drainCase.shape.slotCount : std::min(bundleCount, drainCase.shape.slotCount)) {
    const fs::path base = root / drainCase.FolderName() / "app";
    const fs::path logFolder = base / "components" / "ek";
    const fs::path featureFolder = base / "components" / "PlacementConfiguration";
    fs::create_directories(logFolder);
    fs::create_directories(featureFolder);
    baseFolder_ = base.string() + "/";
    logPath_ = (logFolder / (drainCase.guidMode == Tracking::GuidMode::Vek1 ? "events_v1.log" : "events.log")).string();
    pristinePath_ = (root / drainCase.FolderName() / "pristine.log").string();

    WriteText(logFolder / "set.xml", "");
    WriteText(featureFolder / "NFDFeature.dat", std::string("[TrackingGUID]\r\nGUIDON=") +
                                                    (drainCase.guidMode == Tracking::GuidMode::Vek1 ? "1" : "0") +
                                                    "\r\n");

    Tracking::LogGeometry geometry;
    geometry.userId = kBenchUserId;
    geometry.slotSize = drainCase.shape.slotSize;
    geometry.logSizeMax = drainCase.shape.slotCount * static_cast<uint32_t>(drainCase.shape.slotSize);
    if (!Tracking::CreateLogFile(logPath_.c_str(), drainCase.guidMode, geometry))
        throw std::runtime_error("the writer refused to create " + logPath_);

    Tracking::CLogWriter writer(logPath_.c_str(), drainCase.guidMode);
    std::vector<unsigned char> payload(drainCase.PayloadLength());
    for (uint32_t number = 1; number <= bundleCount_; ++number) {
        FillPayload(number, payload.data(), static_cast<uint32_t>(payload.size()));
        char recordId[kRecordIdLength];
        FillRecordId(number, recordId);
        if (writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()), recordId) != number)
            throw std::runtime_error("the writer did not add bundle " + std::to_string(number));
    }
    if (drainCase.keyBlock) {
        if (sealSettings == nullptr || (keyBlockBytes_ = sealSettings(logPath_, drainCase)) == 0)
            throw std::runtime_error("no settings document could be sealed for " + logPath_);
    } else {
        ClearKeyPending(logPath_);
    }

    Tracking::LogSnapshot snapshot;
    if (!Tracking::ReadLogSnapshot(logPath_.c_str(), snapshot) || snapshot.index.size() != drainCase.shape.slotCount ||
        ((snapshot.header.statusFlags & Tracking::StatusKeyPending) != 0) != drainCase.keyBlock)
        throw std::runtime_error("the log " + logPath_ + " is not as written");
    for (uint32_t position = 0; position < snapshot.index.size(); ++position)
        if (snapshot.index[position] != (position < bundleCount_ ? position + 1 : 0))
            throw std::runtime_error("slot " + std::to_string(position) + " of " + logPath_ + " is out of order");
    dataOffset_ = snapshot.header.dataOffset;
    indexOffset_ = snapshot.header.indexOffset;

    fs::copy_file(logPath_, pristinePath_, fs::copy_options::overwrite_existing);
}

// Brings back the log file only; the settings and feature files are not touched.
void LogFixture::Restore() const { fs::copy_file(pristinePath_, logPath_, fs::copy_options::overwrite_existing); }

void UseComponentDefaults(const fs::path& root) {
    const fs::path config = root / "config";
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    unsetenv("ZODEZAZO_DEBUG_OUTPUT");
}

WorkFolder::WorkFolder(const fs::path& parent) {
    std::string pattern = ((parent.empty() ? fs::temp_directory_path() : parent) / "zodezazo-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards pattern is the real path. The
    // parent folder must already exist.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a work folder below " + pattern);
    path_ = pattern;
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    // The form with an error code does not throw for file system errors, which a destructor must
    // not let out; a folder that cannot be removed is left behind silently.
    fs::remove_all(path_, ignored);
}

}  // namespace Bench
