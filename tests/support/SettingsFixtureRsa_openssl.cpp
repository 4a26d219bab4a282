// The receiving server's side of the tests, on OpenSSL: key pairs, their
// public forms and RSAES-OAEP decryption.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "SettingsFixture.h"

namespace TestSupport {

struct TestRsaKey::Impl {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_free accepts null, so this also holds when key generation failed.
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

struct BignumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// A non-negative INTEGER in DER: big-endian, a zero byte in front when the
// top bit is set.
std::vector<unsigned char> DerInteger(const BIGNUM* value) {
    // A BIGNUM of zero has no bytes, which the empty check below turns into one zero byte. The
    // exponent 65537 gives 01 00 01 and is encoded as 02 03 01 00 01.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    if (bytes.empty() || (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
    return DerElement(0x02, bytes);
}

std::vector<unsigned char> Concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TestRsaKey::TestRsaKey(int bits) : impl_(std::make_unique<Impl>()), bits_(bits) {
    // The key size is a variadic argument that OpenSSL reads as size_t for RSA, so the cast must
    // stay; a plain int could be read wrongly.
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (impl_->key == nullptr) throw std::runtime_error("RSA key generation failed");
}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
TestRsaKey::~TestRsaKey() = default;
TestRsaKey::TestRsaKey(TestRsaKey&&) noexcept = default;
TestRsaKey& TestRsaKey::operator=(TestRsaKey&&) noexcept = default;

// The lock is held during generation, so two threads never make the same size twice, though a
// request for another size waits too. The map holds pointers that are never replaced once set, so
// returned references stay valid as it grows.
const TestRsaKey& TestRsaKey::Shared(int bits) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<TestRsaKey>> keys;
    std::lock_guard<std::mutex> hold(mutex);
    auto& slot = keys[bits];
    // If generation throws, the slot stays empty and the next call tries again.
    if (!slot) slot = std::make_unique<TestRsaKey>(bits);
    return *slot;
}

std::vector<unsigned char> TestRsaKey::PublicKeyInfo() const {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself and leaves der at its start; it has to go
    // back through OPENSSL_free.
    const int length = i2d_PUBKEY(impl_->key, &der);
    if (length <= 0) throw std::runtime_error("cannot encode the public key");
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::vector<unsigned char> TestRsaKey::RsaPublicKey() const {
    // Both must start as null: OpenSSL then allocates new numbers, which the caller owns. A failed
    // read leaves null, and the check below catches it.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_E, &e);
    std::unique_ptr<BIGNUM, BignumFree> modulus(n), exponent(e);
    if (!modulus || !exponent) throw std::runtime_error("cannot read the key's integers");
    return DerElement(0x30, Concat(DerInteger(modulus.get()), DerInteger(exponent.get())));
}

std::vector<unsigned char> TestRsaKey::PublicKeyInfoWith(const std::vector<unsigned char>& oidContent,
                                                         const std::vector<unsigned char>& parameters) const {
    // The parameters are appended as they are, so they must already be a complete DER element, or
    // empty to leave them out.
    const auto algorithm = DerElement(0x30, Concat(DerElement(0x06, oidContent), parameters));
    const auto bits = DerElement(0x03, Concat({0x00}, RsaPublicKey()));
    return DerElement(0x30, Concat(algorithm, bits));
}

std::vector<unsigned char> TestRsaKey::X500PublicKeyInfo() const {
    // X.509 (1988) gives this identifier the key size in bits as its parameter.
    std::vector<unsigned char> size;
    // 2048 (0x0800) gives 08 00. A size such as 32768 (0x8000) has its top bit set and gets a zero
    // byte in front to stay positive.
    for (int v = bits_; v != 0; v >>= 8) size.insert(size.begin(), static_cast<unsigned char>(v));
    if (size[0] & 0x80) size.insert(size.begin(), 0);
    return PublicKeyInfoWith({0x55, 0x08, 0x01, 0x01}, DerElement(0x02, size));
}

bool TestRsaKey::Decrypt(const unsigned char* input, std::size_t length, std::vector<unsigned char>& plain) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key, nullptr));
    // The order matters: the operation must be initialised before padding is set, and OAEP padding
    // must be chosen before its digests.
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) != 1)
        return false;
    std::size_t size = 0;
    // Without an output buffer this call only reports the largest possible size. The second call
    // decrypts and sets the real length, to which plain is then cut.
    if (EVP_PKEY_decrypt(context.get(), nullptr, &size, input, length) != 1) return false;
    plain.assign(size, 0);
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, input, length) != 1) return false;
    plain.resize(size);
    return true;
}

}  // namespace TestSupport
