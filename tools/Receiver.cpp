#include "Receiver.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>


namespace Tools {

namespace {

constexpr std::size_t kVek0Prefix = 20;
constexpr std::size_t kVek1Prefix = 52;
constexpr std::size_t kRecordIdBytes = 32;
// A frame's fields: magic at 0 and user identifier at 4 in both forms; VEK0
// goes on with number and payload length, VEK1 with the record identifier
// in front of them.
constexpr std::size_t kUserIdAt = 4;
constexpr std::size_t kRecordIdAt = 12;
constexpr std::size_t kNumberAtVek0 = 12;
constexpr std::size_t kNumberAtVek1 = kRecordIdAt + kRecordIdBytes;
constexpr std::size_t kLengthAfterNumber = 4;
constexpr std::size_t kValueBytes = 16;
constexpr std::size_t kDigestBytes = 16;
// TKSecretGen and L1 in front of the first wrapped value, L2 in front of the second.
constexpr std::size_t kKeyBlockFixedPayload = 12;

// The wire format's little-endian fields, read here on their own: the
// receiver is a second implementation of the format and takes nothing from
// the component's code.
uint32_t ReadLittleEndian32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
    // 24 as a signed int would reach the sign bit. Bytes 01 02 00 00 give 513. The caller must
    // have checked that four bytes are there.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t ReadLittleEndian64(const unsigned char* p) {
    // The low half comes first in memory, so the second four bytes are moved up by 32 bits.
    return static_cast<uint64_t>(ReadLittleEndian32(p)) | (static_cast<uint64_t>(ReadLittleEndian32(p + 4)) << 32);
}

// Two lowercase digits per byte, high half first, with leading zeros kept: byte 0x0a becomes "0a".
std::string Hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Unlike Hex, this drops leading zeros, so 0 prints as "0". A 64-bit value needs at most 16 digits
// and the terminator, which fits the buffer.
std::string HexU64(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Offsets in messages are decimal and count from the start of the chunk, not from the record or
// payload.
std::string At(std::size_t offset) { return "offset " + std::to_string(offset) + ": "; }

// Compares without stopping at the first difference, so that the time taken
// tells nothing about where a digest went wrong.
bool SameBytes(const unsigned char* a, const unsigned char* b, std::size_t size) {
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Unwraps one value: RSAES-OAEP with SHA-1, MGF1-SHA-1 and the empty label,
// giving 32 bytes that are a 16-byte value and its MD5 digest.
bool Unwrap(const ReceiverKey& key, const unsigned char* wrapped, std::size_t wrappedLength,
            UnwrappedValue& value, std::string& problem) {
    std::vector<unsigned char> plain;
    bool good = false;
    if (!key.DecryptOaepSha1(std::span<const unsigned char>(wrapped, wrappedLength), plain)) {
        problem = "does not unwrap with this key";
    } else if (plain.size() != kValueBytes + kDigestBytes) {
        problem = "unwraps to " + std::to_string(plain.size()) + " bytes, not 32";
    } else {
        std::array<unsigned char, kDigestBytes> digest{};
        if (!Md5(std::span<const unsigned char>(plain.data(), kValueBytes), digest)) {
            problem = "MD5 is not available";
        } else if (!SameBytes(digest.data(), plain.data() + kValueBytes, kDigestBytes)) {
            problem = "its MD5 digest does not match the value";
        } else {
            std::memcpy(value.bytes.data(), plain.data(), kValueBytes);
            good = true;
        }
        WipeBytes(digest.data(), digest.size());
    }
    WipeBytes(plain.data(), plain.size());
    return good;
}

// Decodes the key block's payload (the bytes after its 20-byte prefix) and
// checks both wrapped values. Structural faults are decoding errors; a value
// that does not unwrap leaves the block unverified.
bool DecodeKeyBlock(std::span<const unsigned char> payload, std::size_t payloadOffset,
                    const ReceiverKey& key, ReceivedKeyBlock& block, std::string& error) {
    const uint64_t size = payload.size();
    if (size < kKeyBlockFixedPayload) {
        error = At(payloadOffset) + "key block of " + std::to_string(size) +
                " bytes is too short for its fields";
        return false;
    }
    // Read as unsigned and then taken as signed, so bytes FF FF FF FF mean -1.
    block.tkSecretGen = static_cast<int32_t>(ReadLittleEndian32(payload.data()));
    // Held in 64 bits so that the sums below cannot wrap, even for a length of 4294967295.
    const uint64_t l1 = ReadLittleEndian32(payload.data() + 4);
    // L1 must leave room for itself and for the 4-byte L2 behind it.
    if (8 + l1 + 4 > size) {
        error = At(payloadOffset + 4) + "key block's first wrapped length " + std::to_string(l1) +
                " runs past the block's " + std::to_string(size) + " bytes";
        return false;
    }
    const uint64_t l2 = ReadLittleEndian32(payload.data() + 8 + l1);
    // The two values must fill the payload exactly, with no bytes left over. With 256-byte values
    // the second length sits at 264, its value at 268, and the payload must be 524 bytes.
    if (8 + l1 + 4 + l2 != size) {
        error = At(payloadOffset + 8 + l1) + "key block's second wrapped length " + std::to_string(l2) +
                " does not fill the block's " + std::to_string(size) + " bytes";
        return false;
    }
    block.wrappedLength1 = static_cast<uint32_t>(l1);
    block.wrappedLength2 = static_cast<uint32_t>(l2);

    const std::size_t modulus = key.ModulusBytes();
    std::string problem;
    // An RSA ciphertext is as long as the modulus, so other lengths mean a different key size. The
    // block is well formed all the same, so this sets only the problem and the function still
    // returns true.
    if (l1 != modulus || l2 != modulus) {
        problem = "wrapped values of " + std::to_string(l1) + " and " + std::to_string(l2) +
                  " bytes do not fit this key's " + std::to_string(modulus) + "-byte modulus";
    } else if (!Unwrap(key, payload.data() + 8, l1, block.userSecret, problem)) {
        problem = "the user's secret " + problem;
    } else if (!Unwrap(key, payload.data() + 12 + l1, l2, block.userInitVector, problem)) {
        // The user's secret is already filled in at this point, so callers must go by verified and
        // not by the contents of the values.
        problem = "the initialisation vector " + problem;
    } else {
        block.verified = true;
    }
    block.problem = problem;
    return true;
}

}  // namespace

std::optional<ReceiverKey> ReceiverKey::FromPemFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::optional<ReceiverKey> key = FromPem(pem, error);
    // The text holds the private key, so it is wiped whether or not it parsed.
    WipeBytes(pem.data(), pem.size());
    if (!key) error = path + ": " + error;
    return key;
}

std::string ReceivedChunk::Cookie() const {
    std::string cookie;
    // A key block followed by bundles 5 and 6 gives "0,5,6"; a chunk with nothing decoded gives an
    // empty string.
    if (keyBlock) cookie = "0";
    for (const ReceivedBundle& bundle : bundles) {
        if (!cookie.empty()) cookie += ",";
        cookie += std::to_string(bundle.number);
    }
    return cookie;
}

ReceivedChunk ReceiveChunk(std::span<const unsigned char> chunk, const ReceiverKey& key) {
    ReceivedChunk result;
    result.size = chunk.size();
    if (chunk.empty()) {
        result.error = "empty chunk";
        return result;
    }
    const unsigned char* const bytes = chunk.data();
    const uint64_t size = chunk.size();
    uint64_t offset = 0;
    while (offset < size) {
        const uint64_t left = size - offset;
        const unsigned char* record = bytes + offset;
        if (left < 4) {
            result.error = At(offset) + "truncated record: " + std::to_string(left) + " bytes left, no magic";
            return result;
        }
        FrameForm form;
        if (std::memcmp(record, "VEK0", 4) == 0) {
            form = FrameForm::Vek0;
        } else if (std::memcmp(record, "VEK1", 4) == 0) {
            form = FrameForm::Vek1;
        } else {
            result.error = At(offset) + "unknown record magic " + Hex(record, 4);
            return result;
        }
        const uint64_t prefix = form == FrameForm::Vek0 ? kVek0Prefix : kVek1Prefix;
        if (left < prefix) {
            result.error = At(offset) + "truncated " + (form == FrameForm::Vek0 ? "VEK0" : "VEK1") +
                           " frame: " + std::to_string(left) + " bytes left of a " + std::to_string(prefix) +
                           "-byte prefix";
            return result;
        }
        const uint64_t userId = ReadLittleEndian64(record + kUserIdAt);
        const std::size_t numberAt = form == FrameForm::Vek0 ? kNumberAtVek0 : kNumberAtVek1;
        const uint32_t number = ReadLittleEndian32(record + numberAt);
        const uint64_t length = ReadLittleEndian32(record + numberAt + kLengthAfterNumber);
        if (length > left - prefix) {
            result.error = At(offset) + "truncated record " + std::to_string(number) + ": payload length " +
                           std::to_string(length) + " exceeds the " + std::to_string(left - prefix) +
                           " bytes left";
            return result;
        }
        std::span<const unsigned char> payload(record + prefix, static_cast<std::size_t>(length));

        if (number == 0) {
            if (form != FrameForm::Vek0) {
                result.error = At(offset) + "VEK1 frame with bundle number 0";
                return result;
            }
            if (offset != 0) {
                result.error = At(offset) + "key block after the head of the chunk";
                return result;
            }
            ReceivedKeyBlock block;
            block.offset = static_cast<std::size_t>(offset);
            block.userId = userId;
            if (!DecodeKeyBlock(payload, static_cast<std::size_t>(offset + prefix), key, block, result.error))
                return result;
            result.keyBlock = std::move(block);
        } else {
            ReceivedBundle bundle;
            bundle.form = form;
            bundle.offset = static_cast<std::size_t>(offset);
            bundle.userId = userId;
            bundle.number = number;
            if (form == FrameForm::Vek1) std::memcpy(bundle.recordId.data(), record + kRecordIdAt, kRecordIdBytes);
            bundle.payload.assign(payload.begin(), payload.end());
            result.bundles.push_back(std::move(bundle));
        }
        offset += prefix + length;
    }
    if (result.keyBlock && !result.keyBlock->verified) {
        result.error = At(result.keyBlock->offset) + "key block not verified: " + result.keyBlock->problem;
        return result;
    }
    result.ok = true;
    return result;
}

std::string Fingerprint(std::span<const unsigned char> bytes) {
    std::array<unsigned char, 32> digest{};
    if (!Sha256(bytes, digest)) return "????????????????";
    return Hex(digest.data(), 8);
}

void PrintReceivedChunk(const ReceivedChunk& chunk, std::ostream& out, const std::string& label) {
    // Also works for a chunk whose decoding stopped: the counts and numbers cover what was stored
    // before the problem, and the error comes last.
    out << label << ": " << chunk.size << " bytes, " << (chunk.keyBlock ? "key block and " : "")
        << chunk.bundles.size() << " bundle" << (chunk.bundles.size() == 1 ? "" : "s");
    const std::string cookie = chunk.Cookie();
    if (!cookie.empty()) out << ", numbers " << cookie;
    out << (chunk.ok ? "" : " (decoding stopped)") << "\n";
    if (chunk.keyBlock) {
        const ReceivedKeyBlock& block = *chunk.keyBlock;
        out << "  key block  user " << HexU64(block.userId) << "  TKSecretGen " << block.tkSecretGen << "  wrapped "
            << block.wrappedLength1 << "+" << block.wrappedLength2 << " bytes  ";
        if (block.verified) {
            // Fingerprints are printed only for a verified block, since otherwise the values may
            // be unset.
            out << "verified (secret " << Fingerprint(block.userSecret.bytes) << ", init vector "
                << Fingerprint(block.userInitVector.bytes) << ")\n";
        } else {
            out << "NOT verified: " << block.problem << "\n";
        }
    }
    for (const ReceivedBundle& bundle : chunk.bundles) {
        out << "  bundle " << bundle.number << "  " << (bundle.form == FrameForm::Vek0 ? "VEK0" : "VEK1")
            << "  user " << HexU64(bundle.userId) << "  " << bundle.payload.size() << " bytes  sha256 "
            << Fingerprint(bundle.payload) << "\n";
    }
    if (!chunk.ok) out << "  error: " << chunk.error << "\n";
}

}  // namespace Tools
