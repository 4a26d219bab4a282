/*
 * Makes the inputs for tests of settings and public keys: random key tables, settings documents in
 * clear or sealed form, and hand-built DER public keys. Optional values become XML text, which
 * then passes through the project's own encryption into a file next to a log. Sealing needs key
 * material in place first, which a live ScopedKeyMaterial provides. DER structures come from
 * nested calls of a single element encoder, innermost part first.
 */
#include "SettingsFixture.h"

#include <cstdio>
#include <random>
#include <utility>

#include "Settings/PublicKeyInfo.h"
#include "Settings/TrackingFileIO.h"

namespace TestSupport {

namespace {

// Bytes in each of the two tables; the second one starts at this offset.
constexpr std::size_t kTableSize = 217;

}  // namespace

// The generator is seeded once and shared by later calls without a lock, so threads must not call
// this at the same time.
std::vector<unsigned char> RandomBytes(std::size_t count) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> bytes(count);
    for (auto& b : bytes) b = static_cast<unsigned char>(byte(generator));
    return bytes;
}

std::string HexText(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

ScopedKeyMaterial::ScopedKeyMaterial() : ScopedKeyMaterial(RandomBytes(2 * kTableSize)) {}

// dir_ is declared before path_, so the folder exists when the path is built. env_ is declared
// last and destroyed first, so the variable is restored before the folder goes.
ScopedKeyMaterial::ScopedKeyMaterial(std::vector<unsigned char> bytes)
    : bytes_(std::move(bytes)), path_(dir_ / "filekeys.bin") {
    WriteFileBytes(path_, bytes_);
    env_ = std::make_unique<ScopedEnv>("ZODEZAZO_KEY_MATERIAL", path_);
}

// The byte that picks the offset comes from the other table. With kind 1 and byte 218 equal to
// 0x2B (43), the offset is 43 % 16 = 11 and the key is bytes 11 to 26. A kind that points past the
// material makes at() throw.
std::vector<unsigned char> ScopedKeyMaterial::KindKey(uint32_t kind) const {
    const std::size_t offset = bytes_.at(kTableSize + kind) % 16;
    return std::vector<unsigned char>(bytes_.begin() + offset, bytes_.begin() + offset + 16);
}

// Mirror of KindKey: if byte 1 is 0x25 (37), the offset is 5 and the IV is bytes 222 to 237 of the
// whole material.
std::vector<unsigned char> ScopedKeyMaterial::KindIv(uint32_t kind) const {
    const std::size_t offset = bytes_.at(kind) % 16;
    auto ivTable = bytes_.begin() + kTableSize;
    return std::vector<unsigned char>(ivTable + offset, ivTable + offset + 16);
}

SettingsValues CompleteSettings(const std::vector<unsigned char>& tkSecret) {
    SettingsValues values;
    values.userId = 0x0123456789ABCDEFull;
    values.bundleSize = 1024;
    values.logSizeMax = 1048576;
    values.userSecret = RandomBytes(16);
    values.userInitVector = RandomBytes(16);
    // An empty argument leaves the value absent, so the document gets no TKSecret element rather
    // than an empty one.
    if (!tkSecret.empty()) values.tkSecret = tkSecret;
    values.tkSecretGen = 7;
    return values;
}

std::string MakeSettingsDocument(const SettingsValues& values) {
    std::string text = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<Settings>\n";
    auto add = [&text](const char* name, const std::string& value) {
        text += "  <";
        text += name;
        text += ">";
        text += value;
        text += "</";
        text += name;
        text += ">\n";
    };
    // The test is for presence, not for value: an identifier of 0 is still written, as sixteen
    // zeros.
    if (values.userId) {
        // Sixteen digits and the terminator.
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(*values.userId));
        add("UserID", digits);
    }
    if (values.bundleSize) add("BundleSize", std::to_string(*values.bundleSize));
    if (values.logSizeMax) add("LogSizeMax", std::to_string(*values.logSizeMax));
    if (values.userSecret) add("UserSecret", HexText(*values.userSecret));
    if (values.userInitVector) add("UserInitVector", HexText(*values.userInitVector));
    if (values.tkSecret) add("TKSecret", HexText(*values.tkSecret));
    if (values.tkSecretGen) add("TKSecretGen", std::to_string(*values.tkSecretGen));
    text += "</Settings>\n";
    return text;
}

std::string SettingsPathBeside(const std::string& logPath) {
    return (std::filesystem::path(logPath).parent_path() / "set.xml").string();
}

bool WriteSealedFile(const std::string& path, const std::string& text, uint32_t fileKind) {
    return Tracking::WriteEncryptedFile(path.c_str(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<uint32_t>(text.size()), fileKind);
}

bool WriteSettingsBeside(const std::string& logPath, const SettingsValues& values) {
    return WriteSealedFile(SettingsPathBeside(logPath), MakeSettingsDocument(values));
}

// Lengths below 128 take one byte. Longer ones take a count byte with the top bit set, then the
// length itself: 300 (0x012C) is written as 82 01 2C.
std::vector<unsigned char> DerElement(unsigned char tag, const std::vector<unsigned char>& content) {
    std::vector<unsigned char> out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        std::vector<unsigned char> length;
        // Each lower byte is taken first and pushed back by the next, which leaves the most
        // significant byte in front.
        for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::vector<unsigned char> RsaPublicKeyInfoOf(const std::vector<unsigned char>& modulus,
                                              const std::vector<unsigned char>& exponent) {
    // INTEGERs are signed: a high bit in front takes a zero byte.
    auto integer = [](const std::vector<unsigned char>& value) {
        std::vector<unsigned char> content;
        // An empty value becomes the integer 0, since an INTEGER needs at least one content byte.
        if (value.empty() || (value[0] & 0x80) != 0) content.push_back(0);
        content.insert(content.end(), value.begin(), value.end());
        return DerElement(0x02, content);
    };
    auto concat = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<unsigned char> key = DerElement(0x30, concat(integer(modulus), integer(exponent)));
    const std::vector<unsigned char> algorithm = DerElement(
        0x30, concat(DerElement(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), DerElement(0x05, {})));
    // The zero byte in front of the key is the BIT STRING's count of unused bits.
    return DerElement(0x30, concat(algorithm, DerElement(0x03, concat({0x00}, key))));
}

// Reads the modulus back through the project's decoder and copies it before spki goes out of
// scope. An encoding the decoder refuses gives an empty vector.
std::vector<unsigned char> ModulusOf(const TestRsaKey& key) {
    const std::vector<unsigned char> spki = key.PublicKeyInfo();
    Tracking::RsaPublicKeyParts parts;
    if (!Tracking::DecodeRsaPublicKeyInfo(spki.data(), spki.size(), parts)) return {};
    return std::vector<unsigned char>(parts.modulus, parts.modulus + parts.modulusLength);
}

}  // namespace TestSupport
