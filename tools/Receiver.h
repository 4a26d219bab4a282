#pragma once
// The reference receiver: the server side's decoder of upload chunks.
//
// A chunk is a run of records, each starting with its magic:
//   VEK0 frame  "VEK0" user id (8) number (4) length L (4) payload (L)
//   VEK1 frame  "VEK1" user id (8) record id (32) number (4) length L (4) payload (L)
//   key block   a VEK0 record with number 0 whose payload is
//               TKSecretGen (4) L1 (4) wrapped value 1 (L1) L2 (4) wrapped value 2 (L2)
// The wrapped values are RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) of the
// user's secret and of the user's initialisation vector, each followed by its
// MD5 digest.
//
// Everything in a chunk comes from outside: every length is checked against
// the bytes that are really left before anything is read, and the first thing
// that does not add up ends the decoding with a one-line reason.
//
// The unwrapped secrets are held in memory only (wiped with the result) so a
// caller can compare them with what it expects; reports show them only as
// short fingerprints.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Fingerprint.h"
#include "ReceiverCrypto.h"

namespace Tools {

enum class FrameForm { Vek0, Vek1 };

struct ReceivedBundle {
    FrameForm form = FrameForm::Vek0;
    std::size_t offset = 0;  // of the frame in the chunk
    uint64_t userId = 0;
    std::array<unsigned char, 32> recordId{};  // VEK1 only
    uint32_t number = 0;
    std::vector<unsigned char> payload;
};

// A 16-byte value unwrapped from the key block; wiped with the object.
struct UnwrappedValue {
    std::array<unsigned char, 16> bytes{};
    UnwrappedValue() = default;
    UnwrappedValue(const UnwrappedValue& other) = default;
    UnwrappedValue& operator=(const UnwrappedValue& other) = default;
    ~UnwrappedValue() { WipeBytes(bytes.data(), bytes.size()); }
};

struct ReceivedKeyBlock {
    std::size_t offset = 0;
    uint64_t userId = 0;
    int32_t tkSecretGen = 0;
    uint32_t wrappedLength1 = 0;
    uint32_t wrappedLength2 = 0;
    // Both values unwrapped and each followed by its own MD5 digest.
    bool verified = false;
    std::string problem;  // why not verified; empty when verified
    UnwrappedValue userSecret;
    UnwrappedValue userInitVector;
};

struct ReceivedChunk {
    // True when every record decoded and every key block was verified.
    bool ok = false;
    // The first problem, one line, with the offset where it was found.
    std::string error;
    std::size_t size = 0;
    std::optional<ReceivedKeyBlock> keyBlock;
    std::vector<ReceivedBundle> bundles;  // in chunk order, up to the problem

    // The bundle numbers in chunk order, the key block as 0: the cookie the
    // component built for this chunk.
    std::string Cookie() const;
};

// Decodes one chunk. Never reads outside chunk.
ReceivedChunk ReceiveChunk(std::span<const unsigned char> chunk, const ReceiverKey& key);


// A readable report of a decoded chunk: one line for the chunk, one for the
// key block, one per bundle ("bundle N ..."), and the problem if any.
void PrintReceivedChunk(const ReceivedChunk& chunk, std::ostream& out, const std::string& label);

}  // namespace Tools
