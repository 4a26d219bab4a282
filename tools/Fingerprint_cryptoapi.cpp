// The fingerprint on Windows, where the tools have no OpenSSL: SHA-256 from
// CryptoAPI's AES provider, which has had it since XP SP3.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include "Fingerprint.h"

namespace Tools {

std::string Fingerprint(std::span<const unsigned char> bytes) {
    static const char digits[] = "0123456789abcdef";
    unsigned char digest[32];
    DWORD length = sizeof digest;
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    bool done = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT) &&
                CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash);
    // CryptHashData takes a DWORD of bytes at a time.
    for (std::size_t at = 0; done && at < bytes.size();) {
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        done = CryptHashData(hash, bytes.data() + at, part, 0);
        at += part;
    }
    done = done && CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) && length == sizeof digest;
    if (hash) CryptDestroyHash(hash);
    if (provider) CryptReleaseContext(provider, 0);
    if (!done) return "????????????????";
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

}  // namespace Tools
