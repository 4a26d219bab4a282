#include "ToolsFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "LogWriter/LogWriter.h"
#include "UploadCycle.h"

namespace ToolsTest {

namespace fs = std::filesystem;

Tools::ReceiverKey GenerateReceiverKey() {
    std::string error;
    std::optional<Tools::ReceiverKey> made = Tools::ReceiverKey::Generate(2048, error);
    if (!made) throw std::runtime_error(error);
    return std::move(*made);
}

const Tools::ReceiverKey& SharedReceiverKey() {
    // Made at the first call and kept until the program ends. If generation throws, the next call
    // tries again.
    static const Tools::ReceiverKey key = GenerateReceiverKey();
    return key;
}

Bytes PayloadFor(uint32_t seed, std::size_t length) {
    Bytes bytes(length);
    // The cast keeps the low eight bits. Seed 1 with length 3 gives 34, 45, 56.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed * 29 + i * 11 + 5);
    return bytes;
}

Installation::Installation(Tracking::GuidMode guidMode) : guidMode_(guidMode) {
    base_ = root_ / "base";
    fs::create_directories(fs::path(base_) / "components" / "ek");
    logPath_ = (fs::path(base_) / "components" / "ek" /
                (guidMode == Tracking::GuidMode::Vek1 ? "events_v1.log" : "events.log"))
                   .string();
    if (guidMode == Tracking::GuidMode::Vek0) {
        fs::create_directories(fs::path(base_) / "components" / "PlacementConfiguration");
        TestSupport::WriteFileText(fs::path(base_) / "components" / "PlacementConfiguration" / "NFDFeature.dat",
                                   "[TrackingGUID]\r\nGUIDON=0\r\n");
    }
    values_ = TestSupport::CompleteSettings(SharedReceiverKey().PublicKeyInfo());
    EXPECT_TRUE(TestSupport::WriteSettingsBeside(logPath_, values_));
    keyPem_ = root_ / "receiver_key.pem";
    TestSupport::WriteFileText(keyPem_, SharedReceiverKey().PrivateKeyPem());
    fs::create_directories(RegistryPath());
}

void Installation::WriteLog(const std::vector<std::size_t>& lengths) {
    ASSERT_TRUE(Tracking::CreateLogFileFromSettings(logPath_.c_str(), guidMode_));
    for (std::size_t length : lengths) {
        // Bundle numbers start at 1 and go on across calls, since they follow from the payloads
        // kept so far. The number also seeds the payload, so equal lengths still get different
        // bytes.
        const uint32_t number = static_cast<uint32_t>(payloads_.size() + 1);
        payloads_.push_back(PayloadFor(number, length));
        ASSERT_EQ(TestSupport::WriteBundle(logPath_, guidMode_, payloads_.back()), number);
    }
}

std::string Installation::SettingsPath() const { return TestSupport::SettingsPathBeside(logPath_); }

std::string Installation::RegistryPath() const { return root_ / "registry"; }

std::vector<EnvChange> Installation::Env() const {
    return {{"ZODEZAZO_KEY_MATERIAL", keys_.Path()},
            {"ZODEZAZO_REGISTRY", RegistryPath()},
            {"XDG_CONFIG_HOME", root_ / "config"},
            {"ZODEZAZO_DEBUG_OUTPUT", "", true}};
}

}  // namespace ToolsTest
