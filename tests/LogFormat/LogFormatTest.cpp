// The log's fields as bytes: the slot prefix and the upload frame, each field
// little-endian at its documented offset, in both modes, and decoded back
// unchanged; the header words that are written on their own; the one rule for
// a GUID mode byte from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "Util/ByteOrder.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kRecordId[] = "abcdefghijklmnopqrstuvwxyz012345";

using Tracking::GuidMode;

struct FrameCase {
    GuidMode guidMode;
    std::size_t size;
    const char* magic;
    std::size_t numberAt;
    std::size_t lengthAt;
    bool hasRecordId;
};

TEST(LogStoreLogFormat, FramePrefixFieldsSitAtTheirOffsetsInBothModes) {
    const FrameCase cases[] = {
        {GuidMode::Vek0, 20, "VEK0", 12, 16, false},
        {GuidMode::Vek1, 52, "VEK1", 44, 48, true},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.magic);
        ASSERT_EQ(c.size, Tracking::FramePrefixSize(c.guidMode));
        EXPECT_EQ(c.numberAt, Tracking::FrameNumberOffset(c.guidMode));
        EXPECT_EQ(c.lengthAt, Tracking::FramePayloadLengthOffset(c.guidMode));
        Tracking::FramePrefix prefix;
        prefix.userId = 0x0123456789ABCDEFull;
        std::memcpy(prefix.recordId, kRecordId, Tracking::kRecordIdSize);
        prefix.number = 0xA1B2C3D4;
        prefix.payloadLength = 0x00010203;
        // Room for the larger prefix, which the decoding in the other mode reads.
        Bytes bytes(Tracking::kFramePrefixSizeVek1 + 4, 0xEE);
        Tracking::EncodeFramePrefix(c.guidMode, prefix, bytes.data());
        EXPECT_EQ(std::string(c.magic), std::string(bytes.begin(), bytes.begin() + 4));
        EXPECT_EQ(prefix.userId, Tracking::DecodeFixed64(bytes.data() + 4));
        EXPECT_EQ(0xD4, bytes[c.numberAt]);
        EXPECT_EQ(prefix.number, Tracking::DecodeFixed32(bytes.data() + c.numberAt));
        EXPECT_EQ(prefix.payloadLength, Tracking::DecodeFixed32(bytes.data() + c.lengthAt));
        if (c.hasRecordId) {
            EXPECT_EQ(0, std::memcmp(bytes.data() + 12, kRecordId, 32));
        }
        EXPECT_EQ(Bytes(bytes.size() - c.size, 0xEE), Bytes(bytes.begin() + c.size, bytes.end()));  // nothing past it

        Tracking::FramePrefix back;
        EXPECT_TRUE(Tracking::DecodeFramePrefix(c.guidMode, bytes.data(), back));
        EXPECT_EQ(prefix.userId, back.userId);
        EXPECT_EQ(prefix.number, back.number);
        EXPECT_EQ(prefix.payloadLength, back.payloadLength);
        if (c.hasRecordId) {
            EXPECT_EQ(0, std::memcmp(back.recordId, kRecordId, 32));
        }
        // The other mode's magic is refused.
        EXPECT_FALSE(Tracking::DecodeFramePrefix(c.guidMode == GuidMode::Vek1 ? GuidMode::Vek0 : GuidMode::Vek1,
                                                 bytes.data(), back));
    }
}

TEST(LogStoreLogFormat, SlotPrefixFieldsSitAtTheirOffsetsInBothModes) {
    for (GuidMode guidMode : {GuidMode::Vek0, GuidMode::Vek1}) {
        const bool vek1 = guidMode == GuidMode::Vek1;
        SCOPED_TRACE(vek1 ? "VEK1" : "VEK0");
        const std::size_t size = Tracking::SlotPrefixSize(guidMode);
        ASSERT_EQ(vek1 ? 40u : 8u, size);
        Tracking::SlotPrefix prefix;
        prefix.number = 77;
        prefix.payloadLength = 0x01020304;
        std::memcpy(prefix.recordId, kRecordId, Tracking::kRecordIdSize);
        Bytes bytes(size + 4, 0xEE);
        Tracking::EncodeSlotPrefix(guidMode, prefix, bytes.data());
        EXPECT_EQ(77u, Tracking::DecodeFixed32(bytes.data()));
        EXPECT_EQ(0x04, bytes[4]);
        EXPECT_EQ(0x01020304u, Tracking::DecodeFixed32(bytes.data() + 4));
        if (vek1) {
            EXPECT_EQ(0, std::memcmp(bytes.data() + 8, kRecordId, 32));
        }
        EXPECT_EQ(Bytes(4, 0xEE), Bytes(bytes.end() - 4, bytes.end()));

        Tracking::SlotPrefix back;
        Tracking::DecodeSlotPrefix(guidMode, bytes.data(), back);
        EXPECT_EQ(prefix.number, back.number);
        EXPECT_EQ(prefix.payloadLength, back.payloadLength);
        if (vek1) {
            EXPECT_EQ(0, std::memcmp(back.recordId, kRecordId, 32));
        }
    }
}

TEST(LogStoreLogFormat, AModeByteCountsAsVek1OnlyWhenItIsOne) {
    const struct {
        unsigned char byte;
        GuidMode mode;
    } cases[] = {{0, GuidMode::Vek0}, {1, GuidMode::Vek1}, {2, GuidMode::Vek0}, {255, GuidMode::Vek0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(c.mode, Tracking::GuidModeFromByte(c.byte));
        EXPECT_EQ(c.mode == GuidMode::Vek1 ? 1 : 0, Tracking::GuidModeByte(Tracking::GuidModeFromByte(c.byte)));
    }
}

TEST(LogStoreLogFormat, OnlyAVek1MagicMakesAVek1Log) {
    const struct {
        const char* magic;
        GuidMode mode;
    } cases[] = {
        {"VEK1", GuidMode::Vek1}, {"VEK0", GuidMode::Vek0}, {"VEK2", GuidMode::Vek0}, {"vek1", GuidMode::Vek0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magic);
        Tracking::LogHeader header;
        std::memcpy(header.magic, c.magic, Tracking::kMagicSize);
        EXPECT_EQ(c.mode, Tracking::GuidModeOfLog(header));
        EXPECT_EQ(c.mode == GuidMode::Vek1, Tracking::IsVek1Log(header));
    }
}

// A header whose every byte differs from the others, so that a word written
// at the wrong place, or too wide, shows in a neighbour.
Bytes DistinctHeaderBytes() {
    Bytes bytes(Tracking::kLogHeaderSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x40 + i);
    return bytes;
}

TEST(LogStoreLogFormat, AHeaderWordWrittenAloneLeavesTheOtherBytesAsTheyWere) {
    const struct {
        Tracking::LogHeaderWord word;
        const char* name;
        std::size_t at;
        uint32_t Tracking::LogHeader::*field;
    } cases[] = {
        {Tracking::LogHeaderWord::ChangeCounter, "change counter", 12, &Tracking::LogHeader::changeCounter},
        {Tracking::LogHeaderWord::LastBundleNumber, "last bundle number", 16, &Tracking::LogHeader::lastBundleNumber},
        {Tracking::LogHeaderWord::StatusFlags, "status flags", 28, &Tracking::LogHeader::statusFlags},
    };
    const Bytes before = DistinctHeaderBytes();
    Tracking::LogHeader decodedBefore;
    Tracking::DecodeLogHeader(before.data(), decodedBefore);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole header's field, as its decoder reads it.
        EXPECT_EQ(decodedBefore.*c.field, Tracking::DecodeHeaderWord(c.word, before.data()));

        Bytes bytes = before;
        Tracking::EncodeHeaderWord(c.word, 0xA1B2C3D4, bytes.data());
        const Bytes expectedWord = {0xD4, 0xC3, 0xB2, 0xA1};
        Bytes expected = before;
        std::copy(expectedWord.begin(), expectedWord.end(), expected.begin() + c.at);
        EXPECT_EQ(expected, bytes);
        EXPECT_EQ(0xA1B2C3D4u, Tracking::DecodeHeaderWord(c.word, bytes.data()));
        Tracking::LogHeader decoded;
        Tracking::DecodeLogHeader(bytes.data(), decoded);
        EXPECT_EQ(0xA1B2C3D4u, decoded.*c.field);

        // The same word on its own, for a 4-byte write into the file.
        const Tracking::HeaderWordBytes alone = Tracking::EncodeHeaderWord(c.word, 0xA1B2C3D4);
        EXPECT_EQ(c.at, alone.offset);
        EXPECT_EQ(expectedWord, Bytes(alone.bytes, alone.bytes + sizeof alone.bytes));
    }
}

TEST(LogStoreLogFormat, IndexEntriesFollowTheIndexOffset) {
    Tracking::LogHeader header;
    header.indexOffset = 32;
    header.dataOffset = 32 + 4 * 10;
    EXPECT_EQ(32u + 4 * 9, Tracking::IndexEntryOffset(header, 9));
    unsigned char bytes[4];
    Tracking::EncodeIndexEntry(0x11223344, bytes);
    EXPECT_EQ(0x44, bytes[0]);
    EXPECT_EQ(0x11223344u, Tracking::DecodeIndexEntry(bytes));
}

}  // namespace
