#pragma once
// Decoding of the server's public key: a DER SubjectPublicKeyInfo holding an
// RSAPublicKey. Not every cryptographic library decodes both algorithm
// identifiers that the settings may carry, so the structure is walked here,
// with every length checked against the bytes that are left.
//
//   SubjectPublicKeyInfo ::= SEQUENCE {
//       algorithm        SEQUENCE { OBJECT IDENTIFIER, parameters ANY OPTIONAL },
//       subjectPublicKey BIT STRING (no unused bits) holding
//           RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER } }

#include <cstddef>

namespace Tracking {

// Moduli the component accepts, in bytes.
inline constexpr std::size_t kMinModulusSize = 12;
inline constexpr std::size_t kMaxModulusSize = 4096 / 8;

// Views into the decoded bytes: unsigned big-endian integers without leading
// zero bytes.
struct RsaPublicKeyParts {
    const unsigned char* modulus = nullptr;
    std::size_t modulusLength = 0;
    const unsigned char* publicExponent = nullptr;
    std::size_t publicExponentLength = 0;
};

// The smallest modulus that still protects what it wraps, in bits.
inline constexpr std::size_t kMinSafeModulusBits = 1024;

// Why a decoded key cannot protect the secrets it would wrap, or null when
// it can: a modulus under 1024 bits is within reach of factoring, and a
// public exponent that is even or below 3 makes no RSA permutation at all (1
// leaves the padded secret as it is). The reason names no key bytes.
const char* RsaPublicKeyWeakness(const RsaPublicKeyParts& parts);

// True when der starts with a SubjectPublicKeyInfo of algorithm rsaEncryption
// (1.2.840.113549.1.1.1) or X.500 RSA (2.5.8.1.1) whose modulus is 12 bytes to
// 4096 bits and whose exponent is positive. The algorithm's parameters are not
// looked at. Bytes after the structure are ignored.
bool DecodeRsaPublicKeyInfo(const unsigned char* der, std::size_t length, RsaPublicKeyParts& parts);

}  // namespace Tracking
