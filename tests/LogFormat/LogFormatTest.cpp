// The slot prefix and the upload frame as bytes: each field little-endian at
// its documented offset, in both modes, and decoded back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "Util/ByteOrder.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kRecordId[] = "abcdefghijklmnopqrstuvwxyz012345";

struct FrameCase {
    unsigned char guidMode;
    std::size_t size;
    const char* magic;
    std::size_t numberAt;
    std::size_t lengthAt;
    bool hasRecordId;
};

TEST(LogStoreLogFormat, FramePrefixFieldsSitAtTheirOffsetsInBothModes) {
    const FrameCase cases[] = {
        {0, 20, "VEK0", 12, 16, false},
        {1, 52, "VEK1", 44, 48, true},
        {7, 20, "VEK0", 12, 16, false},  // anything but 1 counts as 0
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.guidMode));
        ASSERT_EQ(c.size, Tracking::FramePrefixSize(c.guidMode));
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
        EXPECT_FALSE(Tracking::DecodeFramePrefix(c.guidMode == 1 ? 0 : 1, bytes.data(), back));
    }
}

TEST(LogStoreLogFormat, SlotPrefixFieldsSitAtTheirOffsetsInBothModes) {
    for (unsigned char guidMode : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(guidMode));
        const std::size_t size = Tracking::SlotPrefixSize(guidMode);
        ASSERT_EQ(guidMode == 1 ? 40u : 8u, size);
        Tracking::SlotPrefix prefix;
        prefix.number = 77;
        prefix.payloadLength = 0x01020304;
        std::memcpy(prefix.recordId, kRecordId, Tracking::kRecordIdSize);
        Bytes bytes(size + 4, 0xEE);
        Tracking::EncodeSlotPrefix(guidMode, prefix, bytes.data());
        EXPECT_EQ(77u, Tracking::DecodeFixed32(bytes.data()));
        EXPECT_EQ(0x04, bytes[4]);
        EXPECT_EQ(0x01020304u, Tracking::DecodeFixed32(bytes.data() + 4));
        if (guidMode == 1) {
            EXPECT_EQ(0, std::memcmp(bytes.data() + 8, kRecordId, 32));
        }
        EXPECT_EQ(Bytes(4, 0xEE), Bytes(bytes.end() - 4, bytes.end()));

        Tracking::SlotPrefix back;
        Tracking::DecodeSlotPrefix(guidMode, bytes.data(), back);
        EXPECT_EQ(prefix.number, back.number);
        EXPECT_EQ(prefix.payloadLength, back.payloadLength);
        if (guidMode == 1) {
            EXPECT_EQ(0, std::memcmp(back.recordId, kRecordId, 32));
        }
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
