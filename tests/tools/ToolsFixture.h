#pragma once
// An installation as the application leaves it: a base folder whose
// components/ek holds the sealed settings (with the shared receiver key's
// public half) and a log written by the writer library, file key material
// for this process and for the tool's children, and the receiver's private
// key in a PEM file.

#include <cstdint>
#include <string>
#include <vector>

#include "LogFormat/LogFormat.h"
#include "Receiver.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "ToolRunner.h"

namespace ToolsTest {

using Bytes = std::vector<unsigned char>;

// A fresh RSA-2048 pair; throws when none can be made.
Tools::ReceiverKey GenerateReceiverKey();
// One RSA-2048 pair for the whole test program.
const Tools::ReceiverKey& SharedReceiverKey();

// A payload whose bytes follow from seed and length.
Bytes PayloadFor(uint32_t seed, std::size_t length);

class Installation {
public:
    // Settings sealed beside the log; no log yet.
    explicit Installation(Tracking::GuidMode guidMode = Tracking::GuidMode::Vek1);

    // Creates the log from the settings and adds one bundle per length.
    void WriteLog(const std::vector<std::size_t>& lengths);

    const std::string& Base() const { return base_; }
    const std::string& LogPath() const { return logPath_; }
    std::string SettingsPath() const;
    const std::string& KeyPemPath() const { return keyPem_; }
    const std::string& KeyMaterialPath() const { return keys_.Path(); }
    std::string RegistryPath() const;
    const TestSupport::SettingsValues& Values() const { return values_; }
    const std::vector<Bytes>& Payloads() const { return payloads_; }
    Tracking::GuidMode GuidMode() const { return guidMode_; }
    // The variables a child tool needs to see this installation.
    std::vector<EnvChange> Env() const;
    // The folder that holds everything of the installation but the key
    // material: what a command must leave alone when it fails.
    const std::filesystem::path& Root() const { return root_.path(); }

private:
    TestSupport::ScopedKeyMaterial keys_;
    TestSupport::TempDir root_;
    Tracking::GuidMode guidMode_;
    std::string base_;
    std::string logPath_;
    std::string keyPem_;
    TestSupport::SettingsValues values_;
    std::vector<Bytes> payloads_;
};

}  // namespace ToolsTest
