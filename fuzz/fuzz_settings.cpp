// The settings reader on arbitrary text: the input is sealed with the key
// material, as the application seals its document, and read back with every
// output requested, then by one of: a writer laying out a new log from it,
// the log store's bundle-size fallback, the key block; or the same bytes are
// taken as the ciphertext itself, which exercises the decryption's refusals.

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Settings/KeyBlock.h"
#include "Settings/Settings.h"
#include "Settings/TrackingFileIO.h"
#include "UploadController/SettingsBesideLog.h"

namespace {

struct Setup {
    std::string logPath;
    std::string settingsPath;
};

const Setup& GetSetup() {
    static const Setup setup = [] {
        Fuzz::InstallKeyMaterial();
        Setup s;
        s.logPath = Fuzz::WorkPath("settings/events_v1.log");
        s.settingsPath = Fuzz::WorkPath("settings/set.xml");
        return s;
    }();
    return setup;
}

void ReadEverything(const Setup& setup) {
    Tracking::SettingsValues values;
    (void)Tracking::ReadSettings(setup.logPath.c_str(),
                                 Tracking::kSettingsUserIdAndBundleSize | Tracking::kSettingsLogSizeMax |
                                     Tracking::kSettingsUserSecret | Tracking::kSettingsUserInitVector |
                                     Tracking::kSettingsTKSecret | Tracking::kSettingsTKSecretGen,
                                 values);
    FUZZ_CHECK(values.tkSecretLength <= Tracking::kTKSecretCapacity);
}

// A writer lays out a log from whatever the document says; a geometry the
// format cannot hold must make no log rather than a division by zero or a
// wrapped offset.
void CreateLog(const Setup& setup) {
    (void)Tracking::GeometryFromSettings(setup.logPath.c_str());
    if (Tracking::CreateLogFileFromSettings(setup.logPath.c_str(), Tracking::GuidMode::Vek1)) {
        Tracking::LogSnapshot snapshot;
        FUZZ_CHECK(Tracking::ReadLogSnapshot(setup.logPath.c_str(), snapshot));
        FUZZ_CHECK(snapshot.header.slotSize != 0);
        FUZZ_CHECK(snapshot.index.size() >= 1 && snapshot.index.size() <= Tracking::kMaxSlotCount);
        std::remove(setup.logPath.c_str());
    }
}

// No log: the store falls back to the document for the bundle size.
void BundleSizeFallback(const Setup& setup) {
    Tracking::CLogIO io;
    io.SetLogPath(setup.logPath.c_str());
    io.SetSettingsSource(&Tracking::SettingsBesideLog());
    (void)io.GetBundleSize();
    FUZZ_CHECK(io.LockDepth() == 0);
}

void KeyBlock(const Setup& setup) {
    static unsigned char block[8192];
    uint32_t length = sizeof block;
    if (Tracking::BuildKeyBlock(setup.logPath.c_str(), 0x0123456789ABCDEFull, block, length))
        FUZZ_CHECK(length > 28 && length <= sizeof block);
    else
        FUZZ_CHECK(length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& setup = GetSetup();
    if (size > 300000) return 0;

    // Each input takes the full read and one of the other readers, chosen
    // by its length so that a crash replays the same way.
    if (Tracking::WriteEncryptedFile(setup.settingsPath.c_str(), data, static_cast<uint32_t>(size),
                                     Tracking::kSettingsFileKind)) {
        ReadEverything(setup);
        switch (size % 4) {
            case 0: CreateLog(setup); break;
            case 1: BundleSizeFallback(setup); break;
            case 2: KeyBlock(setup); break;
            default: break;
        }
    }
    if (size % 4 == 3) {
        // The input as the sealed file itself.
        Fuzz::WriteWholeFile(setup.settingsPath, data, size);
        ReadEverything(setup);
    }
    return 0;
}
