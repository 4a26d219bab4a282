/*
 * Walks a DER public key structure and hands back its two RSA integers as views into the caller's
 * bytes, then judges separately whether such a pair is strong enough to use. One bounded reader
 * serves every nesting level: the content of an element just read becomes the whole range of the
 * next reader, so an inner length can't reach past its parent. Nothing is copied or allocated, so
 * the results are valid only as long as the input buffer. Decoding accepts moduli far shorter than
 * the strength check does, so a caller that needs both must call both.
 */
#include "Settings/PublicKeyInfo.h"

#include <cstdint>
#include <cstring>

namespace Tracking {

namespace {

constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagBitString = 0x03;
constexpr unsigned char kTagObjectIdentifier = 0x06;
constexpr unsigned char kTagSequence = 0x30;

// 1.2.840.113549.1.1.1 and 2.5.8.1.1, content octets of the OBJECT IDENTIFIER.
constexpr unsigned char kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr unsigned char kOidX500Rsa[] = {0x55, 0x08, 0x01, 0x01};

// Reads one element after another from a bounded run of bytes.
class DerReader {
public:
    DerReader(const unsigned char* data, std::size_t length) : data_(data), left_(length) {}

    bool AtEnd() const { return left_ == 0; }

    // Reads the next element, which must carry the given tag, and gives its
    // content. Definite lengths only, in at most four length bytes.
    bool Read(unsigned char tag, const unsigned char*& content, std::size_t& contentLength) {
        // A tag and one length byte are the least an element can have; this also keeps the left_ -
        // 2 below from wrapping.
        if (left_ < 2 || data_[0] != tag) return false;
        uint64_t length = data_[1];
        std::size_t header = 2;
        // With the high bit set, the low seven bits count the length bytes that follow, most
        // significant first: 82 01 0A gives count 2, length 266 and header 4.
        if (length & 0x80) {
            const std::size_t count = static_cast<std::size_t>(length & 0x7F);
            // A count of 0 is the indefinite form, which DER doesn't allow.
            if (count == 0 || count > 4 || left_ - 2 < count) return false;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
            header += count;
        }
        // The header is already known to fit, so the subtraction can't wrap. Outputs and position
        // change only after this check, so a failed read leaves the reader where it was.
        if (length > static_cast<uint64_t>(left_ - header)) return false;
        content = data_ + header;
        contentLength = static_cast<std::size_t>(length);
        data_ += header + contentLength;
        left_ -= header + contentLength;
        return true;
    }

    // Skips whatever is left (the algorithm's parameters).
    void SkipRest() {
        data_ += left_;
        left_ = 0;
    }

private:
    const unsigned char* data_;
    std::size_t left_;
};

bool SameBytes(const unsigned char* a, std::size_t aLength, const unsigned char* b, std::size_t bLength) {
    return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// A non-negative INTEGER, given without its leading zero bytes.
bool ReadUnsignedInteger(DerReader& reader, const unsigned char*& value, std::size_t& valueLength) {
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    if (!reader.Read(kTagInteger, content, length) || length == 0) return false;
    if (content[0] & 0x80) return false;  // negative
    // DER puts a zero byte before a top byte of 0x80 or more, so a 1024-bit modulus arrives as 129
    // bytes and leaves as 128. The value zero ends with length 0, which the caller has to refuse.
    while (length > 0 && content[0] == 0) {
        ++content;
        --length;
    }
    value = content;
    valueLength = length;
    return true;
}

}  // namespace

bool DecodeRsaPublicKeyInfo(const unsigned char* der, std::size_t length, RsaPublicKeyParts& parts) {
    if (der == nullptr) return false;
    const unsigned char* content = nullptr;
    std::size_t contentLength = 0;

    // No AtEnd check follows for this reader, unlike the inner ones, which is what lets bytes
    // trail the structure.
    DerReader outer(der, length);
    if (!outer.Read(kTagSequence, content, contentLength)) return false;

    DerReader info(content, contentLength);
    const unsigned char* algorithm = nullptr;
    std::size_t algorithmLength = 0;
    const unsigned char* bits = nullptr;
    std::size_t bitsLength = 0;
    if (!info.Read(kTagSequence, algorithm, algorithmLength)) return false;
    if (!info.Read(kTagBitString, bits, bitsLength) || !info.AtEnd()) return false;

    DerReader algorithmReader(algorithm, algorithmLength);
    const unsigned char* oid = nullptr;
    std::size_t oidLength = 0;
    if (!algorithmReader.Read(kTagObjectIdentifier, oid, oidLength)) return false;
    if (!SameBytes(oid, oidLength, kOidRsaEncryption, sizeof kOidRsaEncryption) &&
        !SameBytes(oid, oidLength, kOidX500Rsa, sizeof kOidX500Rsa))
        return false;
    algorithmReader.SkipRest();

    // The key sits in the bit string after its unused-bits count, which must be 0.
    if (bitsLength < 1 || bits[0] != 0) return false;
    DerReader keyReader(bits + 1, bitsLength - 1);
    const unsigned char* key = nullptr;
    std::size_t keyLength = 0;
    if (!keyReader.Read(kTagSequence, key, keyLength) || !keyReader.AtEnd()) return false;

    DerReader integers(key, keyLength);
    RsaPublicKeyParts decoded;
    if (!ReadUnsignedInteger(integers, decoded.modulus, decoded.modulusLength)) return false;
    if (!ReadUnsignedInteger(integers, decoded.publicExponent, decoded.publicExponentLength)) return false;
    if (!integers.AtEnd()) return false;

    // The lengths no longer count leading zeros, so padding can't lift a short modulus over the
    // minimum.
    if (decoded.modulusLength < kMinModulusSize || decoded.modulusLength > kMaxModulusSize) return false;
    if (decoded.publicExponentLength == 0) return false;
    // Assigned only once everything has passed, so a failure leaves the caller's parts untouched.
    parts = decoded;
    return true;
}

const char* RsaPublicKeyWeakness(const RsaPublicKeyParts& parts) {
    if (parts.modulus == nullptr || parts.modulusLength == 0) return "it has no modulus";
    if (parts.publicExponent == nullptr || parts.publicExponentLength == 0) return "it has no public exponent";
    // Both integers come without leading zero bytes.
    std::size_t modulusBits = (parts.modulusLength - 1) * 8;
    // Adds the significant bits of the top byte: 128 bytes starting with 0x80 give 1016 + 8 =
    // 1024, while a start of 0x7F gives 1023 and is refused.
    for (unsigned top = parts.modulus[0]; top != 0; top >>= 1) ++modulusBits;
    if (modulusBits < kMinSafeModulusBits) return "its modulus has fewer than 1024 bits";
    if ((parts.publicExponent[parts.publicExponentLength - 1] & 1) == 0) return "its public exponent is even";
    // Even values are gone by now, so this catches 1; without leading zeros, a longer exponent is
    // at least 256.
    if (parts.publicExponentLength == 1 && parts.publicExponent[0] < 3) return "its public exponent is below 3";
    return nullptr;
}

}  // namespace Tracking
