// The cryptographic primitives on Windows' CryptoAPI, through the AES-capable
// RSA provider (PROV_RSA_AES) in a verification context: no key container is
// opened or created, and every key exists only as a session key of one call.
#include "Settings/CryptoPrimitives.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

#include "Util/ByteOrder.h"
#include "Util/SecureBuffer.h"

namespace Tracking::CryptoPrimitives {

namespace {

// Owners of the provider's objects: each is released on every path.
class Provider {
public:
    Provider() {
        if (!::CryptAcquireContextA(&handle_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            handle_ = 0;
    }
    ~Provider() {
        if (handle_) ::CryptReleaseContext(handle_, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    HCRYPTPROV get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }

private:
    HCRYPTPROV handle_ = 0;
};

class Key {
public:
    Key() = default;
    ~Key() {
        if (handle_) ::CryptDestroyKey(handle_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HCRYPTKEY* out() { return &handle_; }
    HCRYPTKEY get() const { return handle_; }

private:
    HCRYPTKEY handle_ = 0;
};

class Hash {
public:
    Hash() = default;
    ~Hash() {
        if (handle_) ::CryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    HCRYPTHASH* out() { return &handle_; }
    HCRYPTHASH get() const { return handle_; }

private:
    HCRYPTHASH handle_ = 0;
};

// The provider counts in DWORD.
bool FitsDword(std::size_t n) { return n == static_cast<DWORD>(n); }

// BLOBHEADER: type, version, reserved, algorithm.
void EncodeBlobHeader(unsigned char* p, BYTE type, ALG_ID algorithm) {
    p[0] = type;
    p[1] = CUR_BLOB_VERSION;
    EncodeFixed16(p + 2, 0);
    EncodeFixed32(p + 4, algorithm);
}

constexpr std::size_t kBlobHeaderSize = 8;
constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kAesBlockSize = 16;
// BLOBHEADER, the key's length, the key.
constexpr std::size_t kPlainKeyBlobSize = kBlobHeaderSize + 4 + kAesKeySize;
// RSAPUBKEY: magic "RSA1", modulus bits, public exponent.
constexpr std::size_t kRsaPubKeySize = 12;
constexpr uint32_t kRsaPublicMagic = 0x31415352;  // "RSA1"

}  // namespace

bool AesCbc128(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
               std::size_t length, unsigned char* output) {
    if (length % kAesBlockSize != 0 || !FitsDword(length) || key == nullptr || iv == nullptr) return false;
    if (length != 0 && (input == nullptr || output == nullptr)) return false;
    Provider provider;
    if (!provider) return false;

    // The raw key enters the provider as a plain-text key blob, which is
    // wiped as soon as it has been imported.
    SecureArray<kPlainKeyBlobSize> blob;
    EncodeBlobHeader(blob.data(), PLAINTEXTKEYBLOB, CALG_AES_128);
    EncodeFixed32(blob.data() + kBlobHeaderSize, kAesKeySize);
    for (std::size_t i = 0; i < kAesKeySize; ++i) blob[kBlobHeaderSize + 4 + i] = key[i];
    Key aes;
    if (!::CryptImportKey(provider.get(), blob.data(), kPlainKeyBlobSize, 0, 0, aes.out())) return false;

    DWORD mode = CRYPT_MODE_CBC;
    if (!::CryptSetKeyParam(aes.get(), KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) return false;
    if (!::CryptSetKeyParam(aes.get(), KP_IV, iv, 0)) return false;
    if (length == 0) return true;

    // The provider works in place. Not marking the data as final keeps it
    // from adding or removing padding, which the caller does itself.
    if (output != input)
        for (std::size_t i = 0; i < length; ++i) output[i] = input[i];
    DWORD processed = static_cast<DWORD>(length);
    const BOOL ok = encrypt ? ::CryptEncrypt(aes.get(), 0, FALSE, 0, output, &processed, static_cast<DWORD>(length))
                            : ::CryptDecrypt(aes.get(), 0, FALSE, 0, output, &processed);
    if (!ok || processed != length) {
        SecureWipe(output, length);
        return false;
    }
    return true;
}

bool Md5(const unsigned char* input, std::size_t length, unsigned char* digest) {
    if (digest == nullptr || !FitsDword(length) || (input == nullptr && length != 0)) return false;
    Provider provider;
    if (!provider) return false;
    Hash hash;
    if (!::CryptCreateHash(provider.get(), CALG_MD5, 0, 0, hash.out())) return false;
    static const BYTE kNothing = 0;
    if (!::CryptHashData(hash.get(), input != nullptr ? input : &kNothing, static_cast<DWORD>(length), 0)) return false;
    DWORD digestLength = 16;
    if (!::CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &digestLength, 0)) return false;
    return digestLength == 16;
}

bool RandomSourceReady() {
    // The OAEP seed comes from the provider's own generator, which draws on
    // the system's secure source; one draw shows that it works.
    Provider provider;
    if (!provider) return false;
    SecureArray<16> probe;
    return ::CryptGenRandom(provider.get(), static_cast<DWORD>(probe.size()), probe.data()) != FALSE;
}

bool RsaOaepSha1EncryptEach(const unsigned char* modulus, std::size_t modulusLength,
                            const unsigned char* publicExponent, std::size_t publicExponentLength,
                            const unsigned char* const inputs[], const std::size_t inputLengths[], std::size_t count,
                            unsigned char* output) {
    if (modulus == nullptr || publicExponent == nullptr || output == nullptr) return false;
    if (count == 0 || inputs == nullptr || inputLengths == nullptr) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (inputs[i] == nullptr && inputLengths[i] != 0) return false;
        if (inputLengths[i] > modulusLength) return false;
    }
    // The provider holds the exponent in 32 bits and the modulus length in
    // bits in a DWORD.
    if (modulusLength == 0 || modulusLength > 0x10000000u || publicExponentLength == 0 || publicExponentLength > 4)
        return false;
    uint32_t exponent = 0;
    for (std::size_t i = 0; i < publicExponentLength; ++i) exponent = (exponent << 8) | publicExponent[i];

    Provider provider;
    if (!provider) return false;

    // PUBLICKEYBLOB: BLOBHEADER, RSAPUBKEY, then the modulus least
    // significant byte first.
    const std::size_t blobSize = kBlobHeaderSize + kRsaPubKeySize + modulusLength;
    SecureBuffer blob;
    if (!blob.Allocate(blobSize)) return false;
    unsigned char* p = blob.Data();
    EncodeBlobHeader(p, PUBLICKEYBLOB, CALG_RSA_KEYX);
    EncodeFixed32(p + kBlobHeaderSize, kRsaPublicMagic);
    // The blob's bit length is the modulus's byte count times 8, also for a
    // modulus whose top byte has leading zero bits: the provider takes
    // bitlen / 8 bytes of modulus from the blob, so the exact bit count of a
    // 2044-bit key would cut its modulus short.
    EncodeFixed32(p + kBlobHeaderSize + 4, static_cast<uint32_t>(modulusLength * 8));
    EncodeFixed32(p + kBlobHeaderSize + 8, exponent);
    unsigned char* littleEndianModulus = p + kBlobHeaderSize + kRsaPubKeySize;
    for (std::size_t i = 0; i < modulusLength; ++i) littleEndianModulus[i] = modulus[modulusLength - 1 - i];
    Key rsa;
    if (!::CryptImportKey(provider.get(), blob.Data(), static_cast<DWORD>(blobSize), 0, 0, rsa.out())) return false;

    // CRYPT_OAEP is RSAES-OAEP with SHA-1, MGF1-SHA-1 and an empty label. The
    // provider works in place and writes each result least significant byte
    // first; the one imported key serves every input.
    SecureBuffer work;
    if (!work.Allocate(modulusLength)) return false;
    for (std::size_t n = 0; n < count; ++n) {
        for (std::size_t i = 0; i < inputLengths[n]; ++i) work.Data()[i] = inputs[n][i];
        DWORD produced = static_cast<DWORD>(inputLengths[n]);
        if (!::CryptEncrypt(rsa.get(), 0, TRUE, CRYPT_OAEP, work.Data(), &produced, static_cast<DWORD>(modulusLength)))
            return false;
        if (produced != modulusLength) return false;
        unsigned char* result = output + n * modulusLength;
        for (std::size_t i = 0; i < modulusLength; ++i) result[i] = work.Data()[modulusLength - 1 - i];
    }
    return true;
}

}  // namespace Tracking::CryptoPrimitives
