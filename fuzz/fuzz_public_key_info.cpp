// The decoding of the server's public key (a DER SubjectPublicKeyInfo) on
// arbitrary bytes. What it returns must point inside the input, within the
// accepted sizes and without leading zero bytes; and where OpenSSL decodes the
// same bytes as an RSA key too, both must have found the same modulus and
// exponent. (OpenSSL accepts some BER forms that the component refuses, so
// a refusal alone is no finding.)

#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "FuzzSupport.h"
#include "Settings/PublicKeyInfo.h"

namespace {

bool Inside(const unsigned char* p, std::size_t length, const uint8_t* data, size_t size) {
    return p >= data && length <= size && static_cast<std::size_t>(p - data) <= size - length;
}

std::vector<unsigned char> BigNumberParam(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    std::vector<unsigned char> bytes;
    if (EVP_PKEY_get_bn_param(key, name, &number) == 1 && number != nullptr && !BN_is_negative(number)) {
        bytes.resize(static_cast<std::size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, bytes.data());
    }
    BN_free(number);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tracking::RsaPublicKeyParts parts;
    const bool decoded = Tracking::DecodeRsaPublicKeyInfo(data, size, parts);
    if (!decoded) return 0;

    FUZZ_CHECK(Inside(parts.modulus, parts.modulusLength, data, size));
    FUZZ_CHECK(Inside(parts.publicExponent, parts.publicExponentLength, data, size));
    FUZZ_CHECK(parts.modulusLength >= Tracking::kMinModulusSize && parts.modulusLength <= Tracking::kMaxModulusSize);
    FUZZ_CHECK(parts.modulus[0] != 0);
    FUZZ_CHECK(parts.publicExponentLength >= 1 && parts.publicExponent[0] != 0);

    // The weakness rule, against the library's own bit counts: at least 1024
    // bits of modulus, an odd exponent of at least 3 (two bits or more).
    BIGNUM* modulus = BN_bin2bn(parts.modulus, static_cast<int>(parts.modulusLength), nullptr);
    BIGNUM* exponent = BN_bin2bn(parts.publicExponent, static_cast<int>(parts.publicExponentLength), nullptr);
    FUZZ_CHECK(modulus != nullptr && exponent != nullptr);
    const bool weak = BN_num_bits(modulus) < 1024 || !BN_is_odd(exponent) || BN_num_bits(exponent) < 2;
    FUZZ_CHECK((Tracking::RsaPublicKeyWeakness(parts) != nullptr) == weak);
    BN_free(modulus);
    BN_free(exponent);

    const unsigned char* p = data;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
    if (key != nullptr) {
        if (EVP_PKEY_is_a(key, "RSA")) {
            const std::vector<unsigned char> n = BigNumberParam(key, OSSL_PKEY_PARAM_RSA_N);
            const std::vector<unsigned char> e = BigNumberParam(key, OSSL_PKEY_PARAM_RSA_E);
            if (!n.empty() && !e.empty()) {
                FUZZ_CHECK(n.size() == parts.modulusLength &&
                           std::memcmp(n.data(), parts.modulus, n.size()) == 0);
                FUZZ_CHECK(e.size() == parts.publicExponentLength &&
                           std::memcmp(e.data(), parts.publicExponent, e.size()) == 0);
            }
        }
        EVP_PKEY_free(key);
    }
    return 0;
}
