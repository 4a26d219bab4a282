#include "Settings/Crypto.h"

#include <cstdio>
#include <cstring>

#include "Platform/DebugOutput.h"
#include "Settings/CryptoPrimitives.h"
#include "Settings/PublicKeyInfo.h"
#include "Util/SecureBuffer.h"

namespace Tracking {

namespace {

// The files use AES-128 only; a holder with any other key length refuses to work.
constexpr uint32_t kAes128KeySize = 16;

}  // namespace

void CCipherKey::SetKey(const unsigned char* key, uint32_t keyLength, const unsigned char* iv) {
    Clear();
    const uint32_t kept = keyLength > kCipherKeyCapacity ? static_cast<uint32_t>(kCipherKeyCapacity) : keyLength;
    if (key != nullptr && kept != 0) {
        std::memcpy(key_, key, kept);
        keyLength_ = kept;
    }
    if (iv != nullptr) std::memcpy(iv_, iv, kCipherBlockSize);
}

void CCipherKey::Clear() {
    SecureWipe(key_, sizeof key_);
    SecureWipe(iv_, sizeof iv_);
    keyLength_ = 0;
}

bool CCipherKey::Encrypt(const unsigned char* input, uint32_t inputLength, unsigned char* output,
                         uint32_t& length) const {
    if (keyLength_ != kAes128KeySize || output == nullptr) return false;
    if (input == nullptr && inputLength != 0) return false;
    // PKCS#7 always adds 1 to 16 bytes: a whole block when the input is a
    // multiple of the block size.
    const uint64_t resultLength = kCipherBlockSize * (static_cast<uint64_t>(inputLength) / kCipherBlockSize + 1);
    if (resultLength > length) return false;

    const std::size_t padCount = static_cast<std::size_t>(resultLength - inputLength);
    if (inputLength != 0) std::memmove(output, input, inputLength);
    std::memset(output + inputLength, static_cast<int>(padCount), padCount);
    if (!CryptoPrimitives::AesCbc128(true, key_, iv_, output, static_cast<std::size_t>(resultLength), output)) {
        // The output held the plain text for a moment: leave none of it behind.
        SecureWipe(output, static_cast<std::size_t>(resultLength));
        return false;
    }
    length = static_cast<uint32_t>(resultLength);
    return true;
}

bool CCipherKey::Decrypt(const unsigned char* input, uint32_t inputLength, unsigned char* output,
                         uint32_t& length) const {
    if (keyLength_ != kAes128KeySize || input == nullptr || output == nullptr) return false;
    if (inputLength == 0 || inputLength % kCipherBlockSize != 0) return false;
    // At most one block is padding: a ciphertext that long cannot fit.
    if (inputLength - kCipherBlockSize > length) return false;

    // The plain text lands in a wiped scratch block first: only its unpadded
    // part, once the padding has been checked, may reach the caller's buffer,
    // whose capacity may be smaller than the ciphertext.
    SecureBuffer plain;
    if (!plain.Allocate(inputLength)) return false;
    if (!CryptoPrimitives::AesCbc128(false, key_, iv_, input, inputLength, plain.Data())) return false;

    const unsigned char padCount = plain.Data()[inputLength - 1];
    if (padCount < 1 || padCount > kCipherBlockSize) return false;
    for (uint32_t i = inputLength - padCount; i < inputLength; ++i)
        if (plain.Data()[i] != padCount) return false;

    const uint32_t resultLength = inputLength - padCount;
    if (resultLength > length) return false;
    if (resultLength != 0) std::memcpy(output, plain.Data(), resultLength);
    length = resultLength;
    return true;
}

void CPublicKey::SetKey(const unsigned char* key, uint32_t keyLength) {
    Clear();
    const uint32_t kept = keyLength > kPublicKeyCapacity ? static_cast<uint32_t>(kPublicKeyCapacity) : keyLength;
    if (key != nullptr && kept != 0) {
        std::memcpy(key_, key, kept);
        keyLength_ = kept;
    }
}

void CPublicKey::Clear() {
    SecureWipe(key_, sizeof key_);
    keyLength_ = 0;
}

bool CPublicKey::Encrypt(const unsigned char* input, uint32_t inputLength, unsigned char* output,
                         uint32_t& length) const {
    const std::size_t inputLengths[] = {inputLength};
    return EncryptEach(&input, inputLengths, 1, output, length);
}

bool CPublicKey::EncryptEach(const unsigned char* const inputs[], const std::size_t inputLengths[], std::size_t count,
                             unsigned char* output, uint32_t& length) const {
    if (output == nullptr || inputs == nullptr || inputLengths == nullptr || count == 0) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (inputs[i] == nullptr && inputLengths[i] != 0) return false;
    if (!CreateOaepRandom()) return false;

    RsaPublicKeyParts parts;
    if (!DecodeRsaPublicKeyInfo(key_, keyLength_, parts)) return false;
    // Refused like a key that does not decode, but said, since otherwise
    // nothing would tell why no key block goes out.
    if (const char* weakness = RsaPublicKeyWeakness(parts)) {
        char line[160];
        std::snprintf(line, sizeof line, "EK: The public key TKSecret is refused: %s\n", weakness);
        Platform::DebugOutput(line);
        return false;
    }
    const uint64_t k = parts.modulusLength;
    for (std::size_t i = 0; i < count; ++i)
        if (inputLengths[i] > k || k - inputLengths[i] < kOaepOverhead) return false;
    // count is bounded by the capacity: a count whose outputs cannot fit fails
    // before the product could wrap.
    if (count > length / k) return false;
    const uint64_t total = k * count;

    if (!CryptoPrimitives::RsaOaepSha1EncryptEach(parts.modulus, parts.modulusLength, parts.publicExponent,
                                                  parts.publicExponentLength, inputs, inputLengths, count, output))
        return false;
    length = static_cast<uint32_t>(total);
    return true;
}

bool ComputeMD5(const unsigned char* input, uint32_t inputLength, unsigned char* output, uint32_t& length) {
    if (output == nullptr || length < kMd5Size) return false;
    if (input == nullptr && inputLength != 0) return false;
    if (!CryptoPrimitives::Md5(input, inputLength, output)) return false;
    length = static_cast<uint32_t>(kMd5Size);
    return true;
}

bool CreateOaepRandom() { return CryptoPrimitives::RandomSourceReady(); }

}  // namespace Tracking
