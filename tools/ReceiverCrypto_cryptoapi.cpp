// The receiver's crypto on Windows' CryptoAPI: crypt32 reads the PEM's
// base64 and the RSA key's DER, the AES-capable RSA provider imports the key
// and decrypts (its CRYPT_OAEP is SHA-1 with MGF1-SHA-1 and the empty label)
// and hashes, for the receiver and for the tools' fingerprints. Wine's crypt32 has no decoder for PKCS_PRIVATE_KEY_INFO (it
// fails with ERROR_FILE_NOT_FOUND), so the PKCS #8 envelope around the RSA
// key is taken apart here; it is three fields.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ReceiverCrypto.h"

namespace Tools {

struct ReceiverKey::Native {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    std::size_t modulusBytes = 0;
};

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr std::size_t kPemLimit = 1u << 20;

HCRYPTPROV AcquireProvider() {
    HCRYPTPROV provider = 0;
    if (!::CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return 0;
    return provider;
}

// What crypt32 allocated for a decoded object, wiped (it is key material)
// and freed with it.
struct DecodedObject {
    void* data = nullptr;
    DWORD size = 0;
    DecodedObject() = default;
    DecodedObject(const DecodedObject&) = delete;
    DecodedObject& operator=(const DecodedObject&) = delete;
    ~DecodedObject() {
        if (data) {
            ::SecureZeroMemory(data, size);
            ::LocalFree(data);
        }
    }
    bool Decode(LPCSTR type, const BYTE* der, DWORD length) {
        return ::CryptDecodeObjectEx(kEncoding, type, der, length, CRYPT_DECODE_ALLOC_FLAG, nullptr, &data,
                                     &size) != FALSE;
    }
};

// One PEM block: its label and the base64 text between its lines.
struct PemBlock {
    std::string_view label;
    std::string_view body;
};

// The first block whose label names a private key, as OpenSSL picks it:
// other blocks (a certificate in front, say) are passed over.
std::optional<PemBlock> FindPrivateKeyBlock(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    constexpr std::string_view kKeySuffix = "PRIVATE KEY";
    std::size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t labelAt = at + kBegin.size();
        const std::size_t labelEnd = pem.find(kDashes, labelAt);
        if (labelEnd == std::string_view::npos) return std::nullopt;
        const std::string_view label = pem.substr(labelAt, labelEnd - labelAt);
        const std::string end = "-----END " + std::string(label) + "-----";
        const std::size_t bodyAt = labelEnd + kDashes.size();
        const std::size_t endAt = pem.find(end, bodyAt);
        if (endAt == std::string_view::npos) return std::nullopt;
        if (label.size() >= kKeySuffix.size() && label.substr(label.size() - kKeySuffix.size()) == kKeySuffix)
            return PemBlock{label, pem.substr(bodyAt, endAt - bodyAt)};
        at = endAt + end.size();
    }
    return std::nullopt;
}

// One DER element inside [at, end): its tag and its contents. Every length
// is checked against what is left before anything is read.
struct DerElement {
    BYTE tag = 0;
    const BYTE* contents = nullptr;
    std::size_t length = 0;
};

bool ReadDer(const BYTE*& at, const BYTE* end, DerElement& element) {
    const uint64_t left = static_cast<uint64_t>(end - at);
    if (left < 2) return false;
    element.tag = at[0];
    uint64_t length = at[1];
    uint64_t header = 2;
    if (length & 0x80) {
        const uint64_t lengthBytes = length & 0x7F;
        if (lengthBytes == 0 || lengthBytes > 4 || left < header + lengthBytes) return false;
        length = 0;
        for (uint64_t i = 0; i < lengthBytes; ++i) length = (length << 8) | at[header + i];
        header += lengthBytes;
    }
    if (length > left - header) return false;
    element.contents = at + header;
    element.length = static_cast<std::size_t>(length);
    at += header + length;
    return true;
}

enum class Pkcs8 { Rsa, OtherAlgorithm, Malformed };

// PrivateKeyInfo: SEQUENCE { INTEGER version, SEQUENCE { OID, parameters },
// OCTET STRING key, [0] attributes OPTIONAL }; gives the RSA key's DER.
Pkcs8 UnwrapPkcs8(const std::vector<BYTE>& der, const BYTE*& key, std::size_t& keyLength) {
    constexpr BYTE kSequence = 0x30, kInteger = 0x02, kObjectId = 0x06, kOctetString = 0x04;
    static const BYTE kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    const BYTE* at = der.data();
    const BYTE* const end = der.data() + der.size();
    DerElement info, version, algorithm, oid, privateKey;
    if (!ReadDer(at, end, info) || info.tag != kSequence || at != end) return Pkcs8::Malformed;
    at = info.contents;
    const BYTE* const infoEnd = info.contents + info.length;
    if (!ReadDer(at, infoEnd, version) || version.tag != kInteger || !ReadDer(at, infoEnd, algorithm) ||
        algorithm.tag != kSequence || !ReadDer(at, infoEnd, privateKey) || privateKey.tag != kOctetString)
        return Pkcs8::Malformed;
    const BYTE* inAlgorithm = algorithm.contents;
    if (!ReadDer(inAlgorithm, algorithm.contents + algorithm.length, oid) || oid.tag != kObjectId)
        return Pkcs8::Malformed;
    if (oid.length != sizeof kRsaEncryption || std::memcmp(oid.contents, kRsaEncryption, oid.length) != 0)
        return Pkcs8::OtherAlgorithm;
    key = privateKey.contents;
    keyLength = privateKey.length;
    return Pkcs8::Rsa;
}

bool DecodeBase64(std::string_view text, std::vector<BYTE>& der) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                                nullptr, nullptr) ||
        size == 0)
        return false;
    der.resize(size);
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, der.data(), &size,
                                nullptr, nullptr))
        return false;
    der.resize(size);
    return true;
}

}  // namespace

void WipeBytes(void* data, std::size_t size) { ::SecureZeroMemory(data, size); }

namespace {

// A digest from the AES-capable provider, which has had SHA-256 since XP SP3.
template <std::size_t N>
bool Digest(ALG_ID algorithm, std::span<const unsigned char> data, std::array<unsigned char, N>& digest) {
    const HCRYPTPROV provider = AcquireProvider();
    HCRYPTHASH hash = 0;
    bool done = provider && ::CryptCreateHash(provider, algorithm, 0, 0, &hash);
    // CryptHashData takes a DWORD of bytes at a time, and wants a real
    // pointer even for no bytes.
    static const BYTE kNothing = 0;
    if (done && data.empty()) done = ::CryptHashData(hash, &kNothing, 0, 0);
    for (std::size_t at = 0; done && at < data.size();) {
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size() - at, 1u << 30));
        done = ::CryptHashData(hash, data.data() + at, part, 0);
        at += part;
    }
    DWORD length = static_cast<DWORD>(digest.size());
    done = done && ::CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0) && length == digest.size();
    if (hash) ::CryptDestroyHash(hash);
    if (provider) ::CryptReleaseContext(provider, 0);
    return done;
}

}  // namespace

bool Md5(std::span<const unsigned char> data, std::array<unsigned char, 16>& digest) {
    return Digest(CALG_MD5, data, digest);
}

bool Sha256(std::span<const unsigned char> data, std::array<unsigned char, 32>& digest) {
    return Digest(CALG_SHA_256, data, digest);
}

void ReceiverKey::Free::operator()(Native* native) const {
    if (native->key) ::CryptDestroyKey(native->key);
    if (native->provider) ::CryptReleaseContext(native->provider, 0);
    delete native;
}

std::size_t ReceiverKey::ModulusBytes() const { return native_->modulusBytes; }

bool ReceiverKey::DecryptOaepSha1(std::span<const unsigned char> wrapped, std::vector<unsigned char>& plain) const {
    plain.clear();
    if (wrapped.empty() || wrapped.size() > native_->modulusBytes) return false;
    // CryptoAPI takes the big-endian integer of the wire least significant
    // byte first.
    plain.assign(wrapped.rbegin(), wrapped.rend());
    DWORD length = static_cast<DWORD>(plain.size());
    if (!::CryptDecrypt(native_->key, 0, TRUE, CRYPT_OAEP, plain.data(), &length) || length > plain.size()) {
        WipeBytes(plain.data(), plain.size());
        plain.clear();
        return false;
    }
    WipeBytes(plain.data() + length, plain.size() - length);
    plain.resize(length);
    return true;
}

std::optional<ReceiverKey> ReceiverKey::FromPem(std::string_view pem, std::string& error) {
    if (pem.size() > kPemLimit) {
        error = "the key file is too large to be a PEM private key";
        return std::nullopt;
    }
    const std::optional<PemBlock> block = FindPrivateKeyBlock(pem);
    // A passphrase-protected key, in either form, is refused as not readable.
    if (!block || block->label == "ENCRYPTED PRIVATE KEY" ||
        block->body.find("Proc-Type:") != std::string_view::npos) {
        error = "not a PEM private key";
        return std::nullopt;
    }
    const bool pkcs8 = block->label == "PRIVATE KEY";
    if (!pkcs8 && block->label != "RSA PRIVATE KEY") {
        error = "the private key is not an RSA key";
        return std::nullopt;
    }
    std::vector<BYTE> der;
    bool rsa = true;
    bool parsed = DecodeBase64(block->body, der);
    const BYTE* rsaKey = der.data();
    std::size_t rsaKeyLength = der.size();
    if (parsed && pkcs8) {
        const Pkcs8 form = UnwrapPkcs8(der, rsaKey, rsaKeyLength);
        rsa = form != Pkcs8::OtherAlgorithm;
        parsed = form == Pkcs8::Rsa;
    }
    DecodedObject rsaBlob;
    parsed = parsed && rsaKeyLength <= 0xFFFFFFFFu &&
             rsaBlob.Decode(PKCS_RSA_PRIVATE_KEY, rsaKey, static_cast<DWORD>(rsaKeyLength));
    WipeBytes(der.data(), der.size());
    if (!rsa) {
        error = "the private key is not an RSA key";
        return std::nullopt;
    }
    if (!parsed || rsaBlob.size < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
        error = "not a PEM private key";
        return std::nullopt;
    }
    const auto* publicPart =
        reinterpret_cast<const RSAPUBKEY*>(static_cast<const BYTE*>(rsaBlob.data) + sizeof(BLOBHEADER));
    auto native = std::make_unique<Native>();
    native->modulusBytes = (publicPart->bitlen + 7) / 8;
    native->provider = AcquireProvider();
    if (!native->provider ||
        !::CryptImportKey(native->provider, static_cast<const BYTE*>(rsaBlob.data), rsaBlob.size, 0, 0,
                          &native->key)) {
        Free{}(native.release());
        error = "the RSA private key does not import into CryptoAPI";
        return std::nullopt;
    }
    return ReceiverKey(native.release());
}

}  // namespace Tools
