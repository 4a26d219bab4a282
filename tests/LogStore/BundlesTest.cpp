// Counting, handing out and acknowledging bundles, and the shortening of
// the file, over logs built with the writer library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

constexpr uint64_t kUser = 0x0123456789ABCDEFull;

// The setup most of these tests share: a log of slotCount slots of slotSize
// bytes in a base folder of its own, bundles 1 to `bundles` written to it
// with payloads of payloadSize bytes, and a store on it with the key block
// no longer pending. A test that wants other bundles writes them itself
// before it opens the store.
struct StoreOnLog {
    LogFixture log;
    CLogIO store;

    void Fill(uint16_t slotSize, uint32_t slotCount, uint32_t bundles, std::size_t payloadSize) {
        log.Create(slotSize, slotCount);
        for (uint32_t i = 1; i <= bundles; ++i) ASSERT_EQ(i, log.Add(Payload(i, payloadSize)));
        log.ClearKeyPending(store);
    }
};

// The same setup as the fixture of a suite; a table of cases makes a
// StoreOnLog of its own for each case.
class StoreOnLogTest : public ::testing::Test, protected StoreOnLog {};
using LogStoreGetBundles = StoreOnLogTest;
using LogStoreAcknowledgeUpload = StoreOnLogTest;
using LogStoreGetPendingCount = StoreOnLogTest;

TEST_F(LogStoreGetBundles, HandsOutTheOldestFirstWhateverTheirSlots) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 4, 4, 10));
    // Two frames of 62 bytes: 1 and 2 go and are acknowledged.
    Chunk first = TakeChunk(store, 124);
    ASSERT_EQ("1,2", first.cookieText);
    store.AcknowledgeUpload(first.cookie);
    ASSERT_EQ(5u, log.Add(Payload(5, 10)));
    ASSERT_EQ((std::vector<uint32_t>{5, 0, 3, 4}), log.Snapshot().index);

    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("3,4,5", chunk.cookieText);
    EXPECT_STREQ("3,4,5", store.Cookie());
    ASSERT_EQ(3u, chunk.frames.size());
    EXPECT_EQ(3u * 62u, chunk.length);
    for (uint32_t i = 0; i < 3; ++i) {
        const Frame& frame = chunk.frames[i];
        EXPECT_EQ("VEK1", frame.magic);
        EXPECT_EQ(kUser, frame.userId);
        EXPECT_EQ(std::string(Tracking::kDefaultRecordId), frame.recordId);
        EXPECT_EQ(3 + i, frame.number);
        EXPECT_EQ(Payload(3 + i, 10), frame.payload);
    }
}

TEST_F(LogStoreGetBundles, Vek1FramesCarryTheSlotsRecordIdentifier) {
    log.Create(128, 4);
    const char id[] = "abcdefghijklmnopqrstuvwxyz012345";
    ASSERT_EQ(1u, log.Add(Payload(1, 30), Tracking::GuidMode::Vek1, id));
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 4096);
    ASSERT_EQ(82u, chunk.length);  // 52 + 30
    EXPECT_EQ(0, std::memcmp(chunk.bytes.data() + 12, id, 32));
    EXPECT_EQ(1u, Tracking::DecodeFixed32(chunk.bytes.data() + 44));
    EXPECT_EQ(30u, Tracking::DecodeFixed32(chunk.bytes.data() + 48));
    EXPECT_EQ(Payload(1, 30), Bytes(chunk.bytes.begin() + 52, chunk.bytes.begin() + 82));
}

TEST(LogStoreVek0Frames, HaveTheShortPrefix) {
    LogFixture log("events.log");
    log.Create(64, 4, Tracking::GuidMode::Vek0);
    ASSERT_EQ(1u, log.Add(Payload(1, 56), Tracking::GuidMode::Vek0));
    ASSERT_EQ(2u, log.Add(Payload(2, 3), Tracking::GuidMode::Vek0));
    CLogIO store;
    store.SetGuidOn(0);
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("1,2", chunk.cookieText);
    ASSERT_EQ(76u + 23u, chunk.length);
    ASSERT_EQ(2u, chunk.frames.size());
    EXPECT_EQ("VEK0", chunk.frames[0].magic);
    EXPECT_EQ(kUser, chunk.frames[0].userId);
    EXPECT_EQ(Payload(1, 56), chunk.frames[0].payload);
    EXPECT_EQ(Payload(2, 3), chunk.frames[1].payload);
}

TEST(LogStoreVek0Frames, ALengthThatWrapsWith8IsPassedOver) {
    LogFixture log("events.log");
    log.Create(64, 4, Tracking::GuidMode::Vek0);
    ASSERT_EQ(1u, log.Add(Payload(1, 20), Tracking::GuidMode::Vek0));
    ASSERT_EQ(2u, log.Add(Payload(2, 20), Tracking::GuidMode::Vek0));
    // 8 + 0xFFFFFFF8 is 0 in 32 bits.
    log.Poke32(32 + 16 + 4, 0xFFFFFFF8u);
    CLogIO store;
    store.SetGuidOn(0);
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("2", chunk.cookieText);
    EXPECT_EQ(40u, chunk.length);
}

TEST_F(LogStoreGetBundles, TheFrameFormFollowsTheStoreNotTheFile) {
    log.Create(128, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 40)));
    store.SetGuidOn(0);
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 4096);
    ASSERT_EQ(1u, chunk.frames.size());
    EXPECT_EQ("VEK0", chunk.frames[0].magic);
    // The payload of a VEK0 frame starts at the slot's offset 8: here the
    // record identifier, then the first 8 payload bytes.
    Bytes expected(Tracking::kDefaultRecordId, Tracking::kDefaultRecordId + 32);
    const Bytes payload = Payload(1, 40);
    expected.insert(expected.end(), payload.begin(), payload.begin() + 8);
    EXPECT_EQ(expected, chunk.frames[0].payload);
}

TEST_F(LogStoreGetBundles, NothingPendingGivesNoCookie) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 4, 0, 0));
    EXPECT_EQ(0, store.GetPendingCount());
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ(nullptr, chunk.cookie);
    EXPECT_EQ(0u, chunk.length);
}

TEST_F(LogStoreGetBundles, AFirstFrameLargerThanTheRoomGivesNoCookie) {
    ASSERT_NO_FATAL_FAILURE(Fill(256, 4, 1, 100));  // frame of 152 bytes
    Chunk small = TakeChunk(store, 151);
    EXPECT_EQ(nullptr, small.cookie);
    EXPECT_EQ(0u, small.length);
    Chunk exact = TakeChunk(store, 152);
    EXPECT_EQ("1", exact.cookieText);
    EXPECT_EQ(152u, exact.length);
}

TEST_F(LogStoreGetBundles, ABundleTooLargeForTheRoomEndsTheChunk) {
    log.Create(256, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 20)));   // 72
    ASSERT_EQ(2u, log.Add(Payload(2, 200)));  // 252
    ASSERT_EQ(3u, log.Add(Payload(3, 20)));   // 72, would fit
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 72 + 251);
    EXPECT_EQ("1", chunk.cookieText);
    EXPECT_EQ(72u, chunk.length);
}

struct RoomCase {
    const char* name;
    uint32_t capacity;
    uint32_t limit;
    uint32_t payload;
    std::size_t frames;
};

TEST(LogStoreChunkRoom, FramesGoWhileBelowTheLimitAndWithinAnEighthMore) {
    const RoomCase cases[] = {
        // frames of 300: 900 < min(1000, 800 + 125) after the third
        {"over the limit by less than an eighth", 1000, 800, 248, 3},
        {"exactly at the limit", 1000, 800, 48, 8},
        // min(1000, 400 + 125) = 525: a second frame of 300 does not fit,
        // one of 250 does
        {"an eighth of the capacity above the limit bounds the room", 1000, 400, 248, 1},
        {"a frame within the eighth goes", 1000, 400, 198, 2},
        {"capacity bounds the room", 1000, 1000, 248, 3},
        {"a tiny limit still lets one frame out", 1000, 1, 48, 1},
        {"limit 0 lets nothing out", 1000, 0, 48, 0},
    };
    for (const RoomCase& c : cases) {
        StoreOnLog each;
        ASSERT_NO_FATAL_FAILURE(each.Fill(512, 10, 10, c.payload));
        Chunk chunk = TakeChunk(each.store, c.capacity, c.limit);
        EXPECT_EQ(c.frames, chunk.frames.size()) << c.name;
        EXPECT_EQ(c.frames * (52 + c.payload), chunk.length) << c.name;
        EXPECT_EQ(c.frames == 0, chunk.cookie == nullptr) << c.name;
        EXPECT_EQ(JoinNumbers(chunk.frames), chunk.cookieText) << c.name;
    }
}

// Bundles that fill their slots, with the faults a run of them can hold. In
// every case each bundle goes out whole, under its number, in the frame form
// of the store, or not at all.
TEST(LogStoreFullSlots, EveryBundleGoesOutWholeAroundShortDamagedAndCutSlots) {
    constexpr uint16_t kSlot = 64;
    constexpr uint32_t kBundles = 10;
    enum class Fault { None, ShortBundle, OtherNumber, LengthPastTheSlot, FileCutInLastSlot, RoomForThree };
    struct Case {
        const char* name;
        Fault fault;
        std::string cookie;
    };
    const Case cases[] = {
        {"all full", Fault::None, "1,2,3,4,5,6,7,8,9,10"},
        {"a short bundle among them", Fault::ShortBundle, "1,2,3,4,5,6,7,8,9,10"},
        {"a slot that records another number", Fault::OtherNumber, "1,2,3,5,6,7,8,9,10"},
        {"a slot whose length runs past it", Fault::LengthPastTheSlot, "1,2,3,5,6,7,8,9,10"},
        {"the file ends inside the last slot", Fault::FileCutInLastSlot, "1,2,3,4,5,6,7,8,9"},
        {"room for three full frames", Fault::RoomForThree, "1,2,3"},
    };
    for (Tracking::GuidMode mode : {Tracking::GuidMode::Vek0, Tracking::GuidMode::Vek1}) {
        const std::size_t slotPrefix = Tracking::SlotPrefixSize(mode);
        const std::size_t full = kSlot - slotPrefix;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", GUID mode " + std::to_string(Tracking::GuidModeByte(mode)));
            LogFixture log(mode == Tracking::GuidMode::Vek1 ? "events_v1.log" : "events.log");
            log.Create(kSlot, 12, mode);
            std::vector<std::size_t> lengths;
            std::vector<std::string> records;
            for (uint32_t i = 1; i <= kBundles; ++i) {
                lengths.push_back(c.fault == Fault::ShortBundle && i == 4 ? 5 : full);
                char record[33];
                std::snprintf(record, sizeof record, "RECORD%02uABCDEFGHIJKLMNOPQRSTUVWX", i);
                records.emplace_back(record, 32);
                ASSERT_EQ(i, log.Add(Payload(i, lengths.back()), mode, record));
            }
            const uint64_t slot3 = log.Snapshot().header.dataOffset + 3 * kSlot;
            if (c.fault == Fault::OtherNumber) log.Poke32(slot3, 99);
            if (c.fault == Fault::LengthPastTheSlot) log.Poke32(slot3 + 4, static_cast<uint32_t>(full + 1));
            if (c.fault == Fault::FileCutInLastSlot) {
                Bytes bytes = log.FileBytes();
                bytes.pop_back();
                log.SetFileBytes(bytes);
            }
            CLogIO store;
            store.SetGuidOn(Tracking::GuidModeByte(mode));
            log.ClearKeyPending(store);
            const uint32_t fullFrame = static_cast<uint32_t>(Tracking::FramePrefixSize(mode) + full);
            Chunk chunk = TakeChunk(store, c.fault == Fault::RoomForThree ? 4 * fullFrame - 1 : 4096,
                                    c.fault == Fault::RoomForThree ? 3 * fullFrame : 4096);

            EXPECT_EQ(c.cookie, chunk.cookieText);
            EXPECT_EQ(chunk.cookieText, JoinNumbers(chunk.frames));
            for (const Frame& frame : chunk.frames) {
                ASSERT_GE(frame.number, 1u);
                ASSERT_LE(frame.number, kBundles);
                EXPECT_EQ(mode == Tracking::GuidMode::Vek1 ? "VEK1" : "VEK0", frame.magic);
                EXPECT_EQ(kUser, frame.userId);
                EXPECT_EQ(Payload(frame.number, lengths[frame.number - 1]), frame.payload) << frame.number;
                if (mode == Tracking::GuidMode::Vek1) {
                    EXPECT_EQ(records[frame.number - 1], frame.recordId) << frame.number;
                }
            }
        }
    }
}

TEST_F(LogStoreGetBundles, BadArgumentsGiveNoCookie) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 4, 1, 8));
    EXPECT_EQ(nullptr, store.GetBundles(nullptr, nullptr, 100));
    uint32_t length = 4096;
    EXPECT_EQ(nullptr, store.GetBundles(nullptr, &length, 4096));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, store.LockDepth());
}

TEST_F(LogStoreGetBundles, EqualNumbersGoOnceTheFirstInIndexOrder) {
    log.Create(128, 4);
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    // The bytes are the point: slot 2 named like slot 1, entry and slot.
    log.Poke32(32 + 8, 2);
    log.Poke32(32 + 4 * 4 + 2 * 128, 2);
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("1,2", chunk.cookieText);
    ASSERT_EQ(2u, chunk.frames.size());
    EXPECT_EQ(Payload(2, 8), chunk.frames[1].payload);
    store.AcknowledgeUpload(chunk.cookie);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 2, 0}), log.Snapshot().index);
    Chunk next = TakeChunk(store, 4096);
    EXPECT_EQ("2", next.cookieText);
    ASSERT_EQ(1u, next.frames.size());
    EXPECT_EQ(Payload(3, 8), next.frames[0].payload);
}

TEST(LogStoreKeyBlock, PendingAloneCountsAsOne) {
    LogFixture log;
    log.Create(128, 4);  // a new log asks for the key block
    CLogIO store;
    log.Attach(store);
    EXPECT_EQ(1, store.GetPendingCount());
}

TEST(LogStoreKeyBlock, OneThatCannotBeBuiltLeavesBundlesOnlyAndTheFlagSet) {
    LogFixture log;  // settings that cannot be read: no key block
    log.Create(128, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    ASSERT_EQ(2u, log.Add(Payload(2, 8)));
    CLogIO store;
    log.Attach(store);
    Chunk chunk = TakeChunk(store, 4096);
    EXPECT_EQ("1,2", chunk.cookieText);
    ASSERT_EQ(2u, chunk.frames.size());
    EXPECT_EQ(0, std::memcmp(chunk.bytes.data(), "VEK1", 4));
    EXPECT_EQ(1u, chunk.frames[0].number);
    EXPECT_NE(0u, store.Header().statusFlags & Tracking::StatusKeyPending);
    store.AcknowledgeUpload(chunk.cookie);
    EXPECT_EQ(Tracking::StatusKeyPending, log.Snapshot().header.statusFlags);
    EXPECT_EQ(1, store.GetPendingCount());
    // With nothing else pending and no key block, no cookie.
    Chunk empty = TakeChunk(store, 4096);
    EXPECT_EQ(nullptr, empty.cookie);
    EXPECT_EQ(0u, empty.length);
}

TEST_F(LogStoreAcknowledgeUpload, FreesTheNamedBundlesAndRaisesTheCounterOnce) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 8, 3, 8));
    Chunk chunk = TakeChunk(store, 4096);
    ASSERT_EQ("1,2,3", chunk.cookieText);
    const Bytes before = log.FileBytes();
    store.AcknowledgeUpload(chunk.cookieText.c_str());
    EXPECT_STREQ("", store.Cookie());

    // Exactly the three entries and the change counter changed.
    Bytes expected = before;
    RaiseChangeCounter(expected);
    std::fill(expected.begin() + 32, expected.begin() + 44, 0);
    EXPECT_EQ(expected, log.FileBytes());
    EXPECT_EQ(0, store.GetPendingCount());
}

TEST_F(LogStoreAcknowledgeUpload, OnlyTheExactCookieFreesAnything) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 8, 3, 8));
    const Bytes before = log.FileBytes();
    const char* texts[] = {"1,2", "1,2,3,", " 1,2,3", "", nullptr};
    for (const char* text : texts) {
        Chunk chunk = TakeChunk(store, 4096);
        ASSERT_EQ("1,2,3", chunk.cookieText);
        store.AcknowledgeUpload(text);
        EXPECT_STREQ("", store.Cookie()) << (text ? text : "null");
        EXPECT_EQ(before, log.FileBytes()) << (text ? text : "null");
    }
    // Unacknowledged bundles go out again under the same numbers.
    EXPECT_EQ("1,2,3", TakeChunk(store, 4096).cookieText);
}

TEST_F(LogStoreAcknowledgeUpload, TheSecondAcknowledgementOfACookieFreesNothing) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 8, 3, 8));
    Chunk chunk = TakeChunk(store, 124);
    ASSERT_EQ("1,2", chunk.cookieText);
    store.AcknowledgeUpload(chunk.cookieText.c_str());
    const Bytes after = log.FileBytes();
    ASSERT_EQ(4u, log.Add(Payload(4, 8)));
    const Bytes withFourth = log.FileBytes();
    store.AcknowledgeUpload(chunk.cookieText.c_str());
    EXPECT_EQ(withFourth, log.FileBytes());
    EXPECT_NE(after, withFourth);
    EXPECT_EQ(2, store.GetPendingCount());
}

// The numbers of a cookie belong to the log its chunk was read from. A log
// made anew between the chunk and its acknowledgement numbers its own
// bundles from 1 again, and none of them was sent: nothing of it is freed.
// The same log, grown meanwhile, is freed as usual.
TEST(LogStoreReplacedLog, AnAcknowledgementFreesOnlyInTheLogTheChunkCameFrom) {
    enum class Old { Kept, Deleted, MovedAside };
    struct Case {
        const char* name;
        Old old;
        uint32_t addedMeanwhile;
        std::vector<uint32_t> pendingAfter;
    };
    const Case cases[] = {
#ifndef _WIN32
        // Deleted, the old file often leaves its inode number to the new
        // one. (Wine hands the number on as the file index, without a
        // creation time to tell the two apart; NTFS changes the index.)
        {"deleted, made anew with as many bundles", Old::Deleted, 3, {1, 2, 3}},
        {"deleted, made anew with more bundles", Old::Deleted, 5, {1, 2, 3, 4, 5}},
#endif
        {"deleted, made anew with fewer bundles", Old::Deleted, 2, {1, 2}},
        {"moved aside, made anew with as many bundles", Old::MovedAside, 3, {1, 2, 3}},
        {"moved aside, made anew with more bundles", Old::MovedAside, 5, {1, 2, 3, 4, 5}},
        {"the same log, grown", Old::Kept, 2, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreOnLog each;
        ASSERT_NO_FATAL_FAILURE(each.Fill(128, 8, 3, 8));
        LogFixture& log = each.log;
        CLogIO& store = each.store;
        Chunk chunk = TakeChunk(store, 4096);
        ASSERT_EQ("1,2,3", chunk.cookieText);

        if (c.old == Old::Deleted) {
            ASSERT_EQ(0, std::remove(log.CPath()));
        }
        if (c.old == Old::MovedAside) {
            ASSERT_EQ(0, std::rename(log.CPath(), (log.Path() + ".old").c_str()));
        }
        if (c.old != Old::Kept) log.Create(128, 8);
        for (uint32_t i = 0; i < c.addedMeanwhile; ++i) ASSERT_NE(0u, log.Add(Payload(100 + i, 8)));
        store.AcknowledgeUpload(chunk.cookie);

        std::vector<uint32_t> pending;
        for (uint32_t number : log.Snapshot().index)
            if (number != 0) pending.push_back(number);
        std::sort(pending.begin(), pending.end());
        EXPECT_EQ(c.pendingAfter, pending);
    }
}

// A log deleted and written again with the same header bytes and length, but
// other entries, often gets the old one's inode number: the store still goes
// by the new file's entries, not by what it kept of the old one. (Not under
// Wine, which hands the number on without anything to tell the files apart.)
#ifndef _WIN32
TEST(LogStoreReplacedLog, ALogMadeAnewWithTheSameHeaderAndLengthIsReadAfresh) {
    StoreOnLog each;
    ASSERT_NO_FATAL_FAILURE(each.Fill(128, 8, 3, 8));
    ASSERT_EQ(3, each.store.GetPendingCount());
    Bytes bytes = each.log.FileBytes();
    Tracking::EncodeFixed32(bytes.data() + 32 + 4 * 1, 0);  // bundle 2 is gone from the new log
    ASSERT_EQ(0, std::remove(each.log.CPath()));
    each.log.SetFileBytes(bytes);

    EXPECT_EQ(2, each.store.GetPendingCount());
    EXPECT_EQ("1,3", TakeChunk(each.store, 4096).cookieText);
}
#endif

TEST_F(LogStoreAcknowledgeUpload, TheStoresOwnWritesForceNoRereading) {
    ASSERT_NO_FATAL_FAILURE(Fill(128, 8, 3, 8));
    Chunk chunk = TakeChunk(store, 4096);
    store.AcknowledgeUpload(chunk.cookie);
    // The bytes are the point: an entry put back in place, header untouched.
    log.Poke32(32, 1);
    EXPECT_EQ(0, store.GetPendingCount());
}

// The file after an acknowledgement: the entries at the given positions
// zeroed and the change counter one higher, every other byte as before.
Bytes Acknowledged(Bytes bytes, const std::vector<uint32_t>& positions) {
    for (uint32_t position : positions) Tracking::EncodeFixed32(bytes.data() + 32 + 4 * position, 0);
    RaiseChangeCounter(bytes);
    return bytes;
}

TEST_F(LogStoreAcknowledgeUpload, RunsAndScatteredEntriesLeaveTheSameBytes) {
    ASSERT_NO_FATAL_FAILURE(Fill(64, 16, 16, 8));
    Chunk first = TakeChunk(store, 3 * 60);
    ASSERT_EQ("1,2,3", first.cookieText);
    Bytes before = log.FileBytes();
    store.AcknowledgeUpload(first.cookie);
    EXPECT_EQ(Acknowledged(before, {0, 1, 2}), log.FileBytes());

    for (uint32_t i = 17; i <= 19; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    Chunk second = TakeChunk(store, 10 * 60);
    ASSERT_EQ("4,5,6,7,8,9,10,11,12,13", second.cookieText);
    before = log.FileBytes();
    store.AcknowledgeUpload(second.cookie);
    EXPECT_EQ(Acknowledged(before, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), log.FileBytes());

    // Slots 13 to 15, then 0 to 2: two runs, out of index order.
    Chunk third = TakeChunk(store, 4096);
    ASSERT_EQ("14,15,16,17,18,19", third.cookieText);
    before = log.FileBytes();
    store.AcknowledgeUpload(third.cookie);
    EXPECT_EQ(Acknowledged(before, {13, 14, 15, 0, 1, 2}), log.FileBytes());
}

TEST_F(LogStoreGetPendingCount, CutsTheFileBehindTheLastUsedSlot) {
    ASSERT_NO_FATAL_FAILURE(Fill(64, 16, 10, 8));
    // Free slots 0..4, refill them with younger bundles, then free 5..9.
    Chunk oldest = TakeChunk(store, 5 * 60);
    ASSERT_EQ("1,2,3,4,5", oldest.cookieText);
    store.AcknowledgeUpload(oldest.cookie);
    for (uint32_t i = 11; i <= 15; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    Chunk middle = TakeChunk(store, 5 * 60);
    ASSERT_EQ("6,7,8,9,10", middle.cookieText);
    store.AcknowledgeUpload(middle.cookie);

    const uint64_t dataOffset = 32 + 4 * 16;
    ASSERT_EQ(dataOffset + 9 * 64 + 48, log.FileBytes().size());
    EXPECT_EQ(5, store.GetPendingCount());
    EXPECT_EQ(dataOffset + 5 * 64, log.FileBytes().size());
    EXPECT_EQ(16u, log.Snapshot().index.size());  // the index stays whole
    // The new length is the store's own change and forces no re-read: an
    // entry put back behind its back, header untouched, goes unseen.
    log.Poke32(32 + 4 * 5, 6);
    EXPECT_EQ(5, store.GetPendingCount());
    log.Poke32(32 + 4 * 5, 0);
    // The kept bundles are intact.
    Chunk rest = TakeChunk(store, 4096);
    EXPECT_EQ("11,12,13,14,15", rest.cookieText);
    ASSERT_EQ(5u, rest.frames.size());
    EXPECT_EQ(Payload(15, 8), rest.frames[4].payload);
}

TEST_F(LogStoreGetPendingCount, AllAcknowledgedKeepsHeaderIndexAndSlotZero) {
    ASSERT_NO_FATAL_FAILURE(Fill(64, 16, 3, 8));
    Chunk chunk = TakeChunk(store, 4096);
    store.AcknowledgeUpload(chunk.cookie);
    EXPECT_EQ(0, store.GetPendingCount());
    EXPECT_EQ(32u + 64u + 64u, log.FileBytes().size());
    // The application writes again: the file grows, and the bundle counts.
    ASSERT_EQ(4u, log.Add(Payload(4, 8)));
    EXPECT_EQ(1, store.GetPendingCount());
}

TEST_F(LogStoreGetPendingCount, AFileShorterThanItsUsedPartStaysAsItIs) {
    ASSERT_NO_FATAL_FAILURE(Fill(64, 16, 1, 8));  // ends 16 bytes before slot 0 ends
    const Bytes before = log.FileBytes();
    EXPECT_EQ(1, store.GetPendingCount());
    EXPECT_EQ(before, log.FileBytes());
}

TEST_F(LogStoreGetPendingCount, NeedsTheSettingsDocument) {
    log.Create(64, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    std::filesystem::remove(log.Dir() / "components/ek/set.xml");
    log.Attach(store);
    EXPECT_EQ(0, store.GetPendingCount());
}

TEST(LogStorePendingCountAndSlotSize, ComeFromOneReadOfTheLog) {
    // The slot size comes with a count that is not 0, from the header that
    // count was read from; with nothing pending, or nothing to read, it is 0.
    struct Case {
        const char* name;
        uint16_t slotSize;
        uint32_t bundles;
        bool keyPending;
        bool settingsDocument;
        int32_t pending;
        uint16_t expectedSlotSize;
    };
    const Case cases[] = {
        {"bundles pending", 100, 3, false, true, 3, 100},
        {"only the key block pending", 256, 0, true, true, 1, 256},
        {"nothing pending", 64, 0, false, true, 0, 0},
        {"no settings document", 64, 2, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        LogFixture log;
        log.Create(c.slotSize, 8);
        for (uint32_t i = 1; i <= c.bundles; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8))) << c.name;
        CLogIO store;
        if (c.keyPending)
            log.Attach(store);
        else
            log.ClearKeyPending(store);
        if (!c.settingsDocument) std::filesystem::remove(log.Dir() / "components/ek/set.xml");
        uint16_t slotSize = 12345;
        EXPECT_EQ(c.pending, store.GetPendingCount(&slotSize)) << c.name;
        EXPECT_EQ(c.expectedSlotSize, slotSize) << c.name;
    }
    CLogIO pathless;
    uint16_t slotSize = 12345;
    EXPECT_EQ(0, pathless.GetPendingCount(&slotSize));
    EXPECT_EQ(0u, slotSize);
}

// Damage done to the log built by the writer: bundles 11, 12 and 13 of 20
// bytes in slots 0 to 2 of 128 bytes.
struct DamageCase {
    const char* name;
    std::function<void(LogFixture&)> damage;
    const char* cookie;  // of the first chunk
    // Counted before anything is acknowledged: the count checks the oldest
    // pending entry, so a damaged one there is freed at once.
    int32_t pending;
};

TEST(LogStoreDamagedSlots, GetBundlesPassesOverAndFreesEntriesItsSlotsDoNotHoldWhole) {
    const uint64_t slot0 = 32 + 4 * 8;
    const DamageCase cases[] = {
        {"length beyond the slot", [&](LogFixture& l) { l.Poke32(slot0 + 4, 121); }, "12,13", 2},
        {"length that wraps 32 bits", [&](LogFixture& l) { l.Poke32(slot0 + 4, 0xFFFFFFF8u); }, "12,13", 2},
        {"largest length", [&](LogFixture& l) { l.Poke32(slot0 + 4, 0xFFFFFFFFu); }, "12,13", 2},
        {"another number in the slot", [&](LogFixture& l) { l.Poke32(slot0 + 128, 77); }, "11,13", 3},
        {"length beyond the end of the file", [&](LogFixture& l) { l.Poke32(slot0 + 2 * 128 + 4, 80); }, "11,12",
         3},
        {"slot shorter than its prefix",
         [&](LogFixture& l) {
             Bytes b = l.FileBytes();
             b.resize(slot0 + 2 * 128 + 5);
             l.SetFileBytes(b);
         },
         "11,12", 3},
        {"oldest entry past the end of the file", [&](LogFixture& l) { l.Poke32(32 + 4 * 7, 5); }, "11,12,13", 3},
        {"youngest entry past the end of the file",
         [&](LogFixture& l) {
             l.Poke32(32 + 4 * 7, 14);
             l.Poke32(Tracking::kOffsetLastBundleNumber, 14);
         },
         "11,12,13", 4},
    };
    for (const DamageCase& c : cases) {
        LogFixture log;
        log.Create(128, 8);
        log.Poke32(Tracking::kOffsetLastBundleNumber, 10);
        for (uint32_t i = 11; i <= 13; ++i) ASSERT_EQ(i, log.Add(Payload(i, 20)));
        CLogIO store;
        log.ClearKeyPending(store);
        c.damage(log);
        TestSupport::DebugCapture debug;
        EXPECT_EQ(c.pending, store.GetPendingCount()) << c.name;
        Chunk chunk = TakeChunk(store, 4096);
        EXPECT_EQ(c.cookie, chunk.cookieText) << c.name;
        EXPECT_EQ(c.cookie, JoinNumbers(chunk.frames)) << c.name;
        for (const Frame& frame : chunk.frames) EXPECT_EQ(20u, frame.payload.size()) << c.name;
        // The damaged entry's bundle was never there whole: its entry is
        // freed in the file, with a line that names it, and nothing is left.
        EXPECT_NE(debug.Text().find("its index entry is freed"), std::string::npos) << c.name << debug.Text();
        store.AcknowledgeUpload(chunk.cookie);
        EXPECT_EQ(0, store.GetPendingCount()) << c.name;
        for (uint32_t entry : log.Snapshot().index) EXPECT_EQ(0u, entry) << c.name;
        Chunk next = TakeChunk(store, 4096);
        EXPECT_EQ(nullptr, next.cookie) << c.name;
        EXPECT_EQ(0u, next.length) << c.name;
    }
}

TEST_F(LogStoreGetBundles, EndsTheChunkWhereTheCookieIsFull) {
    log.Create(48, 400);  // 40 + 8: slots of bundles of 8 bytes
    Tracking::CLogWriter writer(log.CPath(), Tracking::GuidMode::Vek1);
    const Bytes payload = Payload(1, 8);
    for (uint32_t i = 1; i <= 400; ++i) ASSERT_EQ(i, writer.AddBundle(payload.data(), 8));
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 65536);
    // "1,...,9," is 18 characters, "10,...,99," 270, then 4 each: 283 is the
    // last number that fits 1023 characters.
    EXPECT_EQ(283u, chunk.frames.size());
    EXPECT_EQ(283u * 60u, chunk.length);
    EXPECT_EQ(1023u, chunk.cookieText.size());
    EXPECT_EQ(JoinNumbers(chunk.frames), chunk.cookieText);
    store.AcknowledgeUpload(chunk.cookie);
    EXPECT_EQ(400 - 283, store.GetPendingCount());
    Chunk next = TakeChunk(store, 65536);
    ASSERT_FALSE(next.frames.empty());
    EXPECT_EQ(284u, next.frames.front().number);
    EXPECT_EQ(400u, next.frames.back().number);
}

}  // namespace
