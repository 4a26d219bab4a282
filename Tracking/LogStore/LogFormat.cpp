#include "LogStore/LogFormat.h"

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

// The fields adjoin from byte 0 to byte 31, so all 32 bytes are set and the buffer needs no
// clearing first.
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

// Equal offsets pass and mean an index without entries. Magic and format version play no part in
// the answer.
bool IsUsableLogHeader(const LogHeader& header) {
    return header.indexOffset >= kLogHeaderSize && header.dataOffset >= header.indexOffset &&
           header.slotSize != 0;
}

uint32_t IndexEntryCount(const LogHeader& header) {
    // Offsets 32 and 4128 give 1024 entries; a remainder under 4 bytes is dropped. With dataOffset
    // below indexOffset the unsigned result would wrap to a huge count.
    return (static_cast<uint32_t>(header.dataOffset) - header.indexOffset) / 4;
}

}  // namespace Tracking
