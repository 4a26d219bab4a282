#pragma once
// Fixtures of the log store tests: a log below a temporary base folder, built
// with the writer library, and a decoder of the chunks the store hands out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "TestSupport.h"
#include "UploadController/SettingsBesideLog.h"
#include "Util/ByteOrder.h"

namespace LogStoreTest {

using Bytes = std::vector<unsigned char>;

// A payload that tells its bundle apart from every other: its bytes follow
// from seed and length.
inline Bytes Payload(uint32_t seed, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    return bytes;
}

struct Frame {
    std::string magic;
    uint64_t userId = 0;
    std::string recordId;  // VEK1 only
    uint32_t number = 0;
    Bytes payload;
    std::size_t size = 0;
};

// Splits a chunk into frames of the given form; false when the bytes are not
// a run of whole frames.
inline bool ParseFrames(const unsigned char* data, std::size_t length, Tracking::GuidMode guidMode,
                        std::vector<Frame>& frames) {
    frames.clear();
    const std::size_t prefix = Tracking::FramePrefixSize(guidMode);
    std::size_t at = 0;
    while (at < length) {
        if (length - at < prefix) return false;
        Frame frame;
        const unsigned char* p = data + at;
        // The magic is kept as it stands, for the tests to check.
        frame.magic.assign(reinterpret_cast<const char*>(p), Tracking::kMagicSize);
        Tracking::FramePrefix decoded;
        Tracking::DecodeFramePrefix(guidMode, p, decoded);
        frame.userId = decoded.userId;
        if (guidMode == Tracking::GuidMode::Vek1) frame.recordId.assign(decoded.recordId, Tracking::kRecordIdSize);
        frame.number = decoded.number;
        const uint32_t payloadLength = decoded.payloadLength;
        if (length - at - prefix < payloadLength) return false;
        frame.payload.assign(p + prefix, p + prefix + payloadLength);
        frame.size = prefix + payloadLength;
        at += frame.size;
        frames.push_back(std::move(frame));
    }
    return true;
}

// The change counter of a log's bytes one higher, as whoever changes the
// index leaves it.
inline void RaiseChangeCounter(Bytes& logBytes) {
    const uint32_t counter = Tracking::DecodeHeaderWord(Tracking::LogHeaderWord::ChangeCounter, logBytes.data());
    Tracking::EncodeHeaderWord(Tracking::LogHeaderWord::ChangeCounter, counter + 1, logBytes.data());
}

inline std::string JoinNumbers(const std::vector<Frame>& frames) {
    std::string text;
    for (const Frame& frame : frames) {
        if (!text.empty()) text += ",";
        text += std::to_string(frame.number);
    }
    return text;
}

// The settings beside the log, as the controller hands them to its store,
// except that a pending key block counts as one that can be built: the
// fixture's "set.xml" cannot be decrypted, and these tests are about the
// store (the key block's own tests, and the controller's, build real ones).
class CountedKeyBlockSettings final : public Tracking::ILogStoreSettings {
public:
    bool DocumentPresent(const char* logPath) override { return Real().DocumentPresent(logPath); }
    uint16_t BundleSize(const char* logPath) override { return Real().BundleSize(logPath); }
    bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination,
                       uint32_t& length) override {
        return Real().BuildKeyBlock(logPath, userId, destination, length);
    }
    bool KeyBlockBuildable(const char*, uint64_t) override { return true; }

private:
    static Tracking::ILogStoreSettings& Real() { return Tracking::SettingsBesideLog(); }
};

inline Tracking::ILogStoreSettings& CountedKeyBlockSettingsSource() {
    static CountedKeyBlockSettings settings;
    return settings;
}

// A base folder with components/ek/ holding the settings document (which
// the tests leave undecryptable: the key block then cannot be built, and
// "set.xml" exists, so the store counts) and the event log.
class LogFixture {
public:
    explicit LogFixture(const char* logName = "events_v1.log") {
        const std::string folder = dir_ / "components/ek";
        TestSupport::WriteFileBytes(folder + "/set.xml", Bytes{'j', 'u', 'n', 'k', '!'});
        logPath_ = folder + "/" + logName;
    }

    const std::string& Path() const { return logPath_; }
    const char* CPath() const { return logPath_.c_str(); }
    const TestSupport::TempDir& Dir() const { return dir_; }

    // A log of slotCount slots of slotSize bytes.
    void Create(uint16_t slotSize, uint32_t slotCount, Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1,
                uint64_t userId = 0x0123456789ABCDEFull) {
        Tracking::LogGeometry geometry;
        geometry.userId = userId;
        geometry.slotSize = slotSize;
        geometry.logSizeMax = static_cast<uint32_t>(slotSize) * slotCount;
        // A writer creates a log only where there is none: made anew, it
        // replaces the old one as the application does, by deleting it first.
        std::remove(CPath());
        ASSERT_TRUE(Tracking::CreateLogFile(CPath(), guidMode, geometry));
    }

    uint32_t Add(const Bytes& payload, Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1,
                 const char* recordId = nullptr) {
        Tracking::CLogWriter writer(CPath(), guidMode);
        return writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size()), recordId);
    }

    Tracking::LogSnapshot Snapshot() const {
        Tracking::LogSnapshot snapshot;
        EXPECT_TRUE(Tracking::ReadLogSnapshot(CPath(), snapshot));
        return snapshot;
    }

    Bytes FileBytes() const { return TestSupport::ReadFileBytes(logPath_); }
    void SetFileBytes(const Bytes& bytes) const { TestSupport::WriteFileBytes(logPath_, bytes); }

    // Changes bytes of the file in place (same file, same length).
    void Poke32(uint64_t offset, uint32_t value) const {
        Bytes bytes = FileBytes();
        ASSERT_LE(offset + 4, bytes.size());
        Tracking::EncodeFixed32(bytes.data() + offset, value);
        SetFileBytes(bytes);
    }
    void Poke16(uint64_t offset, uint16_t value) const {
        Bytes bytes = FileBytes();
        ASSERT_LE(offset + 2, bytes.size());
        Tracking::EncodeFixed16(bytes.data() + offset, value);
        SetFileBytes(bytes);
    }

    // Writes a look-alike of the log beside it: the same header bytes and
    // length, with the bundle of slot 0 named in slot 1 instead; returns its
    // path, for a test to move it over the log.
    std::string WriteLookalike() const {
        Bytes other = FileBytes();
        Tracking::EncodeFixed32(other.data() + 32, 0);
        Tracking::EncodeFixed32(other.data() + 36, 1);
        const std::string otherPath = logPath_ + ".new";
        TestSupport::WriteFileBytes(otherPath, other);
        return otherPath;
    }

    // Points store at this log as the controller sets a store up, with the
    // settings source beside the log (a pending key block counted).
    void Attach(Tracking::CLogIO& store) const {
        store.SetLogPath(CPath());
        store.SetSettingsSource(&CountedKeyBlockSettingsSource());
    }

    // A store on this log with the key block no longer pending, as after the
    // first delivered chunk.
    void ClearKeyPending(Tracking::CLogIO& store) const {
        Attach(store);
        store.SetStatusFlag(Tracking::StatusKeyPending, false);
    }

private:
    TestSupport::TempDir dir_;
    std::string logPath_;
};

// One GetBundles call with its outcome.
struct Chunk {
    const char* cookie = nullptr;
    std::string cookieText;
    uint32_t length = 0;
    Bytes bytes;
    std::vector<Frame> frames;
};

inline Chunk TakeChunk(Tracking::CLogIO& store, uint32_t capacity, uint32_t limit) {
    Chunk chunk;
    chunk.bytes.assign(capacity, 0xCC);
    chunk.length = capacity;
    chunk.cookie = store.GetBundles(chunk.bytes.data(), &chunk.length, limit);
    if (chunk.cookie != nullptr) chunk.cookieText = chunk.cookie;
    EXPECT_LE(chunk.length, capacity);
    EXPECT_TRUE(ParseFrames(chunk.bytes.data(), chunk.length, store.GuidMode(), chunk.frames));
    return chunk;
}

inline Chunk TakeChunk(Tracking::CLogIO& store, uint32_t capacity) { return TakeChunk(store, capacity, capacity); }

}  // namespace LogStoreTest
