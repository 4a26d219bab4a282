#include "Settings/Settings.h"

#include <cstring>

#include "Platform/FileSystem.h"
#include "Settings/XmlReader.h"
#include "Util/SecureBuffer.h"
#include "Settings/TrackingFileIO.h"

namespace Tracking {

namespace {

// The reader's buffer: the most plain text a settings document may have.
constexpr uint32_t kSettingsBufferSize = 204800;

bool IsHexSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// White space as the C runtime's number conversions skip it.
bool IsDecimalSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Any character that is not a hexadecimal digit counts as 0.
unsigned char HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
}

const char* SkipHexSpace(const char* p) {
    while (IsHexSpace(*p)) ++p;
    return p;
}

// Unsigned decimal text: leading white space, then digits up to the first
// other character. Text without digits reads as 0; a number past 32 bits
// stays at the largest 32-bit value, as the 32-bit C runtime's conversion does.
uint32_t ParseUnsignedDecimal(const char* text) {
    const char* p = text;
    while (IsDecimalSpace(*p)) ++p;
    uint64_t value = 0;
    for (; IsDigit(*p); ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull + 1;  // stays above the limit, cannot wrap
    }
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Signed decimal text: leading white space, an optional sign, digits. Values
// beyond 32 bits stay at the nearest end of the signed 32-bit range.
int32_t ParseSignedDecimal(const char* text) {
    const char* p = text;
    while (IsDecimalSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    uint64_t magnitude = 0;
    for (; IsDigit(*p); ++p) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
}

// Looks up one child of the settings element and takes its text; child
// holds the element then.
XmlLookup ReadChildText(const CXmlNode& settings, const char* name, CXmlNode& child, SecureBuffer& text) {
    const XmlLookup found = settings.SelectChild(name, child);
    if (found != XmlLookup::Found) return found;
    return child.GetText(text) ? XmlLookup::Found : XmlLookup::Failed;
}

}  // namespace

bool GetSettingsPath(const char* logPath, char* out, std::size_t capacity) {
    char drive[Platform::kMaxPath];
    char directory[Platform::kMaxPath];
    Platform::SplitPath(logPath, drive, directory, nullptr, nullptr);
    return Platform::MakePath(out, capacity, drive, directory, "set", ".xml");
}

namespace {

// One child element of Settings: the request that asks for it, whether its
// absence makes the verdict false, the value it has before the lookup (when
// it has a default of its own), and how its text becomes the value.
struct SettingsElement {
    const char* name;
    uint32_t request;
    bool countsTowardVerdict;
    void (*preset)(SettingsValues& values);
    void (*store)(const char* text, SettingsValues& values);
};

// The lookups in their fixed order.
const SettingsElement kSettingsElements[] = {
    {"UserID", kSettingsUserIdAndBundleSize, true, nullptr,
     [](const char* text, SettingsValues& v) {
         // Most significant byte first. A value of fewer than 16 digits
         // replaces only the leading bytes; the others keep the caller's.
         unsigned char bytes[8];
         for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v.userId >> (56 - 8 * i));
         DecodeHex(bytes, sizeof bytes, text);
         uint64_t userId = 0;
         for (unsigned char b : bytes) userId = (userId << 8) | b;
         v.userId = userId;
     }},
    {"BundleSize", kSettingsUserIdAndBundleSize, false, [](SettingsValues& v) { v.bundleSize = 1024; },
     [](const char* text, SettingsValues& v) { v.bundleSize = static_cast<uint16_t>(ParseUnsignedDecimal(text)); }},
    {"LogSizeMax", kSettingsLogSizeMax, false, [](SettingsValues& v) { v.logSizeMax = 1048576; },
     [](const char* text, SettingsValues& v) { v.logSizeMax = ParseUnsignedDecimal(text); }},
    {"UserSecret", kSettingsUserSecret, true, nullptr,
     [](const char* text, SettingsValues& v) {
         DecodeHex(v.userSecret.data(), static_cast<uint32_t>(kUserSecretSize), text);
     }},
    {"UserInitVector", kSettingsUserInitVector, true, nullptr,
     [](const char* text, SettingsValues& v) {
         DecodeHex(v.userInitVector.data(), static_cast<uint32_t>(kUserInitVectorSize), text);
     }},
    {"TKSecret", kSettingsTKSecret, true, nullptr,
     [](const char* text, SettingsValues& v) {
         const uint32_t capacity = v.tkSecretLength < kTKSecretCapacity ? v.tkSecretLength : kTKSecretCapacity;
         v.tkSecretLength = DecodeHex(v.tkSecret.data(), capacity, text);
     }},
    {"TKSecretGen", kSettingsTKSecretGen, true, nullptr,
     [](const char* text, SettingsValues& v) { v.tkSecretGen = ParseSignedDecimal(text); }},
};
constexpr std::size_t kSettingsElementCount = sizeof(kSettingsElements) / sizeof(kSettingsElements[0]);

// The verdict when reading stops before element first: false if a value
// that counts is still outstanding.
bool VerdictStoppingAt(std::size_t first, uint32_t request, bool verdict) {
    for (std::size_t i = first; i < kSettingsElementCount; ++i)
        if (kSettingsElements[i].countsTowardVerdict && (request & kSettingsElements[i].request) != 0) return false;
    return verdict;
}

}  // namespace

bool ReadSettings(const char* logPath, uint32_t request, SettingsValues& values) {
    if (logPath == nullptr) return false;

    char path[Platform::kMaxPath];
    if (!GetSettingsPath(logPath, path, sizeof path)) return false;

    // The decrypted document holds the user's secrets: it lives only in wiped
    // memory, sized to the file, and the parser works on it in place.
    SecureBuffer plain;
    if (!ReadEncryptedFile(path, plain, kSettingsBufferSize, kSettingsFileKind)) return false;
    const std::size_t plainLength = plain.Size();

    // The last byte of the content is taken as its terminator, as the
    // application that writes the document expects.
    if (plainLength > 0) plain.Data()[plainLength - 1] = 0;
    char* text = reinterpret_cast<char*>(plain.Data());
    const void* firstZero = std::memchr(text, 0, plainLength);
    const std::size_t textLength =
        firstZero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(firstZero) - text) : 0;

    CXmlDocument document;
    if (!document.Create()) return false;
    document.Load(text, textLength);

    // Without a settings element nothing is changed.
    CXmlNode settings;
    if (document.SelectSingleNode("//Settings", settings) != XmlLookup::Found)
        return VerdictStoppingAt(0, request, true);

    bool verdict = true;
    // One node and one buffer serve every lookup.
    CXmlNode child;
    SecureBuffer value;
    for (std::size_t i = 0; i < kSettingsElementCount; ++i) {
        const SettingsElement& element = kSettingsElements[i];
        if ((request & element.request) == 0) continue;
        if (element.preset != nullptr) element.preset(values);
        const XmlLookup found = ReadChildText(settings, element.name, child, value);
        // An error of the parser ends the reading here.
        if (found == XmlLookup::Failed) return VerdictStoppingAt(i, request, verdict);
        if (found == XmlLookup::Found)
            element.store(value.Text(), values);
        else if (element.countsTowardVerdict)
            verdict = false;
    }
    return verdict;
}

uint32_t DecodeHex(unsigned char* out, uint32_t capacity, const char* text) {
    if (text == nullptr || (out == nullptr && capacity != 0)) return 0;
    const char* p = SkipHexSpace(text);
    if (*p == '\0') return 0;
    uint32_t count = 0;
    while (count < capacity) {
        // A lone last digit makes no byte.
        if (p[1] == '\0') break;
        out[count++] = static_cast<unsigned char>((HexDigitValue(p[0]) << 4) | HexDigitValue(p[1]));
        p = SkipHexSpace(p + 2);
        if (*p == '\0') break;
    }
    return count;
}

}  // namespace Tracking
