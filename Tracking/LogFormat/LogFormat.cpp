#include "LogFormat/LogFormat.h"

#include <cstring>

#include "Util/ByteOrder.h"

namespace Tracking {

void DecodeLogHeader(const unsigned char* bytes, LogHeader& header) {
    std::memcpy(header.magic, bytes + kOffsetMagic, 4);
    header.formatVersion = DecodeFixed16(bytes + kOffsetFormatVersion);
    header.slotSize = DecodeFixed16(bytes + kOffsetSlotSize);
    header.dataOffset = DecodeFixed16(bytes + kOffsetDataOffset);
    header.indexOffset = DecodeFixed16(bytes + kOffsetIndexOffset);
    header.changeCounter = DecodeFixed32(bytes + kOffsetChangeCounter);
    header.lastBundleNumber = DecodeFixed32(bytes + kOffsetLastBundleNumber);
    header.userId = DecodeFixed64(bytes + kOffsetUserId);
    header.statusFlags = DecodeFixed32(bytes + kOffsetStatusFlags);
}

void EncodeLogHeader(const LogHeader& header, unsigned char* bytes) {
    std::memcpy(bytes + kOffsetMagic, header.magic, 4);
    EncodeFixed16(bytes + kOffsetFormatVersion, header.formatVersion);
    EncodeFixed16(bytes + kOffsetSlotSize, header.slotSize);
    EncodeFixed16(bytes + kOffsetDataOffset, header.dataOffset);
    EncodeFixed16(bytes + kOffsetIndexOffset, header.indexOffset);
    EncodeFixed32(bytes + kOffsetChangeCounter, header.changeCounter);
    EncodeFixed32(bytes + kOffsetLastBundleNumber, header.lastBundleNumber);
    EncodeFixed64(bytes + kOffsetUserId, header.userId);
    EncodeFixed32(bytes + kOffsetStatusFlags, header.statusFlags);
}

bool IsUsableLogHeader(const LogHeader& header) {
    return header.indexOffset >= kLogHeaderSize && header.dataOffset >= header.indexOffset &&
           header.slotSize != 0;
}

bool IsVek1Log(const LogHeader& header) { return std::memcmp(header.magic, kMagicVek1, kMagicSize) == 0; }

uint32_t DecodeIndexEntry(const unsigned char* bytes) { return DecodeFixed32(bytes); }

void EncodeIndexEntry(uint32_t number, unsigned char* bytes) { EncodeFixed32(bytes, number); }

// Slot prefix: number at 0, length at 4, record identifier at 8 (VEK1).
void DecodeSlotPrefix(unsigned char guidMode, const unsigned char* bytes, SlotPrefix& prefix) {
    prefix.number = DecodeFixed32(bytes);
    prefix.payloadLength = DecodeFixed32(bytes + 4);
    if (guidMode == 1) std::memcpy(prefix.recordId, bytes + 8, kRecordIdSize);
}

void EncodeSlotPrefix(unsigned char guidMode, const SlotPrefix& prefix, unsigned char* bytes) {
    EncodeFixed32(bytes, prefix.number);
    EncodeFixed32(bytes + 4, prefix.payloadLength);
    if (guidMode == 1) std::memcpy(bytes + 8, prefix.recordId, kRecordIdSize);
}

// Frame prefix: magic at 0, user identifier at 4; VEK0: number at 12, length
// at 16; VEK1: record identifier at 12, number at 44, length at 48.
void EncodeFramePrefix(unsigned char guidMode, const FramePrefix& prefix, unsigned char* bytes) {
    std::memcpy(bytes, MagicFor(guidMode), kMagicSize);
    EncodeFixed64(bytes + 4, prefix.userId);
    if (guidMode == 1) {
        std::memcpy(bytes + 12, prefix.recordId, kRecordIdSize);
        EncodeFixed32(bytes + 44, prefix.number);
        EncodeFixed32(bytes + 48, prefix.payloadLength);
    } else {
        EncodeFixed32(bytes + 12, prefix.number);
        EncodeFixed32(bytes + 16, prefix.payloadLength);
    }
}

bool DecodeFramePrefix(unsigned char guidMode, const unsigned char* bytes, FramePrefix& prefix) {
    prefix.userId = DecodeFixed64(bytes + 4);
    if (guidMode == 1) {
        std::memcpy(prefix.recordId, bytes + 12, kRecordIdSize);
        prefix.number = DecodeFixed32(bytes + 44);
        prefix.payloadLength = DecodeFixed32(bytes + 48);
    } else {
        prefix.number = DecodeFixed32(bytes + 12);
        prefix.payloadLength = DecodeFixed32(bytes + 16);
    }
    return std::memcmp(bytes, MagicFor(guidMode), kMagicSize) == 0;
}

uint32_t IndexEntryCount(const LogHeader& header) {
    return (static_cast<uint32_t>(header.dataOffset) - header.indexOffset) / 4;
}

}  // namespace Tracking
