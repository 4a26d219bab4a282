// The receiving server's side of the tests, on Windows' CryptoAPI: key pairs
// made in the AES-capable RSA provider, their public forms and RSAES-OAEP
// decryption. CryptoAPI keeps its integers least significant byte first;
// everything that leaves this file is in the usual big-endian order.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "SettingsFixture.h"

namespace TestSupport {

struct TestRsaKey::Impl {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    std::vector<unsigned char> modulus;   // big-endian, no leading zero bytes
    std::vector<unsigned char> exponent;  // big-endian, no leading zero bytes
    ~Impl() {
        if (key) ::CryptDestroyKey(key);
        if (provider) ::CryptReleaseContext(provider, 0);
    }
};

namespace {

// A non-negative INTEGER in DER: big-endian, a zero byte in front when the
// top bit is set.
std::vector<unsigned char> DerInteger(std::vector<unsigned char> bytes) {
    if (bytes.empty() || (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
    return DerElement(0x02, bytes);
}

std::vector<unsigned char> Concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint32_t Fixed32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::vector<unsigned char> WithoutLeadingZeros(std::vector<unsigned char> bytes) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
    bytes.erase(bytes.begin(), first);
    return bytes;
}

}  // namespace

TestRsaKey::TestRsaKey(int bits) : impl_(std::make_unique<Impl>()), bits_(bits) {
    if (!::CryptAcquireContextA(&impl_->provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        throw std::runtime_error("no RSA provider");
    if (!::CryptGenKey(impl_->provider, CALG_RSA_KEYX, (static_cast<DWORD>(bits) << 16) | CRYPT_EXPORTABLE,
                       &impl_->key))
        throw std::runtime_error("RSA key generation failed");

    // PUBLICKEYBLOB: BLOBHEADER (8 bytes), RSAPUBKEY (magic, bit length,
    // exponent), then the modulus least significant byte first.
    DWORD size = 0;
    if (!::CryptExportKey(impl_->key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) throw std::runtime_error("no export");
    std::vector<unsigned char> blob(size);
    if (!::CryptExportKey(impl_->key, 0, PUBLICKEYBLOB, 0, blob.data(), &size) || size < 20)
        throw std::runtime_error("no export");
    const uint32_t bitLength = Fixed32(blob.data() + 12);
    const uint32_t exponent = Fixed32(blob.data() + 16);
    const std::size_t modulusSize = (bitLength + 7) / 8;
    if (20 + modulusSize > size) throw std::runtime_error("short public key blob");
    impl_->modulus.assign(blob.rend() - static_cast<std::ptrdiff_t>(20 + modulusSize), blob.rend() - 20);
    impl_->modulus = WithoutLeadingZeros(impl_->modulus);
    impl_->exponent = WithoutLeadingZeros({static_cast<unsigned char>(exponent >> 24),
                                           static_cast<unsigned char>(exponent >> 16),
                                           static_cast<unsigned char>(exponent >> 8),
                                           static_cast<unsigned char>(exponent)});
}

TestRsaKey::~TestRsaKey() = default;
TestRsaKey::TestRsaKey(TestRsaKey&&) noexcept = default;
TestRsaKey& TestRsaKey::operator=(TestRsaKey&&) noexcept = default;

const TestRsaKey& TestRsaKey::Shared(int bits) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<TestRsaKey>> keys;
    std::lock_guard<std::mutex> hold(mutex);
    auto& slot = keys[bits];
    if (!slot) slot = std::make_unique<TestRsaKey>(bits);
    return *slot;
}

std::vector<unsigned char> TestRsaKey::RsaPublicKey() const {
    return DerElement(0x30, Concat(DerInteger(impl_->modulus), DerInteger(impl_->exponent)));
}

std::vector<unsigned char> TestRsaKey::PublicKeyInfoWith(const std::vector<unsigned char>& oidContent,
                                                         const std::vector<unsigned char>& parameters) const {
    const auto algorithm = DerElement(0x30, Concat(DerElement(0x06, oidContent), parameters));
    const auto bits = DerElement(0x03, Concat({0x00}, RsaPublicKey()));
    return DerElement(0x30, Concat(algorithm, bits));
}

std::vector<unsigned char> TestRsaKey::PublicKeyInfo() const {
    // rsaEncryption (1.2.840.113549.1.1.1) with NULL parameters, as every
    // library writes it.
    return PublicKeyInfoWith({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, {0x05, 0x00});
}

std::vector<unsigned char> TestRsaKey::X500PublicKeyInfo() const {
    // X.509 (1988) gives this identifier the key size in bits as its parameter.
    std::vector<unsigned char> size;
    for (int v = bits_; v != 0; v >>= 8) size.insert(size.begin(), static_cast<unsigned char>(v));
    if (size[0] & 0x80) size.insert(size.begin(), 0);
    return PublicKeyInfoWith({0x55, 0x08, 0x01, 0x01}, DerElement(0x02, size));
}

bool TestRsaKey::Decrypt(const unsigned char* input, std::size_t length, std::vector<unsigned char>& plain) const {
    // CryptoAPI takes the ciphertext least significant byte first.
    std::vector<unsigned char> work(input, input + length);
    std::reverse(work.begin(), work.end());
    DWORD size = static_cast<DWORD>(work.size());
    if (!::CryptDecrypt(impl_->key, 0, TRUE, CRYPT_OAEP, work.data(), &size)) return false;
    plain.assign(work.begin(), work.begin() + size);
    return true;
}

}  // namespace TestSupport
