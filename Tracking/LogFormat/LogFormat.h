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

#include "Util/ByteOrder.h"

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

// The GUID mode. Mode 1 (Vek1): every bundle carries a 32-byte record
// identifier, in its slot and in its upload frame, and is framed as VEK1.
// Mode 0 (Vek0): it carries none and is framed as VEK0. The controller reads
// it from the feature file's GUIDON value and hands it to the store with
// SetGuidOn; a writer lays out its slots, and a new log's magic, by it.
enum class GuidMode : unsigned char { Vek0 = 0, Vek1 = 1 };

// A mode byte as it comes in from outside (SetGuidOn, a tool option, fuzz
// input): 1 is Vek1, anything else counts as Vek0.
inline constexpr GuidMode GuidModeFromByte(unsigned char byte) {
    return byte == 1 ? GuidMode::Vek1 : GuidMode::Vek0;
}
// The byte that stands for mode where a byte goes out (SetGuidOn, a fuzz input).
inline constexpr unsigned char GuidModeByte(GuidMode mode) { return static_cast<unsigned char>(mode); }

// The magics: of a log's header and of an upload frame alike, "VEK1" where
// bundles carry a record identifier, "VEK0" where they do not.
inline constexpr std::size_t kMagicSize = 4;
inline constexpr char kMagicVek0[kMagicSize] = {'V', 'E', 'K', '0'};
inline constexpr char kMagicVek1[kMagicSize] = {'V', 'E', 'K', '1'};
// The value of a mode's form, out of the VEK0 and the VEK1 one.
template <class T>
inline constexpr T ForGuidMode(GuidMode mode, T vek0, T vek1) {
    return mode == GuidMode::Vek1 ? vek1 : vek0;
}
inline constexpr const char* MagicFor(GuidMode mode) { return ForGuidMode(mode, kMagicVek0, kMagicVek1); }
// The bundle number of the key block, whose frame is always VEK0.
inline constexpr uint32_t kKeyBlockNumber = 0;

// The GUID mode chooses the slot layout a writer uses and the frame form the
// store hands out.
inline constexpr std::size_t SlotPrefixSize(GuidMode mode) {
    return ForGuidMode(mode, kSlotPrefixSizeVek0, kSlotPrefixSizeVek1);
}
inline constexpr std::size_t FramePrefixSize(GuidMode mode) {
    return ForGuidMode(mode, kFramePrefixSizeVek0, kFramePrefixSizeVek1);
}

// Slot prefix field offsets, from the slot's start.
inline constexpr std::size_t kSlotOffsetNumber = 0;
inline constexpr std::size_t kSlotOffsetPayloadLength = 4;
inline constexpr std::size_t kSlotOffsetRecordId = 8;  // GUID mode 1 only
static_assert(kSlotOffsetRecordId == kSlotPrefixSizeVek0 && kSlotOffsetRecordId + kRecordIdSize == kSlotPrefixSizeVek1,
              "the record identifier is the VEK1 slot prefix's only addition, at its end");

// Frame prefix field offsets, from the frame's start. Both forms begin with
// magic and user identifier; VEK1 puts the record identifier in front of the
// bundle number and payload length.
inline constexpr std::size_t kFrameOffsetMagic = 0;
inline constexpr std::size_t kFrameOffsetUserId = 4;
inline constexpr std::size_t kFrameOffsetNumberVek0 = 12;
inline constexpr std::size_t kFrameOffsetPayloadLengthVek0 = 16;
inline constexpr std::size_t kFrameOffsetRecordIdVek1 = 12;
inline constexpr std::size_t kFrameOffsetNumberVek1 = kFrameOffsetRecordIdVek1 + kRecordIdSize;  // 44
inline constexpr std::size_t kFrameOffsetPayloadLengthVek1 = kFrameOffsetNumberVek1 + 4;         // 48
static_assert(kFrameOffsetPayloadLengthVek0 + 4 == kFramePrefixSizeVek0 &&
                  kFrameOffsetPayloadLengthVek1 + 4 == kFramePrefixSizeVek1,
              "the payload length ends each frame prefix");
inline constexpr std::size_t FrameNumberOffset(GuidMode mode) {
    return ForGuidMode(mode, kFrameOffsetNumberVek0, kFrameOffsetNumberVek1);
}
inline constexpr std::size_t FramePayloadLengthOffset(GuidMode mode) {
    return ForGuidMode(mode, kFrameOffsetPayloadLengthVek0, kFrameOffsetPayloadLengthVek1);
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

// The 32-bit header words that are written on their own, each with one
// 4-byte write: the application and other stores change the other words of
// the same header meanwhile, so a whole header is never written back.
enum class LogHeaderWord { ChangeCounter, LastBundleNumber, StatusFlags };
inline constexpr std::size_t kHeaderWordSize = 4;
inline constexpr std::size_t HeaderWordOffset(LogHeaderWord word) {
    switch (word) {
        case LogHeaderWord::ChangeCounter:
            return kOffsetChangeCounter;
        case LogHeaderWord::LastBundleNumber:
            return kOffsetLastBundleNumber;
        case LogHeaderWord::StatusFlags:
            return kOffsetStatusFlags;
    }
    return kOffsetStatusFlags;  // there is no other word
}

// One header word encoded alone: where in the file it goes, and its bytes.
struct HeaderWordBytes {
    std::size_t offset = 0;
    unsigned char bytes[kHeaderWordSize] = {};
};
HeaderWordBytes EncodeHeaderWord(LogHeaderWord word, uint32_t value);
// The same word in place in a whole header's kLogHeaderSize bytes; the other
// bytes stay as they are.
void EncodeHeaderWord(LogHeaderWord word, uint32_t value, unsigned char* headerBytes);
uint32_t DecodeHeaderWord(LogHeaderWord word, const unsigned char* headerBytes);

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
// The GUID mode the header's magic stands for, by the same rule.
GuidMode GuidModeOfLog(const LogHeader& header);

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
// Inline: a whole index is decoded entry by entry.
inline uint32_t DecodeIndexEntry(const unsigned char* bytes) { return DecodeFixed32(bytes); }
inline void EncodeIndexEntry(uint32_t number, unsigned char* bytes) { EncodeFixed32(bytes, number); }

// The prefix of a slot: bundle number, payload length and, in GUID mode 1,
// the record identifier; SlotPrefixSize(mode) bytes.
struct SlotPrefix {
    uint32_t number = 0;
    uint32_t payloadLength = 0;
    char recordId[kRecordIdSize] = {};  // GUID mode 1 only
};
void DecodeSlotPrefix(GuidMode mode, const unsigned char* bytes, SlotPrefix& prefix);
void EncodeSlotPrefix(GuidMode mode, const SlotPrefix& prefix, unsigned char* bytes);

// The prefix of an upload frame: magic by GUID mode, user identifier, in
// GUID mode 1 the record identifier, bundle number, payload length;
// FramePrefixSize(mode) bytes.
struct FramePrefix {
    uint64_t userId = 0;
    char recordId[kRecordIdSize] = {};  // GUID mode 1 only
    uint32_t number = 0;
    uint32_t payloadLength = 0;
};
void EncodeFramePrefix(GuidMode mode, const FramePrefix& prefix, unsigned char* bytes);
// False when the magic is not the one of mode (the fields are decoded all the same).
bool DecodeFramePrefix(GuidMode mode, const unsigned char* bytes, FramePrefix& prefix);

}  // namespace Tracking
