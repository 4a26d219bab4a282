#pragma once
// The primitive operations that a cryptographic backend supplies. Each build
// links exactly one backend (chosen in Settings/CMakeLists.txt); the rules
// around these calls (padding, lengths, key decoding) are the same for all of
// them and live in Crypto.cpp, so a backend only does the arithmetic.
//
// Every function returns false on any failure of the library, releases every
// object it created before it returns, and never reports anything.

#include <cstddef>

namespace Tracking::CryptoPrimitives {

// AES-128 in CBC mode over whole blocks, without padding: length is a multiple
// of 16 (0 allowed). input and output may be the same buffer.
bool AesCbc128(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
               std::size_t length, unsigned char* output);

// MD5 of the input into 16 bytes.
bool Md5(const unsigned char* input, std::size_t length, unsigned char* digest);

// True when the backend's cryptographically secure random source can supply
// the OAEP seeds.
bool RandomSourceReady();

// RSAES-OAEP encryption with SHA-1, MGF1-SHA-1 and an empty label of count
// inputs under one RSA public key (modulus, publicExponent), both unsigned
// big-endian without leading zero bytes: the key is set up once and used for
// every input, and released before the call returns. count is at least 1 and
// the caller has checked that every inputLengths[i] is at most
// modulusLength - 42. output receives count x modulusLength bytes, the result
// for input i at i x modulusLength, each most significant byte first (a
// backend whose library writes little-endian reverses its results). On false
// the output holds nothing usable.
bool RsaOaepSha1EncryptEach(const unsigned char* modulus, std::size_t modulusLength,
                            const unsigned char* publicExponent, std::size_t publicExponentLength,
                            const unsigned char* const inputs[], const std::size_t inputLengths[], std::size_t count,
                            unsigned char* output);

// The one-input case: output receives exactly modulusLength bytes.
inline bool RsaOaepSha1Encrypt(const unsigned char* modulus, std::size_t modulusLength,
                               const unsigned char* publicExponent, std::size_t publicExponentLength,
                               const unsigned char* input, std::size_t inputLength, unsigned char* output) {
    return RsaOaepSha1EncryptEach(modulus, modulusLength, publicExponent, publicExponentLength, &input, &inputLength, 1,
                                  output);
}

}  // namespace Tracking::CryptoPrimitives
