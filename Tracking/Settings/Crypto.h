#pragma once
// Every cipher operation of the component: the symmetric key of the encrypted
// files, MD5, and RSAES-OAEP under the server's public key. Every operation
// returns true only when every step succeeded; nothing is reported and no
// library error code reaches the caller. In/out lengths hold the output's
// capacity on entry and the bytes written on return, and are written only on
// success; after a failure the output holds nothing usable.
//
// The rules (lengths, padding, key forms) live in Crypto.cpp; the primitive
// operations come from the backend of CryptoPrimitives.h.

#include <cstddef>
#include <cstdint>

namespace Tracking {

inline constexpr std::size_t kCipherKeyCapacity = 256;
inline constexpr std::size_t kCipherBlockSize = 16;  // also the IV size
inline constexpr std::size_t kPublicKeyCapacity = 2148;
inline constexpr std::size_t kMd5Size = 16;
// RSAES-OAEP with SHA-1 spends two digests and two bytes of the modulus.
inline constexpr std::size_t kOaepOverhead = 42;

// A symmetric key with its IV: AES-128 in CBC mode with PKCS#7 padding. The
// bytes are wiped when the key is cleared, set again or destroyed.
class CCipherKey {
public:
    CCipherKey() = default;
    ~CCipherKey() { Clear(); }
    CCipherKey(const CCipherKey&) = delete;
    CCipherKey& operator=(const CCipherKey&) = delete;

    // Clears, then copies at most 256 key bytes and the 16 IV bytes.
    void SetKey(const unsigned char* key, uint32_t keyLength, const unsigned char* iv);
    void Clear();

    // Output length 16 x (inputLength / 16 + 1): 1 to 16 pad bytes.
    bool Encrypt(const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t& length) const;
    // Input: a non-empty multiple of 16 bytes; the padding is checked and removed.
    bool Decrypt(const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t& length) const;

    uint32_t KeyLength() const { return keyLength_; }

private:
    unsigned char key_[kCipherKeyCapacity] = {};
    uint32_t keyLength_ = 0;
    unsigned char iv_[kCipherBlockSize] = {};
};

// The receiver's public key as the settings hold it: a DER SubjectPublicKeyInfo
// whose algorithm is rsaEncryption (1.2.840.113549.1.1.1) or the X.500 RSA
// identifier (2.5.8.1.1), with a modulus of 12 bytes to 4096 bits.
class CPublicKey {
public:
    CPublicKey() = default;
    ~CPublicKey() { Clear(); }
    CPublicKey(const CPublicKey&) = delete;
    CPublicKey& operator=(const CPublicKey&) = delete;

    // Clears, then copies at most 2148 bytes.
    void SetKey(const unsigned char* key, uint32_t keyLength);
    void Clear();

    // RSAES-OAEP with SHA-1, MGF1-SHA-1 and an empty label. The input may be
    // at most k - 42 bytes, k being the modulus length; the output is exactly
    // k bytes and must fit the capacity.
    bool Encrypt(const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t& length) const;
    // The same for count (at least 1) inputs under the key decoded once: the
    // outputs lie one after another, input i's at i x k, count x k bytes in
    // all, which must fit the capacity. Every input is checked before any is
    // wrapped, and the call succeeds only when every one is wrapped.
    bool EncryptEach(const unsigned char* const inputs[], const std::size_t inputLengths[], std::size_t count,
                     unsigned char* output, uint32_t& length) const;

    uint32_t KeyLength() const { return keyLength_; }

private:
    unsigned char key_[kPublicKeyCapacity] = {};
    uint32_t keyLength_ = 0;
};

// MD5 of the input; the output length is 16, a capacity under 16 fails.
bool ComputeMD5(const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t& length);

// Readies the random source that draws the OAEP seeds; false when it cannot
// give cryptographically secure bytes. The seed only has to be unpredictable:
// the receiver cannot tell which generator produced it.
bool CreateOaepRandom();

}  // namespace Tracking
