// The writer library: the layout of a new log and the placing of bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::LogGeometry;
using Tracking::LogHeader;
using Tracking::CLogIO;

TEST(LogStoreLogHeaderFormat, EncodeAndDecodeKeepEveryField) {
    LogHeader header;
    std::memcpy(header.magic, "VEK1", 4);
    header.formatVersion = 0x0100;
    header.slotSize = 0xBEEF;
    header.dataOffset = 0x1234;
    header.indexOffset = 0x0020;
    header.changeCounter = 0xA1B2C3D4;
    header.lastBundleNumber = 0x0BADF00D;
    header.userId = 0x0123456789ABCDEFull;
    header.statusFlags = 0x0000000F;
    unsigned char bytes[Tracking::kLogHeaderSize];
    Tracking::EncodeLogHeader(header, bytes);
    // Little-endian at the documented offsets.
    EXPECT_EQ(0, std::memcmp(bytes, "VEK1", 4));
    EXPECT_EQ(0xEF, bytes[6]);
    EXPECT_EQ(0xBE, bytes[7]);
    EXPECT_EQ(0xD4, bytes[12]);
    EXPECT_EQ(0xEF, bytes[20]);
    EXPECT_EQ(0x01, bytes[27]);
    EXPECT_EQ(0x0F, bytes[28]);
    LogHeader back;
    Tracking::DecodeLogHeader(bytes, back);
    EXPECT_EQ(0, std::memcmp(back.magic, "VEK1", 4));
    EXPECT_EQ(header.slotSize, back.slotSize);
    EXPECT_EQ(header.dataOffset, back.dataOffset);
    EXPECT_EQ(header.indexOffset, back.indexOffset);
    EXPECT_EQ(header.changeCounter, back.changeCounter);
    EXPECT_EQ(header.lastBundleNumber, back.lastBundleNumber);
    EXPECT_EQ(header.userId, back.userId);
    EXPECT_EQ(header.statusFlags, back.statusFlags);
}

struct UsableCase {
    const char* name;
    uint16_t indexOffset;
    uint16_t dataOffset;
    uint16_t slotSize;
    bool usable;
};

TEST(LogStoreLogHeaderFormat, OnlyHeadersWithAPlaceForIndexAndSlotsAreUsable) {
    const UsableCase cases[] = {
        {"defaults", 32, 4128, 1024, true},
        {"empty index", 32, 32, 1024, true},
        {"largest data offset", 32, 65535, 1, true},
        {"index inside the header", 31, 4128, 1024, false},
        {"index at 0", 0, 4128, 1024, false},
        {"data before index", 64, 60, 1024, false},
        {"slot size 0", 32, 4128, 0, false},
    };
    for (const UsableCase& c : cases) {
        LogHeader header;
        header.indexOffset = c.indexOffset;
        header.dataOffset = c.dataOffset;
        header.slotSize = c.slotSize;
        EXPECT_EQ(c.usable, Tracking::IsUsableLogHeader(header)) << c.name;
    }
}

TEST(LogStoreCreateLogFile, DefaultGeometryGivesTheDocumentedLayout) {
    LogFixture log;
    ASSERT_TRUE(Tracking::CreateLogFile(log.CPath(), Tracking::GuidMode::Vek1, LogGeometry{}));
    const Bytes bytes = log.FileBytes();
    ASSERT_EQ(4128u, bytes.size());  // header and index of zeros, no slot
    LogHeader header;
    Tracking::DecodeLogHeader(bytes.data(), header);
    EXPECT_EQ(0, std::memcmp(header.magic, "VEK1", 4));
    EXPECT_EQ(0x0100, header.formatVersion);
    EXPECT_EQ(1024, header.slotSize);
    EXPECT_EQ(4128, header.dataOffset);
    EXPECT_EQ(32, header.indexOffset);
    EXPECT_EQ(1u, header.changeCounter);
    EXPECT_EQ(0u, header.lastBundleNumber);
    EXPECT_EQ(Tracking::kUnknownUserId, header.userId);
    EXPECT_EQ(Tracking::StatusKeyPending, header.statusFlags);
    EXPECT_EQ(1024u, Tracking::IndexEntryCount(header));
    for (std::size_t i = 32; i < bytes.size(); ++i) ASSERT_EQ(0, bytes[i]) << i;
}

TEST(LogStoreCreateLogFile, GuidModeZeroWritesVek0) {
    LogFixture log("events.log");
    log.Create(64, 4, Tracking::GuidMode::Vek0);
    EXPECT_EQ(0, std::memcmp(log.FileBytes().data(), "VEK0", 4));
}

struct GeometryCase {
    const char* name;
    uint16_t slotSize;
    uint32_t logSizeMax;
    bool accepted;
    uint16_t dataOffset;
};

TEST(LogStoreCreateLogFile, RefusesGeometriesTheFormatCannotHold) {
    const GeometryCase cases[] = {
        {"slot size 0", 0, 1048576, false, 0},
        {"no whole slot", 1024, 1023, false, 0},
        {"16376 slots", 1, 16376, false, 0},
        {"16375 slots", 1, 16375, true, 65532},
        {"16375 slots and a remainder", 64, 64 * 16375 + 63, true, 65532},
        {"one slot", 65535, 65535, true, 36},
    };
    for (const GeometryCase& c : cases) {
        LogFixture log;
        LogGeometry geometry;
        geometry.slotSize = c.slotSize;
        geometry.logSizeMax = c.logSizeMax;
        EXPECT_EQ(c.accepted, Tracking::CreateLogFile(log.CPath(), Tracking::GuidMode::Vek1, geometry)) << c.name;
        Tracking::LogSnapshot snapshot;
        EXPECT_EQ(c.accepted, Tracking::ReadLogSnapshot(log.CPath(), snapshot)) << c.name;
        if (c.accepted) {
            EXPECT_EQ(c.dataOffset, snapshot.header.dataOffset) << c.name;
        }
    }
}

TEST(LogStoreCreateLogFileFromSettings, WithoutAReadableDocumentThePresetsStand) {
    LogFixture log;  // its set.xml cannot be decrypted
    ASSERT_TRUE(Tracking::CreateLogFileFromSettings(log.CPath(), Tracking::GuidMode::Vek1));
    const Tracking::LogSnapshot snapshot = log.Snapshot();
    EXPECT_EQ(Tracking::kUnknownUserId, snapshot.header.userId);
    EXPECT_EQ(1024, snapshot.header.slotSize);
    EXPECT_EQ(1024u, snapshot.index.size());
}

TEST(LogStoreWriter, PlacesBundlesInTheFirstFreeSlotsWithRisingNumbers) {
    LogFixture log;
    log.Create(128, 8);
    char recordId[33] = "0123456789abcdef0123456789ABCDEF";
    Tracking::CLogWriter writer(log.CPath(), Tracking::GuidMode::Vek1);
    const Bytes first = Payload(1, 10);
    const Bytes second = Payload(2, 88);  // 40 + 88 fills the slot exactly
    EXPECT_EQ(1u, writer.AddBundle(first.data(), 10));
    EXPECT_EQ(2u, writer.AddBundle(second.data(), 88, recordId));

    const Tracking::LogSnapshot snapshot = log.Snapshot();
    EXPECT_EQ(3u, snapshot.header.changeCounter);
    EXPECT_EQ(2u, snapshot.header.lastBundleNumber);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 0, 0, 0, 0, 0, 0}), snapshot.index);
    // The file ends with the last bundle's own bytes.
    EXPECT_EQ(snapshot.header.dataOffset + 128u + 40u + 88u, snapshot.fileSize);

    const Bytes bytes = log.FileBytes();
    const unsigned char* slot0 = bytes.data() + snapshot.header.dataOffset;
    EXPECT_EQ(1u, Tracking::DecodeFixed32(slot0));
    EXPECT_EQ(10u, Tracking::DecodeFixed32(slot0 + 4));
    EXPECT_EQ(std::string(Tracking::kDefaultRecordId), std::string(reinterpret_cast<const char*>(slot0 + 8), 32));
    EXPECT_EQ(first, Bytes(slot0 + 40, slot0 + 50));
    Tracking::StoredBundle stored;
    ASSERT_TRUE(Tracking::ReadStoredBundle(log.CPath(), Tracking::GuidMode::Vek1, 1, stored));
    EXPECT_EQ(2u, stored.number);
    EXPECT_EQ(std::string(recordId), std::string(stored.recordId, 32));
    EXPECT_EQ(second, stored.payload);
}

TEST(LogStoreWriter, GuidModeZeroWritesNoRecordIdentifier) {
    LogFixture log("events.log");
    log.Create(64, 4, Tracking::GuidMode::Vek0);
    const Bytes payload = Payload(7, 56);  // 8 + 56 fills the slot
    EXPECT_EQ(1u, log.Add(payload, Tracking::GuidMode::Vek0));
    const Bytes bytes = log.FileBytes();
    const std::size_t slot0 = 32 + 4 * 4;
    ASSERT_EQ(slot0 + 64, bytes.size());
    EXPECT_EQ(payload, Bytes(bytes.begin() + slot0 + 8, bytes.end()));
}

TEST(LogStoreWriter, RefusesABundleLargerThanItsSlotAndWritesNothing) {
    LogFixture log;
    log.Create(64, 4);
    const Bytes before = log.FileBytes();
    EXPECT_EQ(0u, log.Add(Payload(1, 25)));  // 40 + 25 > 64
    EXPECT_EQ(before, log.FileBytes());
    EXPECT_EQ(1u, log.Add(Payload(1, 24)));
}

TEST(LogStoreWriter, AFullLogOverwritesItsOldestBundle) {
    LogFixture log;
    log.Create(64, 4);
    for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    EXPECT_EQ(5u, log.Add(Payload(5, 8)));
    EXPECT_EQ(6u, log.Add(Payload(6, 8)));
    EXPECT_EQ((std::vector<uint32_t>{5, 6, 3, 4}), log.Snapshot().index);
    Tracking::StoredBundle stored;
    ASSERT_TRUE(Tracking::ReadStoredBundle(log.CPath(), Tracking::GuidMode::Vek1, 0, stored));
    EXPECT_EQ(5u, stored.number);
    EXPECT_EQ(Payload(5, 8), stored.payload);
}

TEST(LogStoreWriter, AmongEqualOldestTheFirstInIndexOrderGoes) {
    LogFixture log;
    log.Create(64, 4);
    for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    // The bytes are the point: an index no writer would leave, full, with the
    // lowest number twice.
    const uint32_t entries[] = {7, 3, 3, 9};
    for (int i = 0; i < 4; ++i) log.Poke32(32 + 4 * i, entries[i]);
    log.Poke32(Tracking::kOffsetLastBundleNumber, 9);
    EXPECT_EQ(10u, log.Add(Payload(10, 8)));
    EXPECT_EQ((std::vector<uint32_t>{7, 10, 3, 9}), log.Snapshot().index);
}

TEST(LogStoreWriter, CreatesAMissingLogFromTheSettingsPresets) {
    LogFixture log;
    EXPECT_EQ(1u, log.Add(Payload(1, 100)));
    const Tracking::LogSnapshot snapshot = log.Snapshot();
    EXPECT_EQ(1024, snapshot.header.slotSize);
    EXPECT_EQ(1024u, snapshot.index.size());
    EXPECT_EQ(1u, snapshot.index[0]);
    EXPECT_EQ(2u, snapshot.header.changeCounter);
}

TEST(LogStoreWriter, AnUnreadableLogGetsNoBundle) {
    LogFixture log;
    log.SetFileBytes(Bytes(20, 0));
    EXPECT_EQ(0u, log.Add(Payload(1, 8)));
    EXPECT_EQ(20u, log.FileBytes().size());
}

TEST(LogStoreWriter, ALongLivedWriterSeesWhatOthersChangedBetweenItsBundles) {
    LogFixture log;
    log.Create(64, 6);
    Tracking::CLogWriter writer(log.CPath(), Tracking::GuidMode::Vek1);
    const Bytes payload = Payload(1, 8);
    ASSERT_EQ(1u, writer.AddBundle(payload.data(), 8));
    ASSERT_EQ(2u, writer.AddBundle(payload.data(), 8));
    // Another writer, then the store freeing what it delivered.
    ASSERT_EQ(3u, log.Add(payload));
    Tracking::CLogIO store;
    log.ClearKeyPending(store);
    Chunk chunk = TakeChunk(store, 2 * 60);
    ASSERT_EQ("1,2", chunk.cookieText);
    store.AcknowledgeUpload(chunk.cookie);
    // The freed slots are the first free ones again, and the numbers go on
    // from the other writer's.
    EXPECT_EQ(4u, writer.AddBundle(payload.data(), 8));
    EXPECT_EQ(5u, writer.AddBundle(payload.data(), 8));
    EXPECT_EQ(6u, writer.AddBundle(payload.data(), 8));
    EXPECT_EQ((std::vector<uint32_t>{4, 5, 3, 6, 0, 0}), log.Snapshot().index);
}

// The slot the placing rule gives the next bundle of index: the first free
// one, or in a full log the oldest bundle's (the first in index order among
// equal numbers).
uint32_t ReferenceSlot(const std::vector<uint32_t>& index) {
    const auto free = std::find(index.begin(), index.end(), 0u);
    if (free != index.end()) return static_cast<uint32_t>(free - index.begin());
    return static_cast<uint32_t>(std::min_element(index.begin(), index.end()) - index.begin());
}

TEST(LogStoreWriter, ALastingWriterPlacesEachBundleByTheRuleWhileStoresAcknowledge) {
    // The writer keeps what it knows of the free slots between its adds and
    // learns from the entries that changed what stores and other writers
    // did: each bundle must still go where a writer that read everything
    // afresh would put it, in a log that fills, wraps and drains.
    LogFixture log;
    log.Create(64, 12);
    Tracking::CLogWriter writer(log.CPath(), Tracking::GuidMode::Vek1);
    CLogIO store;
    log.ClearKeyPending(store);
    std::mt19937 random(4242);
    const Bytes payload = Payload(7, 8);
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const uint32_t what = random() % 10;
        if (what < 6) {
            const std::vector<uint32_t> before = log.Snapshot().index;
            const uint32_t slot = ReferenceSlot(before);
            const uint32_t number = writer.AddBundle(payload.data(), 8);
            ASSERT_NE(0u, number);
            std::vector<uint32_t> expected = before;
            expected[slot] = number;
            ASSERT_EQ(expected, log.Snapshot().index);
        } else if (what < 7) {
            ASSERT_NE(0u, log.Add(payload));
        } else {
            // A chunk of one to three bundles, mostly acknowledged: the log
            // fills up over time, and the writer overwrites its oldest.
            Chunk chunk = TakeChunk(store, (1 + random() % 3) * 60);
            if (random() % 4 != 0) store.AcknowledgeUpload(chunk.cookie);
        }
    }
}

TEST(LogStoreWriter, ReadsTheIndexAgainWhenTheFileWasReplacedUnderTheSameHeader) {
    LogFixture log;
    log.Create(64, 4);
    Tracking::CLogWriter writer(log.CPath(), Tracking::GuidMode::Vek1);
    const Bytes payload = Payload(1, 8);
    ASSERT_EQ(1u, writer.AddBundle(payload.data(), 8));
    // Another file with the same header bytes and length, moved over the log:
    // its bundle sits in slot 1, slot 0 is free.
    const std::string otherPath = log.WriteLookalike();
    std::filesystem::rename(otherPath, log.Path());
    EXPECT_EQ(2u, writer.AddBundle(payload.data(), 8));
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 0, 0}), log.Snapshot().index);
}

}  // namespace
