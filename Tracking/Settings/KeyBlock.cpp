#include "Settings/KeyBlock.h"

#include <cstring>

#include "LogFormat/LogFormat.h"
#include "Settings/Crypto.h"
#include "Settings/Settings.h"
#include "Util/ByteOrder.h"
#include "Util/SecureBuffer.h"

namespace Tracking {

namespace {

// The first 20 bytes are a VEK0 frame prefix with bundle number 0.
constexpr uint32_t kOffsetKeyGeneration = 20;
constexpr uint32_t kOffsetFirstLength = 24;
constexpr uint32_t kOffsetFirstValue = 28;
// The magic, identifier, bundle number, length, generation and the two
// lengths: everything of the block but the two wrapped values.
constexpr uint32_t kFixedFieldsSize = 32;
static_assert(kFramePrefixSizeVek0 == kOffsetKeyGeneration, "the key block's fields follow its frame prefix");

// value | MD5(value): the 32-byte plain text that one wrapped value carries.
bool MakeDigestedValue(const unsigned char* value, std::size_t valueSize, SecureArray<32>& plain) {
    std::memcpy(plain.data(), value, valueSize);
    uint32_t digestLength = static_cast<uint32_t>(plain.size() - valueSize);
    return ComputeMD5(value, static_cast<uint32_t>(valueSize), plain.data() + valueSize, digestLength) &&
           digestLength == kMd5Size;
}

bool BuildInto(const char* logPath, uint64_t userId, unsigned char* destination, uint64_t room, uint32_t& length) {
    // Every field offset below is checked against the room before it is
    // written: a room too small for the fixed fields gets nothing at all.
    if (destination == nullptr || room < kFixedFieldsSize) return false;

    SettingsValues settings;
    if (!ReadSettings(logPath, kSettingsUserSecret | kSettingsUserInitVector | kSettingsTKSecret | kSettingsTKSecretGen,
                      settings))
        return false;
    EncodeFixed32(destination + kOffsetKeyGeneration, static_cast<uint32_t>(settings.tkSecretGen));

    CPublicKey publicKey;
    publicKey.SetKey(settings.tkSecret.data(), settings.tkSecretLength);

    SecureArray<32> firstPlain;
    SecureArray<32> secondPlain;
    if (!MakeDigestedValue(settings.userSecret.data(), settings.userSecret.size(), firstPlain)) return false;
    if (!MakeDigestedValue(settings.userInitVector.data(), settings.userInitVector.size(), secondPlain)) return false;

    // Both values are wrapped in one call under the key decoded once, side by
    // side from the first value's offset. The room left for them is what
    // remains after the fixed fields, the second length among them: the same
    // room that the first value, the second length and the second value need
    // one after another, so a room that fits the first value but not the
    // second fails as before.
    const unsigned char* const plains[] = {firstPlain.data(), secondPlain.data()};
    const std::size_t plainLengths[] = {firstPlain.size(), secondPlain.size()};
    uint32_t wrappedLength = static_cast<uint32_t>(room - kFixedFieldsSize);
    if (!publicKey.EncryptEach(plains, plainLengths, 2, destination + kOffsetFirstValue, wrappedLength)) return false;
    const uint32_t firstLength = wrappedLength / 2;
    const uint32_t secondLength = wrappedLength - firstLength;

    // The second value moves up past its length field, which the room has
    // already been checked to hold.
    const uint64_t secondLengthOffset = kOffsetFirstValue + static_cast<uint64_t>(firstLength);
    const uint64_t secondValueOffset = secondLengthOffset + 4;
    std::memmove(destination + secondValueOffset, destination + secondLengthOffset, secondLength);
    EncodeFixed32(destination + kOffsetFirstLength, firstLength);
    EncodeFixed32(destination + secondLengthOffset, secondLength);

    const uint64_t total = kFixedFieldsSize + static_cast<uint64_t>(firstLength) + secondLength;
    // The key block travels as a VEK0 frame of bundle number 0 in both modes.
    FramePrefix frame;
    frame.userId = userId;
    frame.number = kKeyBlockNumber;
    frame.payloadLength = static_cast<uint32_t>(total - kFramePrefixSizeVek0);
    EncodeFramePrefix(GuidMode::Vek0, frame, destination);
    length = static_cast<uint32_t>(total);
    return true;
}

}  // namespace

bool BuildKeyBlock(const char* logPath, uint64_t userId, unsigned char* destination, uint32_t& length) {
    const uint64_t room = length;
    length = 0;
    uint32_t built = 0;
    if (!BuildInto(logPath, userId, destination, room, built)) return false;
    length = built;
    return true;
}

}  // namespace Tracking
