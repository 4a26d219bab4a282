#pragma once
// Test-side helpers for everything that reads the settings: file key material,
// sealed settings documents, and the receiving server's RSA key pair.
//
// Link: zodezazo_settings_fixture (defined in tests/Settings/CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace TestSupport {

std::vector<unsigned char> RandomBytes(std::size_t count);
// Lower-case hexadecimal digits, two per byte, no separators.
std::string HexText(const std::vector<unsigned char>& bytes);

// File key material (FileKeyTable then FileIVTable, 434 bytes) in a temporary
// file, with ZODEZAZO_KEY_MATERIAL pointing at it for the life of the object.
class ScopedKeyMaterial {
public:
    // Random tables.
    ScopedKeyMaterial();
    // The given bytes, of any length (a wrong length lets a test see the refusal).
    explicit ScopedKeyMaterial(std::vector<unsigned char> bytes);

    const std::vector<unsigned char>& Bytes() const { return bytes_; }
    const std::string& Path() const { return path_; }
    // Key and IV of a file kind, computed here from the tables for comparison:
    // key = FileKeyTable from FileIVTable[kind] % 16, IV = FileIVTable from
    // FileKeyTable[kind] % 16, 16 bytes each.
    std::vector<unsigned char> KindKey(uint32_t kind) const;
    std::vector<unsigned char> KindIv(uint32_t kind) const;

private:
    TempDir dir_;
    std::vector<unsigned char> bytes_;
    std::string path_;
    std::unique_ptr<ScopedEnv> env_;
};

// The values of a settings document; an absent value gives no element.
struct SettingsValues {
    std::optional<uint64_t> userId;      // written as 16 hexadecimal digits
    std::optional<uint32_t> bundleSize;
    std::optional<uint32_t> logSizeMax;
    std::optional<std::vector<unsigned char>> userSecret;
    std::optional<std::vector<unsigned char>> userInitVector;
    std::optional<std::vector<unsigned char>> tkSecret;  // DER SubjectPublicKeyInfo
    std::optional<int32_t> tkSecretGen;
};

// A complete set: user identifier 0x0123456789ABCDEF, bundle size 1024, log
// size 1048576, random secret and IV, tkSecret given (may be empty for none),
// generation 7.
SettingsValues CompleteSettings(const std::vector<unsigned char>& tkSecret);

// The document text: <Settings> with one child per present value, ending in
// a line break (the reader takes the last byte for the terminator).
std::string MakeSettingsDocument(const SettingsValues& values);

// Path of "set.xml" in the folder of logPath.
std::string SettingsPathBeside(const std::string& logPath);

// Encrypts text with the project's WriteEncryptedFile (default: kind 1, the
// settings document) into path. Needs key material in place.
bool WriteSealedFile(const std::string& path, const std::string& text, uint32_t fileKind = 1);
// MakeSettingsDocument + WriteSealedFile into "set.xml" beside logPath.
bool WriteSettingsBeside(const std::string& logPath, const SettingsValues& values);

// One DER element: tag, length, content.
std::vector<unsigned char> DerElement(unsigned char tag, const std::vector<unsigned char>& content);

// The receiving server's side: an RSA key pair.
class TestRsaKey {
public:
    // Generates a fresh pair of the given size (1024, 2048, 4096...).
    explicit TestRsaKey(int bits);
    ~TestRsaKey();
    TestRsaKey(TestRsaKey&&) noexcept;
    TestRsaKey& operator=(TestRsaKey&&) noexcept;
    TestRsaKey(const TestRsaKey&) = delete;
    TestRsaKey& operator=(const TestRsaKey&) = delete;

    // One pair per size per test process; key generation is slow.
    static const TestRsaKey& Shared(int bits);

    int Bits() const { return bits_; }
    std::size_t ModulusSize() const { return static_cast<std::size_t>((bits_ + 7) / 8); }

    // DER SubjectPublicKeyInfo with algorithm rsaEncryption, as the library encodes it.
    std::vector<unsigned char> PublicKeyInfo() const;
    // The same key under the X.500 RSA identifier 2.5.8.1.1 (parameter: key size).
    std::vector<unsigned char> X500PublicKeyInfo() const;
    // The same key under any algorithm identifier (OID content octets) and parameters.
    std::vector<unsigned char> PublicKeyInfoWith(const std::vector<unsigned char>& oidContent,
                                                 const std::vector<unsigned char>& parameters) const;
    // The PKCS #1 RSAPublicKey (modulus, exponent).
    std::vector<unsigned char> RsaPublicKey() const;

    // RSAES-OAEP decryption with SHA-1, MGF1-SHA-1, empty label. False when
    // the input does not decrypt.
    bool Decrypt(const unsigned char* input, std::size_t length, std::vector<unsigned char>& plain) const;
    bool Decrypt(const std::vector<unsigned char>& input, std::vector<unsigned char>& plain) const {
        return Decrypt(input.data(), input.size(), plain);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int bits_ = 0;
};

// A SubjectPublicKeyInfo (rsaEncryption) of the given modulus and public
// exponent, big-endian without leading zero bytes: a key no receiver made,
// for the refusals of weak keys.
std::vector<unsigned char> RsaPublicKeyInfoOf(const std::vector<unsigned char>& modulus,
                                              const std::vector<unsigned char>& exponent);
// The modulus of a key pair, big-endian without leading zero bytes.
std::vector<unsigned char> ModulusOf(const TestRsaKey& key);

}  // namespace TestSupport
