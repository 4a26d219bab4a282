// The settings source the store's owner hands in: what the store asks of it,
// when, and how a store without one behaves (as without a settings
// document).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LogStore/LogStoreSettings.h"
#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

constexpr uint64_t kUserId = 0x0123456789ABCDEFull;

// Answers as told and records each request for the key block, with the
// store's lock depth at that moment.
class RecordingSettings final : public Tracking::ILogStoreSettings {
public:
    explicit RecordingSettings(const CLogIO& store) : store_(store) {}

    struct KeyBlockRequest {
        int32_t lockDepth;
        uint64_t userId;
        std::string logPath;
    };

    bool present = true;
    uint16_t bundleSize = 777;
    bool buildable = true;
    std::vector<KeyBlockRequest> keyBlockRequests;
    int buildableQuestions = 0;

    bool DocumentPresent(const char*) override { return present; }
    uint16_t BundleSize(const char*) override { return bundleSize; }
    bool KeyBlockBuildable(const char*, uint64_t) override {
        ++buildableQuestions;
        return buildable;
    }
    // A stand-in block: a VEK0 frame of number 0 with four payload bytes.
    bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination, uint32_t& length) override {
        keyBlockRequests.push_back({store_.LockDepth(), userId, logPath});
        constexpr uint32_t kBlockSize = Tracking::kFramePrefixSizeVek0 + 4;
        if (length < kBlockSize) {
            length = 0;
            return false;
        }
        Tracking::FramePrefix frame;
        frame.userId = userId;
        frame.number = Tracking::kKeyBlockNumber;
        frame.payloadLength = 4;
        Tracking::EncodeFramePrefix(Tracking::GuidMode::Vek0, frame, destination);
        std::fill(destination + Tracking::kFramePrefixSizeVek0, destination + kBlockSize, 0x4B);
        length = kBlockSize;
        return true;
    }

private:
    const CLogIO& store_;
};

// A new log (the key block pending) with two bundles, VEK0 frames.
void MakeLog(LogFixture& log) {
    log.Create(128, 8, Tracking::GuidMode::Vek0, kUserId);
    ASSERT_EQ(1u, log.Add(Payload(1, 8), Tracking::GuidMode::Vek0));
    ASSERT_EQ(2u, log.Add(Payload(2, 8), Tracking::GuidMode::Vek0));
}

TEST(LogStoreWithoutSettingsSource, BehavesAsWithoutTheDocument) {
    LogFixture log;  // "set.xml" is there, but nobody hands the store a source
    MakeLog(log);
    CLogIO store;
    store.SetLogPath(log.CPath());
    store.SetGuidOn(0);

    EXPECT_EQ(0, store.GetPendingCount());
    // The chunk holds the bundles alone, and the key block stays pending.
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("1,2", chunk.cookieText);
    store.AcknowledgeUpload(chunk.cookie);
    EXPECT_NE(0u, log.Snapshot().header.statusFlags & Tracking::StatusKeyPending);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0}), log.Snapshot().index);

    // The size comes from the log while it can be read, else there is none.
    EXPECT_EQ(128, store.GetBundleSize());
    std::remove(log.CPath());
    EXPECT_EQ(0, store.GetBundleSize());
}

// That log, and a store on it with a recording source.
class LogStoreSettingsSource : public ::testing::Test {
protected:
    void SetUp() override {
        MakeLog(log);
        store.SetLogPath(log.CPath());
        store.SetSettingsSource(&settings);
    }

    LogFixture log;
    CLogIO store;
    RecordingSettings settings{store};
};

TEST_F(LogStoreSettingsSource, TheSourceSaysWhetherAnythingCountsAndWhatSizeStandsInForTheLog) {

    settings.present = false;
    EXPECT_EQ(0, store.GetPendingCount());
    settings.present = true;
    EXPECT_EQ(3, store.GetPendingCount());  // two bundles and the key block
    // A key block the source cannot build is not promised; the flag stays.
    settings.buildable = false;
    EXPECT_EQ(2, store.GetPendingCount());
    EXPECT_NE(0u, log.Snapshot().header.statusFlags & Tracking::StatusKeyPending);
    settings.buildable = true;

    EXPECT_EQ(128, store.GetBundleSize());  // the log's own, not the source's
    std::remove(log.CPath());
    EXPECT_EQ(777, store.GetBundleSize());
    // Counting and sizing never build a key block.
    EXPECT_TRUE(settings.keyBlockRequests.empty());
}

TEST_F(LogStoreSettingsSource, TheKeyBlockIsAskedForUnderTheLockAndOnlyWhileTheLogWantsIt) {
    store.SetGuidOn(0);

    // No room: nothing is asked for.
    unsigned char none = 0;
    uint32_t length = 0;
    store.GetBundles(&none, &length, 0);
    EXPECT_TRUE(settings.keyBlockRequests.empty());

    Chunk first = TakeChunk(store, 4096);
    ASSERT_EQ("0,1,2", first.cookieText);
    ASSERT_EQ(1u, settings.keyBlockRequests.size());
    EXPECT_EQ(1, settings.keyBlockRequests[0].lockDepth);
    EXPECT_EQ(kUserId, settings.keyBlockRequests[0].userId);
    EXPECT_EQ(log.Path(), settings.keyBlockRequests[0].logPath);
    ASSERT_EQ(3u, first.frames.size());
    EXPECT_EQ(Bytes(4, 0x4B), first.frames[0].payload);
    store.AcknowledgeUpload(first.cookie);

    // Delivered: the next chunks hold bundles only, without asking.
    ASSERT_EQ(3u, log.Add(Payload(3, 8), Tracking::GuidMode::Vek0));
    Chunk second = TakeChunk(store, 4096);
    EXPECT_EQ("3", second.cookieText);
    EXPECT_EQ(1u, settings.keyBlockRequests.size());

    // Asked for again by the server, the block comes back in front.
    store.RequestKeyResend();
    ASSERT_EQ(4u, log.Add(Payload(4, 8), Tracking::GuidMode::Vek0));
    Chunk third = TakeChunk(store, 4096);
    EXPECT_EQ("0,3,4", third.cookieText);
    ASSERT_EQ(2u, settings.keyBlockRequests.size());
    EXPECT_EQ(1, settings.keyBlockRequests[1].lockDepth);
}

}  // namespace
