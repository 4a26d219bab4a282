// The cryptographic primitives on OpenSSL 3's libcrypto, through its EVP
// interfaces only.
#include "Settings/CryptoPrimitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <memory>
#include <new>

namespace Tracking::CryptoPrimitives {

namespace {

// Owners of the library's objects: each is released on every path.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The library queues an error record for each failed step; none of them is
// the caller's business, and none should linger for the next caller on this
// thread to trip over.
bool Fail() {
    ERR_clear_error();
    return false;
}

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// One big-endian integer as the library's parameters take it: in the byte
// order of this machine.
void ToNativeOrder(const unsigned char* bigEndian, std::size_t length, unsigned char* out) {
    if constexpr (std::endian::native == std::endian::little)
        std::reverse_copy(bigEndian, bigEndian + length, out);
    else
        std::copy(bigEndian, bigEndian + length, out);
}

// Builds an RSA public key from its two integers, handed to the library as
// one parameter list of its own: a parameter builder would add a big number
// and a list allocation for each integer.
Pkey MakeRsaPublicKey(const unsigned char* modulus, std::size_t modulusLength, const unsigned char* publicExponent,
                      std::size_t publicExponentLength) {
    if (modulusLength == 0 || publicExponentLength == 0 || !FitsInt(modulusLength) ||
        !FitsInt(publicExponentLength))
        return nullptr;
    std::unique_ptr<unsigned char[]> native(new (std::nothrow) unsigned char[modulusLength + publicExponentLength]);
    if (!native) return nullptr;
    unsigned char* const nativeModulus = native.get();
    unsigned char* const nativeExponent = native.get() + modulusLength;
    ToNativeOrder(modulus, modulusLength, nativeModulus);
    ToNativeOrder(publicExponent, publicExponentLength, nativeExponent);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, nativeModulus, modulusLength),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, nativeExponent, publicExponentLength),
        OSSL_PARAM_construct_end(),
    };

    PkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return Pkey(key);
}

}  // namespace

bool AesCbc128(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
               std::size_t length, unsigned char* output) {
    if (length % 16 != 0) return false;
    CipherCtx context(EVP_CIPHER_CTX_new());
    if (!context) return Fail();
    if (EVP_CipherInit_ex2(context.get(), EVP_aes_128_cbc(), key, iv, encrypt ? 1 : 0, nullptr) != 1) return Fail();
    // The padding is applied and checked by the caller, the same for every backend.
    if (EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) return Fail();

    // The library counts in int: long inputs go in slices of whole blocks.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < length) {
        const std::size_t slice = length - done < kSlice ? length - done : kSlice;
        int written = 0;
        if (EVP_CipherUpdate(context.get(), output + done, &written, input + done, static_cast<int>(slice)) != 1 ||
            written != static_cast<int>(slice))
            return Fail();
        done += slice;
    }
    int finalWritten = 0;
    if (EVP_CipherFinal_ex(context.get(), output + done, &finalWritten) != 1 || finalWritten != 0) return Fail();
    return true;
}

bool Md5(const unsigned char* input, std::size_t length, unsigned char* digest) {
    static const unsigned char kNothing = 0;
    unsigned int digestLength = 0;
    if (EVP_Digest(input != nullptr ? input : &kNothing, length, digest, &digestLength, EVP_md5(), nullptr) != 1)
        return Fail();
    return digestLength == 16;
}

bool RandomSourceReady() {
    // OpenSSL's generator is a DRBG that seeds itself from the operating
    // system's secure source and reseeds on its own; RAND_status tells
    // whether it has been seeded well enough to be used.
    return RAND_status() == 1 ? true : Fail();
}

bool RsaOaepSha1EncryptEach(const unsigned char* modulus, std::size_t modulusLength,
                            const unsigned char* publicExponent, std::size_t publicExponentLength,
                            const unsigned char* const inputs[], const std::size_t inputLengths[], std::size_t count,
                            unsigned char* output) {
    if (count == 0 || inputs == nullptr || inputLengths == nullptr || output == nullptr) return false;
    Pkey key = MakeRsaPublicKey(modulus, modulusLength, publicExponent, publicExponentLength);
    if (!key) return Fail();
    if (EVP_PKEY_get_size(key.get()) != static_cast<int>(modulusLength)) return Fail();

    // OAEP with SHA-1 for both the label digest and MGF1; the label stays
    // empty. The three settings go with the initialisation, in one list: set
    // one by one, each would be applied to the provider's context on its own.
    char padding[] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
    char digest[] = "SHA1";
    const OSSL_PARAM oaep[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, padding, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, digest, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // One context for every input: OpenSSL 3 keeps an encryption context
    // initialised after each EVP_PKEY_encrypt, with a fresh seed drawn for
    // each.
    PkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init_ex(context.get(), oaep) != 1) return Fail();

    static const unsigned char kNothing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t written = modulusLength;
        const unsigned char* input = inputs[i] != nullptr ? inputs[i] : &kNothing;
        if (EVP_PKEY_encrypt(context.get(), output + i * modulusLength, &written, input, inputLengths[i]) != 1 ||
            written != modulusLength)
            return Fail();
    }
    return true;
}

}  // namespace Tracking::CryptoPrimitives
