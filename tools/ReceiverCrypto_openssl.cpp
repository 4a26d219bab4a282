// The receiver's crypto on OpenSSL.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ReceiverCrypto.h"

namespace Tools {

struct ReceiverKey::Native {
    EVP_PKEY* key = nullptr;
};

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void WipeBytes(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

bool Md5(std::span<const unsigned char> data, std::array<unsigned char, 16>& digest) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    return ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
}

void ReceiverKey::Free::operator()(Native* native) const {
    EVP_PKEY_free(native->key);
    delete native;
}

EVP_PKEY* ReceiverKey::get() const { return native_->key; }

std::size_t ReceiverKey::ModulusBytes() const {
    const int size = EVP_PKEY_get_size(native_->key);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

bool ReceiverKey::DecryptOaepSha1(std::span<const unsigned char> wrapped, std::vector<unsigned char>& plain) const {
    plain.clear();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(native_->key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
        ERR_clear_error();
        return false;
    }
    plain.resize(ModulusBytes() + 1);
    std::size_t plainLength = plain.size();
    const bool decrypted =
        EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLength, wrapped.data(), wrapped.size()) == 1;
    ERR_clear_error();
    if (!decrypted) plainLength = 0;
    // What is cut off is wiped first: the caller wipes only what it is given.
    WipeBytes(plain.data() + plainLength, plain.size() - plainLength);
    plain.resize(plainLength);
    return decrypted;
}

std::optional<ReceiverKey> ReceiverKey::FromPem(std::string_view pem, std::string& error) {
    if (pem.size() > (1u << 20)) {
        error = "the key file is too large to be a PEM private key";
        return std::nullopt;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        error = "out of memory reading the key";
        return std::nullopt;
    }
    // An empty passphrase callback: a protected key fails instead of prompting.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    ERR_clear_error();
    if (!key) {
        error = "not a PEM private key";
        return std::nullopt;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        error = "the private key is not an RSA key";
        return std::nullopt;
    }
    return ReceiverKey(new Native{key});
}

std::optional<ReceiverKey> ReceiverKey::Generate(int bits, std::string& error) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    ERR_clear_error();
    if (!key) {
        error = "cannot generate an RSA-" + std::to_string(bits) + " key";
        return std::nullopt;
    }
    return ReceiverKey(new Native{key});
}

std::vector<unsigned char> ReceiverKey::PublicKeyInfo() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(native_->key, &der);
    std::vector<unsigned char> bytes;
    if (length > 0) bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string ReceiverKey::PrivateKeyPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
    std::string pem;
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), native_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return pem;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length > 0) pem.assign(data, static_cast<std::size_t>(length));
    return pem;
}

bool Sha256(std::span<const unsigned char> data, std::array<unsigned char, 32>& digest) {
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == digest.size();
}

}  // namespace Tools
