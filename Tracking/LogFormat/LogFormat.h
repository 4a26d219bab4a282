#pragma once
// The event log's on-disk layout and the upload frames, shared by the log
// store, the writer, the key block and the tools: every field of the log and
// of a frame is encoded and decoded here and nowhere else.
//
//   offset 0                 32-byte header (LogHeader)
//   offset indexOffset       index: one 32-bit entry per slot, 0 = free,
//                            otherwise the bundle number held by the slot
//   offset dataOffset        slots of slotSize bytes; slot i at
//                            dataOffset + i * slotSize
//
// A slot holds: bundle number (4), payload length L (4), in VEK1 logs a
// 32-byte record identifier, then L payload bytes. All integers little-endian.

#include <cstddef>
#include <cstdint>

namespace Tracking {

inline constexpr std::size_t kLogHeaderSize = 32;
inline constexpr uint16_t kLogFormatVersion = 0x0100;
inline constexpr uint16_t kDefaultSlotSize = 1024;
inline constexpr uint32_t kDefaultLogSizeMax = 1048576;
inline constexpr uint64_t kUnknownUserId = 0xFFFFFFFFFFFFFFFFull;
// The data offset is a 16-bit field: 32 + 4 * 16375 = 65532 is the most it holds.
inline constexpr uint32_t kMaxSlotCount = 16375;

inline constexpr std::size_t kRecordIdSize = 32;
inline constexpr std::size_t kSlotPrefixSizeVek0 = 8;   // number, length
inline constexpr std::size_t kSlotPrefixSizeVek1 = 40;  // number, length, record id
// What a writer puts into VEK1 bundles unless told otherwise.
inline constexpr char kDefaultRecordId[kRecordIdSize + 1] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// Upload frames.
inline constexpr std::size_t kFramePrefixSizeVek0 = 20;
inline constexpr std::size_t kFramePrefixSizeVek1 = 52;

// The magics: of a log's header and of an upload frame alike, "VEK1" where
// bundles carry a record identifier, "VEK0" where they do not.
inline constexpr std::size_t kMagicSize = 4;
inline constexpr char kMagicVek0[kMagicSize] = {'V', 'E', 'K', '0'};
inline constexpr char kMagicVek1[kMagicSize] = {'V', 'E', 'K', '1'};
inline constexpr const char* MagicFor(unsigned char guidMode) { return guidMode == 1 ? kMagicVek1 : kMagicVek0; }
// The bundle number of the key block, whose frame is always VEK0.
inline constexpr uint32_t kKeyBlockNumber = 0;

// The GUID mode (0 or 1) chooses the slot layout a writer uses and the frame
// form the store hands out; anything but 1 counts as 0.
inline constexpr std::size_t SlotPrefixSize(unsigned char guidMode) {
    return guidMode == 1 ? kSlotPrefixSizeVek1 : kSlotPrefixSizeVek0;
}
inline constexpr std::size_t FramePrefixSize(unsigned char guidMode) {
    return guidMode == 1 ? kFramePrefixSizeVek1 : kFramePrefixSizeVek0;
}

// Header field offsets.
inline constexpr std::size_t kOffsetMagic = 0;
inline constexpr std::size_t kOffsetFormatVersion = 4;
inline constexpr std::size_t kOffsetSlotSize = 6;
inline constexpr std::size_t kOffsetDataOffset = 8;
inline constexpr std::size_t kOffsetIndexOffset = 10;
inline constexpr std::size_t kOffsetChangeCounter = 12;
inline constexpr std::size_t kOffsetLastBundleNumber = 16;
inline constexpr std::size_t kOffsetUserId = 20;
inline constexpr std::size_t kOffsetStatusFlags = 28;

// Status flags word bits.
inline constexpr uint32_t StatusKeyPending = 1;
inline constexpr uint32_t StatusDeactivate = 2;
inline constexpr uint32_t StatusSuspend = 4;
inline constexpr uint32_t StatusSendEnvironment = 8;

struct LogHeader {
    char magic[kMagicSize] = {'V', 'E', 'K', '0'};
    uint16_t formatVersion = kLogFormatVersion;
    uint16_t slotSize = kDefaultSlotSize;  // also called the bundle size
    uint16_t dataOffset = 0;
    uint16_t indexOffset = static_cast<uint16_t>(kLogHeaderSize);
    uint32_t changeCounter = 1;
    uint32_t lastBundleNumber = 0;
    uint64_t userId = kUnknownUserId;
    uint32_t statusFlags = StatusKeyPending;
};

void DecodeLogHeader(const unsigned char* bytes, LogHeader& header);
void EncodeLogHeader(const LogHeader& header, unsigned char* bytes);
// Whether the header's magic is "VEK1" (anything else reads as VEK0).
bool IsVek1Log(const LogHeader& header);

// Number of index entries the header describes: (dataOffset - indexOffset) / 4.
// Only meaningful for a header that passes IsUsableLogHeader.
uint32_t IndexEntryCount(const LogHeader& header);

// A header whose index lies inside the 16-bit offsets, after the header, and
// whose slots have a size. Anything else reads as an unreadable log.
bool IsUsableLogHeader(const LogHeader& header);

// File offset of slot position; 64-bit, so no slot size or position wraps it.
inline uint64_t SlotOffset(const LogHeader& header, uint32_t position) {
    return header.dataOffset + static_cast<uint64_t>(header.slotSize) * position;
}

// The index entry of slot position: a 32-bit bundle number, 0 for a free slot.
inline constexpr std::size_t kIndexEntrySize = 4;
inline uint64_t IndexEntryOffset(const LogHeader& header, uint32_t position) {
    return header.indexOffset + static_cast<uint64_t>(kIndexEntrySize) * position;
}
uint32_t DecodeIndexEntry(const unsigned char* bytes);
void EncodeIndexEntry(uint32_t number, unsigned char* bytes);

// The prefix of a slot: bundle number, payload length and, in GUID mode 1,
// the record identifier; SlotPrefixSize(guidMode) bytes.
struct SlotPrefix {
    uint32_t number = 0;
    uint32_t payloadLength = 0;
    char recordId[kRecordIdSize] = {};  // GUID mode 1 only
};
void DecodeSlotPrefix(unsigned char guidMode, const unsigned char* bytes, SlotPrefix& prefix);
void EncodeSlotPrefix(unsigned char guidMode, const SlotPrefix& prefix, unsigned char* bytes);

// The prefix of an upload frame: magic by GUID mode, user identifier, in
// GUID mode 1 the record identifier, bundle number, payload length;
// FramePrefixSize(guidMode) bytes.
struct FramePrefix {
    uint64_t userId = 0;
    char recordId[kRecordIdSize] = {};  // GUID mode 1 only
    uint32_t number = 0;
    uint32_t payloadLength = 0;
};
void EncodeFramePrefix(unsigned char guidMode, const FramePrefix& prefix, unsigned char* bytes);
// False when the magic is not the one of guidMode (the fields are decoded all the same).
bool DecodeFramePrefix(unsigned char guidMode, const unsigned char* bytes, FramePrefix& prefix);

}  // namespace Tracking
