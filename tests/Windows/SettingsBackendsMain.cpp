// Entry point of test_windows_settings. Besides running the tests it has one
// helper mode for the cross-check against OpenSSL (oaep-interop.sh):
//
//   --oaep-encrypt SPKI-HEX PLAIN-HEX
//       wraps PLAIN with CPublicKey under the DER SubjectPublicKeyInfo SPKI
//       and prints the result in hexadecimal; exits 0, or 1 when the
//       encryption failed, 3 on bad arguments.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Settings/Crypto.h"

namespace {

bool FromHex(const std::string& hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

int OaepEncrypt(const char* spkiHex, const char* plainHex) {
    std::vector<unsigned char> spki, plain;
    if (!FromHex(spkiHex, spki) || !FromHex(plainHex, plain)) return 3;
    Tracking::CPublicKey key;
    key.SetKey(spki.data(), static_cast<uint32_t>(spki.size()));
    std::vector<unsigned char> out(1024);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (!Tracking::CreateOaepRandom() ||
        !key.Encrypt(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), length))
        return 1;
    for (uint32_t i = 0; i < length; ++i) std::printf("%02x", out[i]);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--oaep-encrypt") return argc == 4 ? OaepEncrypt(argv[2], argv[3]) : 3;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
