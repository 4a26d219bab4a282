// The cryptographic primitives on OpenSSL 3's libcrypto, through its EVP
// interfaces only.
#include "Settings/CryptoPrimitives.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>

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
struct BignumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// The library queues an error record for each failed step; none of them is
// the caller's business, and none should linger for the next caller on this
// thread to trip over.
bool Fail() {
    ERR_clear_error();
    return false;
}

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Builds an RSA public key from its two integers.
Pkey MakeRsaPublicKey(const unsigned char* modulus, std::size_t modulusLength, const unsigned char* publicExponent,
                      std::size_t publicExponentLength) {
    if (!FitsInt(modulusLength) || !FitsInt(publicExponentLength)) return nullptr;
    Bignum n(BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr));
    Bignum e(BN_bin2bn(publicExponent, static_cast<int>(publicExponentLength), nullptr));
    if (!n || !e) return nullptr;

    ParamBld builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) return nullptr;

    PkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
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

    // One context for every input: OpenSSL 3 keeps an encryption context
    // initialised after each EVP_PKEY_encrypt, with a fresh seed drawn for
    // each.
    PkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1) return Fail();
    // OAEP with SHA-1 for both the label digest and MGF1; the label stays empty.
    if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) != 1)
        return Fail();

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
