#include "LogFormat/LogFormat.h"

#include <cstring>

#include "Util/ByteOrder.h"

namespace Tracking {

HeaderWordBytes EncodeHeaderWord(LogHeaderWord word, uint32_t value) {
    HeaderWordBytes encoded;
    encoded.offset = HeaderWordOffset(word);
    EncodeFixed32(encoded.bytes, value);
    return encoded;
}

void EncodeHeaderWord(LogHeaderWord word, uint32_t value, unsigned char* headerBytes) {
    const HeaderWordBytes encoded = EncodeHeaderWord(word, value);
    std::memcpy(headerBytes + encoded.offset, encoded.bytes, kHeaderWordSize);
}

uint32_t DecodeHeaderWord(LogHeaderWord word, const unsigned char* headerBytes) {
    return DecodeFixed32(headerBytes + HeaderWordOffset(word));
}

void DecodeLogHeader(const unsigned char* bytes, LogHeader& header) {
    std::memcpy(header.magic, bytes + kOffsetMagic, kMagicSize);
    header.formatVersion = DecodeFixed16(bytes + kOffsetFormatVersion);
    header.slotSize = DecodeFixed16(bytes + kOffsetSlotSize);
    header.dataOffset = DecodeFixed16(bytes + kOffsetDataOffset);
    header.indexOffset = DecodeFixed16(bytes + kOffsetIndexOffset);
    header.changeCounter = DecodeHeaderWord(LogHeaderWord::ChangeCounter, bytes);
    header.lastBundleNumber = DecodeHeaderWord(LogHeaderWord::LastBundleNumber, bytes);
    header.userId = DecodeFixed64(bytes + kOffsetUserId);
    header.statusFlags = DecodeHeaderWord(LogHeaderWord::StatusFlags, bytes);
}

void EncodeLogHeader(const LogHeader& header, unsigned char* bytes) {
    std::memcpy(bytes + kOffsetMagic, header.magic, kMagicSize);
    EncodeFixed16(bytes + kOffsetFormatVersion, header.formatVersion);
    EncodeFixed16(bytes + kOffsetSlotSize, header.slotSize);
    EncodeFixed16(bytes + kOffsetDataOffset, header.dataOffset);
    EncodeFixed16(bytes + kOffsetIndexOffset, header.indexOffset);
    EncodeHeaderWord(LogHeaderWord::ChangeCounter, header.changeCounter, bytes);
    EncodeHeaderWord(LogHeaderWord::LastBundleNumber, header.lastBundleNumber, bytes);
    EncodeFixed64(bytes + kOffsetUserId, header.userId);
    EncodeHeaderWord(LogHeaderWord::StatusFlags, header.statusFlags, bytes);
}

bool IsUsableLogHeader(const LogHeader& header) {
    return header.indexOffset >= kLogHeaderSize && header.dataOffset >= header.indexOffset &&
           header.slotSize != 0;
}

bool IsVek1Log(const LogHeader& header) { return std::memcmp(header.magic, kMagicVek1, kMagicSize) == 0; }

GuidMode GuidModeOfLog(const LogHeader& header) { return IsVek1Log(header) ? GuidMode::Vek1 : GuidMode::Vek0; }

void DecodeSlotPrefix(GuidMode mode, const unsigned char* bytes, SlotPrefix& prefix) {
    prefix.number = DecodeFixed32(bytes + kSlotOffsetNumber);
    prefix.payloadLength = DecodeFixed32(bytes + kSlotOffsetPayloadLength);
    if (mode == GuidMode::Vek1) std::memcpy(prefix.recordId, bytes + kSlotOffsetRecordId, kRecordIdSize);
}

void EncodeSlotPrefix(GuidMode mode, const SlotPrefix& prefix, unsigned char* bytes) {
    EncodeFixed32(bytes + kSlotOffsetNumber, prefix.number);
    EncodeFixed32(bytes + kSlotOffsetPayloadLength, prefix.payloadLength);
    if (mode == GuidMode::Vek1) std::memcpy(bytes + kSlotOffsetRecordId, prefix.recordId, kRecordIdSize);
}

void EncodeFramePrefix(GuidMode mode, const FramePrefix& prefix, unsigned char* bytes) {
    std::memcpy(bytes + kFrameOffsetMagic, MagicFor(mode), kMagicSize);
    EncodeFixed64(bytes + kFrameOffsetUserId, prefix.userId);
    if (mode == GuidMode::Vek1) std::memcpy(bytes + kFrameOffsetRecordIdVek1, prefix.recordId, kRecordIdSize);
    EncodeFixed32(bytes + FrameNumberOffset(mode), prefix.number);
    EncodeFixed32(bytes + FramePayloadLengthOffset(mode), prefix.payloadLength);
}

bool DecodeFramePrefix(GuidMode mode, const unsigned char* bytes, FramePrefix& prefix) {
    prefix.userId = DecodeFixed64(bytes + kFrameOffsetUserId);
    if (mode == GuidMode::Vek1) std::memcpy(prefix.recordId, bytes + kFrameOffsetRecordIdVek1, kRecordIdSize);
    prefix.number = DecodeFixed32(bytes + FrameNumberOffset(mode));
    prefix.payloadLength = DecodeFixed32(bytes + FramePayloadLengthOffset(mode));
    return std::memcmp(bytes + kFrameOffsetMagic, MagicFor(mode), kMagicSize) == 0;
}

uint32_t IndexEntryCount(const LogHeader& header) {
    return (static_cast<uint32_t>(header.dataOffset) - header.indexOffset) / static_cast<uint32_t>(kIndexEntrySize);
}

}  // namespace Tracking
