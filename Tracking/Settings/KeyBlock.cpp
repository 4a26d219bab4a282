#include "Settings/KeyBlock.h"

#include <cstring>

#include "LogStore/LogFormat.h"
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

    uint32_t firstLength = static_cast<uint32_t>(room - kOffsetFirstValue);
    if (!publicKey.Encrypt(firstPlain.data(), static_cast<uint32_t>(firstPlain.size()),
                           destination + kOffsetFirstValue, firstLength))
        return false;
    EncodeFixed32(destination + kOffsetFirstLength, firstLength);

    // The second value needs its length field and its own room after the
    // first; the room is checked in 64 bits so that it cannot wrap.
    const uint64_t secondLengthOffset = kOffsetFirstValue + static_cast<uint64_t>(firstLength);
    const uint64_t secondValueOffset = secondLengthOffset + 4;
    if (room < secondValueOffset) return false;
    uint32_t secondLength = static_cast<uint32_t>(room - secondValueOffset);
    if (!publicKey.Encrypt(secondPlain.data(), static_cast<uint32_t>(secondPlain.size()),
                           destination + secondValueOffset, secondLength))
        return false;
    EncodeFixed32(destination + secondLengthOffset, secondLength);

    const uint64_t total = kFixedFieldsSize + static_cast<uint64_t>(firstLength) + secondLength;
    // The key block travels as a VEK0 frame of bundle number 0 in both modes.
    FramePrefix frame;
    frame.userId = userId;
    frame.number = kKeyBlockNumber;
    frame.payloadLength = static_cast<uint32_t>(total - kFramePrefixSizeVek0);
    EncodeFramePrefix(0, frame, destination);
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
