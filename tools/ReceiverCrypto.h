#pragma once
// What the reference receiver needs from a crypto library, and nothing more:
// the server's RSA private key read from PEM, RSAES-OAEP decryption with it
// (SHA-1, MGF1-SHA-1, empty label), MD5, SHA-256 for the tools'
// fingerprints, and wiping. OpenSSL gives them on
// Linux (ReceiverCrypto_openssl.cpp), CryptoAPI on Windows
// (ReceiverCrypto_cryptoapi.cpp), where OpenSSL is not there; the decoding
// rules in Receiver.cpp are the same for both.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace Tools {

// Overwrites bytes so that the compiler cannot drop the stores.
void WipeBytes(void* data, std::size_t size);

// MD5 of the bytes; false when the library cannot give it.
bool Md5(std::span<const unsigned char> data, std::array<unsigned char, 16>& digest);
// SHA-256 of the bytes; false when the library cannot give it.
bool Sha256(std::span<const unsigned char> data, std::array<unsigned char, 32>& digest);

// The receiver's RSA private key. Move-only; owns the library's key.
class ReceiverKey {
public:
    // Parses a PEM private key, PKCS #8 ("PRIVATE KEY") or PKCS #1
    // ("RSA PRIVATE KEY"); a passphrase-protected key is refused, never
    // prompted for. On failure returns nothing and sets error to one line.
    static std::optional<ReceiverKey> FromPem(std::string_view pem, std::string& error);
    static std::optional<ReceiverKey> FromPemFile(const std::string& path, std::string& error);

    // Modulus size in bytes: the length of every value this key unwraps.
    std::size_t ModulusBytes() const;

    // RSAES-OAEP decryption of one modulus-sized value; false when it does
    // not decrypt with this key. plain holds the result; the caller wipes it.
    bool DecryptOaepSha1(std::span<const unsigned char> wrapped, std::vector<unsigned char>& plain) const;

    // OpenSSL only: the demo's and the tests' server key, made fresh, and its
    // two halves as they are handed out.
    // A fresh RSA key pair of that many bits.
    static std::optional<ReceiverKey> Generate(int bits, std::string& error);
    // The public half as the settings carry it: DER SubjectPublicKeyInfo.
    std::vector<unsigned char> PublicKeyInfo() const;
    // The private key as unencrypted PKCS #8 PEM, for a file only its owner reads.
    std::string PrivateKeyPem() const;
    EVP_PKEY* get() const;

    // The library's key, defined by the body that is built.
    struct Native;

private:
    struct Free {
        void operator()(Native* native) const;
    };
    explicit ReceiverKey(Native* native) : native_(native) {}
    std::unique_ptr<Native, Free> native_;
};

}  // namespace Tools
