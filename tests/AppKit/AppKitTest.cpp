// The application's kit through its C interface alone, as an application
// calls it; the log and the settings it leaves are read back with the
// component's own libraries (log store, settings reader), which play the
// other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Settings/Settings.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "zodezazo_app.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// An installation below a fresh base folder, with components/ek made and
// key material in place; the feature file only when a GUID mode is given.
class Installation {
public:
    explicit Installation(int guidMode = -1) : base_(dir_.path() / "app") {
        fs::create_directories(base_ / "components" / "ek");
        if (guidMode >= 0)
            TestSupport::WriteFileText(base_ / "components" / "PlacementConfiguration" / "NFDFeature.dat",
                                       "[TrackingGUID]\r\nGUIDON=" + std::to_string(guidMode) + "\r\n");
    }

    std::string Base() const { return base_.string(); }
    fs::path Ek() const { return base_ / "components" / "ek"; }
    std::string LogPath(int guidMode = 1) const {
        return (Ek() / (guidMode == 1 ? "events_v1.log" : "events.log")).string();
    }
    std::string SettingsPath() const { return (Ek() / "set.xml").string(); }
    ~Installation() {
        if (handle != nullptr) zodezazo_log_close(handle);
    }

    // A handle a case opens before it changes the files under it.
    zodezazo_log* handle = nullptr;
    void OpenHandle() { ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_open(Base().c_str(), &handle)); }

    // Every file below the base folder with its bytes, and every folder: what
    // a refused call must leave as it found.
    std::map<std::string, Bytes> Tree() const {
        std::map<std::string, Bytes> tree;
        for (const auto& entry : fs::recursive_directory_iterator(base_)) {
            const std::string name = fs::relative(entry.path(), base_).generic_string();
            tree[name] = entry.is_regular_file() ? TestSupport::ReadFileBytes(entry.path()) : Bytes{'/'};
        }
        return tree;
    }

private:
    TestSupport::TempDir dir_;
    fs::path base_;
    TestSupport::ScopedKeyMaterial keys_;
};


// Settings of a small log: 512-byte slots, 64 of them.
zodezazo_settings SmallLogSettings() {
    zodezazo_settings settings{};
    settings.user_id = 0xF123456789ABCDEFull;
    settings.bundle_size = 512;
    settings.log_size_max = 512 * 64;
    const Bytes secret = TestSupport::RandomBytes(16);
    const Bytes iv = TestSupport::RandomBytes(16);
    std::memcpy(settings.user_secret, secret.data(), 16);
    std::memcpy(settings.user_init_vector, iv.data(), 16);
    const Bytes key = TestSupport::RandomBytes(294);
    std::memcpy(settings.tk_secret, key.data(), key.size());
    settings.tk_secret_length = static_cast<uint32_t>(key.size());
    settings.tk_secret_gen = -7;
    return settings;
}

// A log handle closed with the object.
struct OpenLog {
    zodezazo_log* log = nullptr;
    OpenLog() = default;
    explicit OpenLog(const std::string& base) { EXPECT_EQ(ZODEZAZO_OK, zodezazo_log_open(base.c_str(), &log)); }
    ~OpenLog() {
        if (log != nullptr) zodezazo_log_close(log);
    }
    OpenLog(const OpenLog&) = delete;
    OpenLog& operator=(const OpenLog&) = delete;
};

zodezazo_result AddBundle(zodezazo_log* log, const Bytes& payload, uint32_t* number = nullptr) {
    uint32_t ignored = 0;
    return zodezazo_log_add_bundle(log, payload.data(), static_cast<uint32_t>(payload.size()), nullptr,
                                   number != nullptr ? number : &ignored);
}

// -------------------------------------------------------------------------
// Refusals: each bad input has its code and leaves every file as it was.

struct RefusalCase {
    const char* name;
    zodezazo_result expected;
    std::function<void(Installation&)> setUp;
    std::function<zodezazo_result(Installation&)> call;
};

// A call on a log handle opened after setUp (the open must succeed).
std::function<zodezazo_result(Installation&)> OnOpenLog(std::function<zodezazo_result(zodezazo_log*)> call) {
    return [call](Installation& installation) {
        zodezazo_log* log = nullptr;
        const zodezazo_result opened = zodezazo_log_open(installation.Base().c_str(), &log);
        EXPECT_EQ(ZODEZAZO_OK, opened);
        if (opened != ZODEZAZO_OK) return opened;
        const zodezazo_result result = call(log);
        zodezazo_log_close(log);
        return result;
    };
}

void SealSmallLogSettings(Installation& installation) {
    const zodezazo_settings settings = SmallLogSettings();
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_seal(installation.Base().c_str(), &settings));
}

void CreateSmallLog(Installation& installation) {
    SealSmallLogSettings(installation);
    ASSERT_TRUE(Tracking::CreateLogFileFromSettings(installation.LogPath().c_str(), Tracking::GuidMode::Vek1));
}

zodezazo_result SealWith(Installation& installation, const std::function<void(zodezazo_settings&)>& change) {
    zodezazo_settings settings = SmallLogSettings();
    change(settings);
    return zodezazo_settings_seal(installation.Base().c_str(), &settings);
}

zodezazo_result OpenSettings(Installation& installation) {
    zodezazo_settings settings{};
    return zodezazo_settings_open(installation.Base().c_str(), &settings);
}

void WriteSealed(Installation& installation, const std::string& text) {
    ASSERT_TRUE(TestSupport::WriteSealedFile(installation.SettingsPath(), text));
}

const Bytes kSlotFilling(512 - 40, 'x');  // the largest VEK1 bundle of a 512-byte slot

TEST(AppKitRefusals, EachBadInputHasItsCodeAndChangesNoFile) {
    const auto none = [](Installation&) {};
    const RefusalCase cases[] = {
        // Opening the log.
        {"open: null base folder", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation&) {
             zodezazo_log* log = nullptr;
             return zodezazo_log_open(nullptr, &log);
         }},
        {"open: empty base folder", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation&) {
             zodezazo_log* log = nullptr;
             return zodezazo_log_open("", &log);
         }},
        {"open: null handle out", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) { return zodezazo_log_open(i.Base().c_str(), nullptr); }},
        {"open: no components/ek", ZODEZAZO_E_NOT_FOUND,
         [](Installation& i) { fs::remove_all(i.Ek()); },
         [](Installation& i) {
             zodezazo_log* log = nullptr;
             return zodezazo_log_open(i.Base().c_str(), &log);
         }},
        {"open: a folder at the log's name", ZODEZAZO_E_NOT_REGULAR_FILE,
         [](Installation& i) { fs::create_directory(i.LogPath()); },
         [](Installation& i) {
             zodezazo_log* log = nullptr;
             return zodezazo_log_open(i.Base().c_str(), &log);
         }},
        {"open: a VEK0 log where the feature file asks for VEK1", ZODEZAZO_E_BAD_FORMAT,
         [](Installation& i) { ASSERT_TRUE(Tracking::CreateLogFile(i.LogPath(1).c_str(), Tracking::GuidMode::Vek0, {})); },
         [](Installation& i) {
             zodezazo_log* log = nullptr;
             return zodezazo_log_open(i.Base().c_str(), &log);
         }},
        {"open: a file shorter than a header", ZODEZAZO_E_BAD_FORMAT,
         [](Installation& i) { TestSupport::WriteFileText(i.LogPath(), "VEK1\x00\x01"); },
         [](Installation& i) {
             zodezazo_log* log = nullptr;
             return zodezazo_log_open(i.Base().c_str(), &log);
         }},
        // Adding bundles.
        {"add: null handle", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation&) { return AddBundle(nullptr, Bytes{1, 2, 3}); }},
        {"add: null payload with a length", ZODEZAZO_E_INVALID_ARGUMENT, CreateSmallLog,
         OnOpenLog([](zodezazo_log* log) {
             uint32_t number = 0;
             return zodezazo_log_add_bundle(log, nullptr, 5, nullptr, &number);
         })},
        {"add: null number out", ZODEZAZO_E_INVALID_ARGUMENT, CreateSmallLog,
         OnOpenLog([](zodezazo_log* log) { return zodezazo_log_add_bundle(log, "abc", 3, nullptr, nullptr); })},
        {"add: one byte more than the slot holds", ZODEZAZO_E_TOO_LARGE, CreateSmallLog,
         OnOpenLog([](zodezazo_log* log) {
             Bytes payload = kSlotFilling;
             payload.push_back('y');
             return AddBundle(log, payload);
         })},
        {"add: too large for the log the settings would make", ZODEZAZO_E_TOO_LARGE, SealSmallLogSettings,
         OnOpenLog([](zodezazo_log* log) { return AddBundle(log, Bytes(512 - 40 + 1, 'y')); })},
        {"add: no settings, too large for the preset 1024-byte slot", ZODEZAZO_E_TOO_LARGE, none,
         OnOpenLog([](zodezazo_log* log) { return AddBundle(log, Bytes(1024 - 40 + 1, 'y')); })},
        {"add: the log replaced by a folder after opening", ZODEZAZO_E_NOT_REGULAR_FILE,
         [](Installation& i) {
             i.OpenHandle();
             fs::create_directory(i.LogPath());
         },
         [](Installation& i) { return AddBundle(i.handle, Bytes{1}); }},
        {"add: a log of another mode put in its place after opening", ZODEZAZO_E_BAD_FORMAT,
         [](Installation& i) {
             i.OpenHandle();
             ASSERT_TRUE(Tracking::CreateLogFile(i.LogPath(1).c_str(), Tracking::GuidMode::Vek0, {}));
         },
         [](Installation& i) { return AddBundle(i.handle, Bytes{1}); }},
        // Status flags.
        {"status: read with no log yet", ZODEZAZO_E_NOT_FOUND, none, OnOpenLog([](zodezazo_log* log) {
             uint32_t flags = 0;
             return zodezazo_log_read_status(log, &flags);
         })},
        {"status: read into null", ZODEZAZO_E_INVALID_ARGUMENT, CreateSmallLog,
         OnOpenLog([](zodezazo_log* log) { return zodezazo_log_read_status(log, nullptr); })},
        {"status: clear with no log yet", ZODEZAZO_E_NOT_FOUND, none,
         OnOpenLog([](zodezazo_log* log) { return zodezazo_log_clear_status(log, ZODEZAZO_STATUS_SUSPEND); })},
        {"status: clear the key block's flag", ZODEZAZO_E_INVALID_ARGUMENT, CreateSmallLog,
         OnOpenLog([](zodezazo_log* log) { return zodezazo_log_clear_status(log, ZODEZAZO_STATUS_KEY_PENDING); })},
        {"status: clear an unknown bit", ZODEZAZO_E_INVALID_ARGUMENT, CreateSmallLog,
         OnOpenLog([](zodezazo_log* log) { return zodezazo_log_clear_status(log, 0x100u); })},
        {"close: null handle", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation&) { return zodezazo_log_close(nullptr); }},
        {"path: no room for the terminator", ZODEZAZO_E_TOO_LARGE, none, OnOpenLog([](zodezazo_log* log) {
             char path[8];
             return zodezazo_log_path(log, path, sizeof path);
         })},
        // Sealing the settings.
        {"seal: null settings", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) { return zodezazo_settings_seal(i.Base().c_str(), nullptr); }},
        {"seal: null base folder", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation&) {
             const zodezazo_settings settings = SmallLogSettings();
             return zodezazo_settings_seal(nullptr, &settings);
         }},
        {"seal: slot size 0", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) { return SealWith(i, [](zodezazo_settings& s) { s.bundle_size = 0; }); }},
        {"seal: slot size above 16 bits", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) { return SealWith(i, [](zodezazo_settings& s) { s.bundle_size = 65536; }); }},
        {"seal: a log of no slot", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) { return SealWith(i, [](zodezazo_settings& s) { s.log_size_max = 511; }); }},
        {"seal: more slots than the index holds", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) {
             return SealWith(i, [](zodezazo_settings& s) { s.log_size_max = 512u * 16376u; });
         }},
        {"seal: TKSecret longer than its capacity", ZODEZAZO_E_INVALID_ARGUMENT, none,
         [](Installation& i) {
             return SealWith(i, [](zodezazo_settings& s) { s.tk_secret_length = ZODEZAZO_TK_SECRET_CAPACITY + 1; });
         }},
        {"seal: no components/ek", ZODEZAZO_E_NOT_FOUND, [](Installation& i) { fs::remove_all(i.Ek()); },
         [](Installation& i) { return SealWith(i, [](zodezazo_settings&) {}); }},
        {"seal: a folder at set.xml", ZODEZAZO_E_NOT_REGULAR_FILE,
         [](Installation& i) { fs::create_directory(i.SettingsPath()); },
         [](Installation& i) { return SealWith(i, [](zodezazo_settings&) {}); }},
        {"seal: no key material", ZODEZAZO_E_NO_KEY_MATERIAL, SealSmallLogSettings,
         [](Installation& i) {
             TestSupport::ScopedEnv missing("ZODEZAZO_KEY_MATERIAL", (i.Ek() / "none.bin").string());
             return SealWith(i, [](zodezazo_settings& s) { s.tk_secret_gen = 1; });
         }},
        // Opening the settings.
        {"open settings: null out", ZODEZAZO_E_INVALID_ARGUMENT, SealSmallLogSettings,
         [](Installation& i) { return zodezazo_settings_open(i.Base().c_str(), nullptr); }},
        {"open settings: none there", ZODEZAZO_E_NOT_FOUND, none, OpenSettings},
        {"open settings: a folder at set.xml", ZODEZAZO_E_NOT_REGULAR_FILE,
         [](Installation& i) { fs::create_directory(i.SettingsPath()); }, OpenSettings},
        {"open settings: plain text, no multiple of the block", ZODEZAZO_E_CRYPTO,
         [](Installation& i) { TestSupport::WriteFileText(i.SettingsPath(), "<Settings></Settings>\n"); },
         OpenSettings},
        // A wrong key fails the cipher's padding check, except about once in
        // 256 documents, whose bytes then decrypt to no settings document:
        // either way a refusal, told as the cipher's unless the padding held.
        {"open settings: sealed under other key material", ZODEZAZO_E_CRYPTO,
         [](Installation& i) {
             TestSupport::ScopedKeyMaterial other;
             SealSmallLogSettings(i);
         },
         [](Installation& i) {
             const zodezazo_result result = OpenSettings(i);
             return result == ZODEZAZO_E_BAD_FORMAT ? ZODEZAZO_E_CRYPTO : result;
         }},
        {"open settings: decrypts to no settings document", ZODEZAZO_E_BAD_FORMAT,
         [](Installation& i) { WriteSealed(i, "<Other>nothing of ours</Other>\n"); }, OpenSettings},
        {"open settings: a document without UserSecret", ZODEZAZO_E_BAD_FORMAT,
         [](Installation& i) {
             TestSupport::SettingsValues values = TestSupport::CompleteSettings(TestSupport::RandomBytes(20));
             values.userSecret.reset();
             WriteSealed(i, TestSupport::MakeSettingsDocument(values));
         },
         OpenSettings},
        {"open settings: no key material", ZODEZAZO_E_NO_KEY_MATERIAL, SealSmallLogSettings,
         [](Installation& i) {
             TestSupport::ScopedEnv missing("ZODEZAZO_KEY_MATERIAL", (i.Ek() / "none.bin").string());
             return OpenSettings(i);
         }},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        c.setUp(installation);
        const std::map<std::string, Bytes> before = installation.Tree();
        EXPECT_EQ(c.expected, c.call(installation));
        EXPECT_EQ(before, installation.Tree()) << "a refused call changed the installation's files";
    }
}

TEST(AppKitRefusals, EveryCodeHasOneLineOfItsOwn) {
    std::set<std::string> seen;
    for (int code = ZODEZAZO_OK; code <= ZODEZAZO_E_FULL; ++code) {
        const std::string text = zodezazo_result_message(static_cast<zodezazo_result>(code));
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(std::string::npos, text.find('\n')) << code;
        EXPECT_TRUE(seen.insert(text).second) << "two codes share the message " << text;
    }
    EXPECT_EQ("unknown result code", std::string(zodezazo_result_message(static_cast<zodezazo_result>(999))));
}

// -------------------------------------------------------------------------
// Bundles.

struct ModeCase {
    const char* name;
    int featureFile;  // -1: none (the mode defaults to 1)
    int guidMode;
};

TEST(AppKitBundles, GoWhereTheComponentLooksByTheFeatureFile) {
    const ModeCase cases[] = {
        {"no feature file", -1, 1},
        {"GUIDON=1", 1, 1},
        {"GUIDON=0", 0, 0},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation(c.featureFile);
        SealSmallLogSettings(installation);
        OpenLog log(installation.Base());
        ASSERT_NE(nullptr, log.log);
        int mode = -1;
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_guid_mode(log.log, &mode));
        EXPECT_EQ(c.guidMode, mode);
        char path[512];
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_path(log.log, path, sizeof path));
        EXPECT_EQ(fs::path(installation.LogPath(c.guidMode)), fs::path(path));
        EXPECT_FALSE(fs::exists(path)) << "opening creates no log";

        // Record identifiers only in mode 1, the default one when none is given.
        const Bytes first{'a', 'b', 'c'};
        const Bytes largest(512 - (c.guidMode == 1 ? 40 : 8), 'z');
        unsigned char recordId[ZODEZAZO_RECORD_ID_SIZE];
        for (std::size_t k = 0; k < sizeof recordId; ++k) recordId[k] = static_cast<unsigned char>('a' + k % 26);
        uint32_t n1 = 0, n2 = 0, n3 = 0;
        ASSERT_EQ(ZODEZAZO_OK, AddBundle(log.log, first, &n1));
        ASSERT_EQ(ZODEZAZO_OK,
                  zodezazo_log_add_bundle(log.log, largest.data(), static_cast<uint32_t>(largest.size()), recordId, &n2));
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_add_bundle(log.log, nullptr, 0, nullptr, &n3));
        EXPECT_EQ(1u, n1);
        EXPECT_EQ(2u, n2);
        EXPECT_EQ(3u, n3);

        // The log the first bundle made has the sealed settings' geometry.
        Tracking::LogSnapshot snapshot;
        ASSERT_TRUE(Tracking::ReadLogSnapshot(path, snapshot));
        EXPECT_EQ(512, snapshot.header.slotSize);
        EXPECT_EQ(64u, snapshot.index.size());
        EXPECT_EQ(0xF123456789ABCDEFull, snapshot.header.userId);
        EXPECT_EQ(0, std::memcmp(snapshot.header.magic, c.guidMode == 1 ? "VEK1" : "VEK0", 4));

        const Tracking::GuidMode mode8 = Tracking::GuidModeFromByte(static_cast<unsigned char>(c.guidMode));
        Tracking::StoredBundle bundle;
        ASSERT_TRUE(Tracking::ReadStoredBundle(path, mode8, 0, bundle));
        EXPECT_EQ(first, bundle.payload);
        if (c.guidMode == 1) {
            EXPECT_EQ(std::string(32, 'F'), std::string(bundle.recordId, 32));
        }
        ASSERT_TRUE(Tracking::ReadStoredBundle(path, mode8, 1, bundle));
        EXPECT_EQ(largest, bundle.payload);
        if (c.guidMode == 1) {
            EXPECT_EQ(0, std::memcmp(recordId, bundle.recordId, 32));
        }
        ASSERT_TRUE(Tracking::ReadStoredBundle(path, mode8, 2, bundle));
        EXPECT_EQ(3u, bundle.number);
        EXPECT_TRUE(bundle.payload.empty());
    }
}

TEST(AppKitBundles, ABaseFolderWithATrailingSeparatorIsTheSameFolder) {
    Installation installation;
    OpenLog plain(installation.Base());
    OpenLog trailing(installation.Base() + "/");
    ASSERT_NE(nullptr, plain.log);
    ASSERT_NE(nullptr, trailing.log);
    char a[512], b[512];
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_path(plain.log, a, sizeof a));
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_path(trailing.log, b, sizeof b));
    EXPECT_EQ(fs::path(a), fs::path(b));
    // Two handles of one process meet on the log's lock and its numbers.
    uint32_t n1 = 0, n2 = 0;
    ASSERT_EQ(ZODEZAZO_OK, AddBundle(plain.log, Bytes{1}, &n1));
    ASSERT_EQ(ZODEZAZO_OK, AddBundle(trailing.log, Bytes{2}, &n2));
    EXPECT_EQ(n1 + 1, n2);
}

TEST(AppKitBundles, AFullLogGivesUpItsOldestBundleAndKeepsCounting) {
    Installation installation;
    CreateSmallLog(installation);
    OpenLog log(installation.Base());
    ASSERT_NE(nullptr, log.log);
    for (uint32_t i = 1; i <= 64 + 3; ++i) {
        uint32_t number = 0;
        ASSERT_EQ(ZODEZAZO_OK, AddBundle(log.log, Bytes(10, static_cast<unsigned char>(i)), &number));
        ASSERT_EQ(i, number);
    }
    Tracking::LogSnapshot snapshot;
    ASSERT_TRUE(Tracking::ReadLogSnapshot(installation.LogPath().c_str(), snapshot));
    std::vector<uint32_t> numbers = snapshot.index;
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(4u, numbers.front());
    EXPECT_EQ(67u, numbers.back());
}

// -------------------------------------------------------------------------
// Status flags: set by the component, read and cleared by the application.

TEST(AppKitStatusFlags, TheApplicationClearsWhatItActedOnAndNothingElse) {
    Installation installation;
    CreateSmallLog(installation);
    OpenLog log(installation.Base());
    ASSERT_NE(nullptr, log.log);

    uint32_t flags = 0;
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_read_status(log.log, &flags));
    EXPECT_EQ(ZODEZAZO_STATUS_KEY_PENDING, flags) << "a new log owes the server its key block";

    // The component records the server's reply words.
    Tracking::CLogIO store;
    store.SetLogPath(installation.LogPath().c_str());
    store.SetStatusFlag(Tracking::StatusDeactivate, true);
    store.SetStatusFlag(Tracking::StatusSendEnvironment, true);
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_read_status(log.log, &flags));
    EXPECT_EQ(ZODEZAZO_STATUS_KEY_PENDING | ZODEZAZO_STATUS_DEACTIVATE | ZODEZAZO_STATUS_SEND_ENVIRONMENT, flags);

    // Clearing one flag, and one that is not set, keeps the others.
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_clear_status(log.log, ZODEZAZO_STATUS_SEND_ENVIRONMENT | ZODEZAZO_STATUS_SUSPEND));
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_read_status(log.log, &flags));
    EXPECT_EQ(ZODEZAZO_STATUS_KEY_PENDING | ZODEZAZO_STATUS_DEACTIVATE, flags);
    Tracking::LogSnapshot snapshot;
    ASSERT_TRUE(Tracking::ReadLogSnapshot(installation.LogPath().c_str(), snapshot));
    EXPECT_EQ(Tracking::StatusKeyPending | Tracking::StatusDeactivate, snapshot.header.statusFlags);

    // A flag the component sets after the application's handle last read
    // the header survives the next clear.
    store.SetStatusFlag(Tracking::StatusSuspend, true);
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_clear_status(log.log, ZODEZAZO_STATUS_DEACTIVATE));
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_read_status(log.log, &flags));
    EXPECT_EQ(ZODEZAZO_STATUS_KEY_PENDING | ZODEZAZO_STATUS_SUSPEND, flags);

    // Bundles go on being numbered after the header changed under the writer.
    uint32_t number = 0;
    ASSERT_EQ(ZODEZAZO_OK, AddBundle(log.log, Bytes{7}, &number));
    EXPECT_EQ(1u, number);
}

// -------------------------------------------------------------------------
// Settings: sealed from the seven values, opened back, read by the component.

TEST(AppKitSettings, WhatIsSealedOpensBackAndTheComponentReadsTheSame) {
    const struct {
        const char* name;
        std::function<void(zodezazo_settings&)> change;
    } cases[] = {
        {"typical", [](zodezazo_settings&) {}},
        {"extremes", [](zodezazo_settings& s) {
             s.user_id = 0;
             s.bundle_size = 65535;
             s.log_size_max = 65535u * 16375u;
             s.tk_secret_length = ZODEZAZO_TK_SECRET_CAPACITY;
             for (uint32_t k = 0; k < s.tk_secret_length; ++k) s.tk_secret[k] = static_cast<unsigned char>(k * 7);
             s.tk_secret_gen = INT32_MIN;
         }},
        {"no TKSecret bytes", [](zodezazo_settings& s) {
             s.tk_secret_length = 0;
             s.tk_secret_gen = INT32_MAX;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        zodezazo_settings sealed = SmallLogSettings();
        c.change(sealed);
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_seal(installation.Base().c_str(), &sealed));

        zodezazo_settings opened;
        std::memset(&opened, 0xA5, sizeof opened);
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_open(installation.Base().c_str(), &opened));
        EXPECT_EQ(sealed.user_id, opened.user_id);
        EXPECT_EQ(sealed.bundle_size, opened.bundle_size);
        EXPECT_EQ(sealed.log_size_max, opened.log_size_max);
        EXPECT_EQ(0, std::memcmp(sealed.user_secret, opened.user_secret, 16));
        EXPECT_EQ(0, std::memcmp(sealed.user_init_vector, opened.user_init_vector, 16));
        ASSERT_EQ(sealed.tk_secret_length, opened.tk_secret_length);
        EXPECT_EQ(0, std::memcmp(sealed.tk_secret, opened.tk_secret, sealed.tk_secret_length));
        EXPECT_EQ(sealed.tk_secret_gen, opened.tk_secret_gen);

        // The component's reader, beside the log it serves.
        Tracking::SettingsValues read;
        ASSERT_TRUE(Tracking::ReadSettings(installation.LogPath().c_str(), 63, read));
        EXPECT_EQ(sealed.user_id, read.userId);
        EXPECT_EQ(sealed.bundle_size, read.bundleSize);
        EXPECT_EQ(sealed.log_size_max, read.logSizeMax);
        EXPECT_EQ(0, std::memcmp(sealed.user_secret, read.userSecret.data(), 16));
        EXPECT_EQ(sealed.tk_secret_length, read.tkSecretLength);
        EXPECT_EQ(sealed.tk_secret_gen, read.tkSecretGen);

        // Nothing of the document shows in the file.
        const Bytes file = TestSupport::ReadFileBytes(installation.SettingsPath());
        const std::string text(file.begin(), file.end());
        EXPECT_EQ(std::string::npos, text.find("Settings"));
        EXPECT_EQ(0u, file.size() % 16);
    }
}

TEST(AppKitSettings, SealingAgainReplacesTheDocument) {
    Installation installation;
    zodezazo_settings settings = SmallLogSettings();
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_seal(installation.Base().c_str(), &settings));
    settings.tk_secret_gen = 8;
    settings.tk_secret_length = 3;
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_seal(installation.Base().c_str(), &settings));
    zodezazo_settings opened{};
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_open(installation.Base().c_str(), &opened));
    EXPECT_EQ(8, opened.tk_secret_gen);
    EXPECT_EQ(3u, opened.tk_secret_length);
}

// -------------------------------------------------------------------------
// Threads: one handle, several threads, every number once.

TEST(AppKitThreads, BundlesAddedThroughOneHandleGetEveryNumberOnce) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 120;
    Installation installation;
    zodezazo_settings settings = SmallLogSettings();
    settings.log_size_max = 512 * 1000;  // room for every bundle
    ASSERT_EQ(ZODEZAZO_OK, zodezazo_settings_seal(installation.Base().c_str(), &settings));
    OpenLog log(installation.Base());
    ASSERT_NE(nullptr, log.log);

    std::mutex recordMutex;
    std::map<uint32_t, Bytes> byNumber;
    std::vector<zodezazo_result> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                const std::string text = "thread " + std::to_string(t) + " bundle " + std::to_string(k);
                const Bytes payload(text.begin(), text.end());
                uint32_t number = 0;
                const zodezazo_result result = AddBundle(log.log, payload, &number);
                std::lock_guard<std::mutex> guard(recordMutex);
                if (result != ZODEZAZO_OK)
                    failures.push_back(result);
                else if (!byNumber.emplace(number, payload).second)
                    failures.push_back(ZODEZAZO_E_IO);  // a number handed out twice
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " adds failed or repeated a number";
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kPerThread), byNumber.size());
    EXPECT_EQ(1u, byNumber.begin()->first);
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kPerThread), byNumber.rbegin()->first);

    // Each number's slot holds the payload that was given that number.
    Tracking::LogSnapshot snapshot;
    ASSERT_TRUE(Tracking::ReadLogSnapshot(installation.LogPath().c_str(), snapshot));
    for (uint32_t position = 0; position < snapshot.index.size(); ++position) {
        if (snapshot.index[position] == 0) continue;
        Tracking::StoredBundle bundle;
        ASSERT_TRUE(Tracking::ReadStoredBundle(installation.LogPath().c_str(), Tracking::GuidMode::Vek1, position, bundle));
        EXPECT_EQ(byNumber.at(bundle.number), bundle.payload) << bundle.number;
    }
}

// Durable adds change when the bytes reach the disk, not which bytes: a
// handle switched on and off writes the same log, a missing one included,
// as a handle that never asked for them.
TEST(AppKitDurableAdd, DurableAndPlainAddsWriteTheSameLog) {
    EXPECT_EQ(ZODEZAZO_E_INVALID_ARGUMENT, zodezazo_log_set_durable(nullptr, 1));
    std::vector<Bytes> files;
    for (const bool durable : {false, true}) {
        Installation installation;
        OpenLog log(installation.Base());
        ASSERT_NE(nullptr, log.log);
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_set_durable(log.log, durable ? 1 : 0));
        uint32_t number = 0;
        ASSERT_EQ(ZODEZAZO_OK, AddBundle(log.log, Bytes{1, 2, 3}, &number));
        EXPECT_EQ(1u, number);
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_set_durable(log.log, 0));
        ASSERT_EQ(ZODEZAZO_OK, AddBundle(log.log, Bytes{4, 5}, &number));
        ASSERT_EQ(ZODEZAZO_OK, zodezazo_log_set_durable(log.log, 7));
        ASSERT_EQ(ZODEZAZO_OK, AddBundle(log.log, Bytes{6}, &number));
        EXPECT_EQ(3u, number);
        files.push_back(TestSupport::ReadFileBytes(installation.LogPath()));
    }
    EXPECT_EQ(files[0], files[1]);
}

}  // namespace
