// The zodezazo command as a user runs it: the log, settings and receive
// commands on good input, and every command on bad input, where it must say
// one line on standard error, exit non-zero and leave the disk as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "Receiver.h"
#include "Settings/Settings.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "ToolRunner.h"
#include "ToolsFixture.h"
#include "Util/ByteOrder.h"
#include "UploadController/SettingsBesideLog.h"

namespace {

namespace fs = std::filesystem;
using ToolsTest::Bytes;
using ToolsTest::Installation;
using ToolsTest::RunTool;

// Built from the installation's own values. The round trip below compares the output with a second
// call, so two calls for one installation must give the same text.
std::string PlainDocument(const Installation& install) { return TestSupport::MakeSettingsDocument(install.Values()); }

// Checks the sealed file twice: through the open command, which must return the text unchanged,
// and through the settings reader that the component uses, which shows that the tool and the
// component agree on the sealed form.
TEST(ToolsSettingsCommands, SealThenOpenGivesBackThePlainText) {
    Installation install;
    const std::string plain = install.Root() / "plain.xml";
    const std::string sealed = install.Root() / "sealed.xml";
    TestSupport::WriteFileText(plain, PlainDocument(install));

    const ToolsTest::ToolResult seal = RunTool({"settings", "seal", "--in", plain, "--out", sealed}, install.Env());
    ASSERT_EQ(seal.exitCode, 0) << seal.err;
    EXPECT_EQ(seal.err, "");
    // Masking with perms::all drops the set-id and sticky bits, so what remains must be exactly
    // 0600. A sealed file that group or others could read fails here.
    EXPECT_EQ(fs::status(sealed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // With "-" the plain text goes to standard output, where it is compared whole; an extra status
    // line there would fail the test.
    const ToolsTest::ToolResult open = RunTool({"settings", "open", "--in", sealed, "--out", "-"}, install.Env());
    ASSERT_EQ(open.exitCode, 0) << open.err;
    EXPECT_EQ(open.out, PlainDocument(install));

    // The component's own reader takes the sealed file as its settings.
    fs::copy_file(sealed, install.SettingsPath(), fs::copy_options::overwrite_existing);
    // The flag asks for the user secret alone, so that is the one field checked afterwards.
    Tracking::SettingsValues values;
    EXPECT_TRUE(Tracking::ReadSettings(install.LogPath().c_str(), Tracking::kSettingsUserSecret, values));
    // Copies 16 bytes out of the reader's field, so the fixture's secret must have that length too
    // for the vectors to be equal.
    EXPECT_EQ(Bytes(values.userSecret.data(), values.userSecret.data() + 16), *install.Values().userSecret);
}

// Without --out the command prints a summary instead of the document. The user ID and the
// generation number appear in clear, while the user secret and TKSecret are described by their
// size.
TEST(ToolsSettingsCommands, OpenWithoutOutShowsValuesButNoSecret) {
    Installation install;
    const ToolsTest::ToolResult open = RunTool({"settings", "open", "--in", install.SettingsPath()}, install.Env());
    ASSERT_EQ(open.exitCode, 0) << open.err;
    EXPECT_NE(open.out.find("UserID: 123456789abcdef"), std::string::npos) << open.out;
    EXPECT_NE(open.out.find("UserSecret: present, 16 of 16 bytes (not shown)"), std::string::npos) << open.out;
    EXPECT_NE(open.out.find("TKSecretGen: 7"), std::string::npos) << open.out;
    EXPECT_NE(open.out.find("TKSecret: " + std::to_string(install.Values().tkSecret->size()) + " bytes"),
              std::string::npos);
    for (const Bytes* secret : {&*install.Values().userSecret, &*install.Values().userInitVector}) {
        // Looks for the first 10 hex digits, that is 5 bytes, so a shortened print of the secret
        // is caught as well as a full one.
        const std::string hex = TestSupport::HexText(*secret);
        EXPECT_EQ(open.out.find(hex.substr(0, 10)), std::string::npos);
    }
}

// The loss is reported but not refused: the exit code stays 0 and the warning goes to standard
// error. A script that checks the exit code alone will not notice it.
TEST(ToolsSettingsCommands, SealWarnsWhenTheLastByteWouldBeLost) {
    Installation install;
    const std::string plain = install.Root() / "plain.xml";
    std::string text = PlainDocument(install);
    text.pop_back();  // ends in its closing tag
    TestSupport::WriteFileText(plain, text);
    const ToolsTest::ToolResult seal =
        RunTool({"settings", "seal", "--in", plain, "--out", install.Root() / "sealed.xml"}, install.Env());
    EXPECT_EQ(seal.exitCode, 0);
    EXPECT_NE(seal.err.find("warning"), std::string::npos);
}

TEST(ToolsLogCommands, CreateAddDumpVerify) {
    Installation install;
    const ToolsTest::ToolResult create = RunTool({"log", "create", "--base", install.Base()}, install.Env());
    ASSERT_EQ(create.exitCode, 0) << create.err;
    ASSERT_TRUE(fs::exists(install.LogPath()));

    const std::string payloadFile = install.Root() / "payload.bin";
    const Bytes payload = ToolsTest::PayloadFor(1, 900);
    TestSupport::WriteFileBytes(payloadFile, payload);
    const ToolsTest::ToolResult addFile = RunTool({"log", "add", "--log", install.LogPath(), payloadFile}, install.Env());
    ASSERT_EQ(addFile.exitCode, 0) << addFile.err;
    EXPECT_NE(addFile.out.find("added bundle 1 (900 bytes)"), std::string::npos);
    const ToolsTest::ToolResult addStdin =
        RunTool({"log", "add", "--base", install.Base(), "-"}, install.Env(), "events from a pipe");
    ASSERT_EQ(addStdin.exitCode, 0) << addStdin.err;
    EXPECT_NE(addStdin.out.find("added bundle 2 (18 bytes)"), std::string::npos);

    Tracking::StoredBundle stored;
    ASSERT_TRUE(Tracking::ReadStoredBundle(install.LogPath().c_str(), Tracking::GuidMode::Vek1, 0, stored));
    EXPECT_EQ(stored.payload, payload);

    const ToolsTest::ToolResult json = RunTool({"log", "dump", "--log", install.LogPath(), "--json"}, install.Env());
    ASSERT_EQ(json.exitCode, 0) << json.err;
    for (const char* expected : {"\"magic\": \"VEK1\"", "\"slotSize\": 1024", "\"userId\": \"0x123456789abcdef\"",
                                 "\"statusFlagNames\": [\"StatusKeyPending\"]", "\"lastBundleNumber\": 2",
                                 "\"number\": 2, \"readable\": true, \"slotNumber\": 2, \"length\": 18"})
        EXPECT_NE(json.out.find(expected), std::string::npos) << expected << "\n" << json.out;
    EXPECT_NE(json.out.find(Tools::Fingerprint(payload)), std::string::npos);

    const ToolsTest::ToolResult text = RunTool({"log", "dump", "--log", install.LogPath()}, install.Env());
    ASSERT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("status flags        0x1 StatusKeyPending"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("index: 1024 entries, 2 pending"), std::string::npos) << text.out;

    const ToolsTest::ToolResult verify = RunTool({"log", "verify", "--log", install.LogPath()}, install.Env());
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("OK, 2 pending bundles"), std::string::npos);
}

TEST(ToolsLogCommands, GuidZeroBaseMeansEventsLog) {
    Installation install(Tracking::GuidMode::Vek0);
    const ToolsTest::ToolResult create =
        RunTool({"log", "create", "--base", install.Base(), "--guid", "0"}, install.Env());
    ASSERT_EQ(create.exitCode, 0) << create.err;
    EXPECT_TRUE(fs::exists(install.LogPath()));
    EXPECT_NE(create.out.find("VEK0"), std::string::npos);
    const ToolsTest::ToolResult add = RunTool({"log", "add", "--log", install.LogPath()}, install.Env(), "abc");
    EXPECT_EQ(add.exitCode, 0) << add.err;
    Tracking::StoredBundle stored;
    ASSERT_TRUE(Tracking::ReadStoredBundle(install.LogPath().c_str(), Tracking::GuidMode::Vek0, 0, stored));
    EXPECT_EQ(std::string(stored.payload.begin(), stored.payload.end()), "abc");
}

// A log that the writer made, then one field damaged; verify must name it.
struct LogDamage {
    const char* name;
    // Receives the path of a log just written with three bundles and changes it in place.
    std::function<void(const std::string& log)> apply;
    // A piece of the report that verify prints on standard output; standard error carries only one
    // closing line.
    const char* expected;
};

void PokeU32(const std::string& path, uint64_t offset, uint32_t value) {
    Bytes bytes = TestSupport::ReadFileBytes(path);
    // Keeps the write inside the file, so a wrong offset shows as a test failure instead of memory
    // damage. The assertion leaves this helper only; the calling test goes on with the log
    // unchanged.
    ASSERT_LE(offset + 4, bytes.size());
    Tracking::EncodeFixed32(&bytes[offset], value);
    TestSupport::WriteFileBytes(path, bytes);
}

void PokeU16(const std::string& path, uint64_t offset, uint16_t value) {
    Bytes bytes = TestSupport::ReadFileBytes(path);
    Tracking::EncodeFixed16(&bytes[offset], value);
    TestSupport::WriteFileBytes(path, bytes);
}

// The index starts right behind the 32-byte header, with 4 bytes for each entry.
constexpr uint64_t kIndex = 32;
// The slots follow 1024 index entries: 32 + 4096 = 4128. Slot n begins at kData + n * 1024, so
// slot 2 is at 6176. These numbers hold only for the slot size and index length of the fixture's
// log.
constexpr uint64_t kData = 32 + 4 * 1024;

// Bundles 1, 2 and 3 sit in slots 0, 1 and 2, each slot starting with its number and then its
// length. A damaged field must contradict something else in the file, since verify can find a
// fault only by comparing.
TEST(ToolsLogVerify, NamesEachStructuralFault) {
    // Entry 1000 would have its slot at 4128 + 1000 * 1024 = 1028128, far behind the end of this
    // small log. A length of 1000 is too much for any slot, whereas 900 fits a slot but not the
    // file, which ends soon after the 300 bytes of bundle 3. A data offset of 16 falls inside the
    // header, and a file of 100 bytes breaks off within the index, which runs to 4128.
    const LogDamage damages[] = {
        {"index entry past the end of the file", [](const std::string& log) { PokeU32(log, kIndex + 4 * 1000, 3); },
         "cannot be read"},
        {"slot holds another number", [](const std::string& log) { PokeU32(log, kData + 1024, 9); },
         "the slot holds bundle number 9"},
        {"length beyond the slot", [](const std::string& log) { PokeU32(log, kData + 4, 1000); },
         "does not fit the 1024-byte slot"},
        {"payload past the end of the file", [](const std::string& log) { PokeU32(log, kData + 2 * 1024 + 4, 900); },
         "runs past the end of the file"},
        {"duplicate number", [](const std::string& log) {
             // Entry and slot are changed together. With only one of them at 1, verify would see a
             // slot that holds another number, and the duplicate would not be what is tested.
             PokeU32(log, kIndex + 4, 1);
             PokeU32(log, kData + 1024, 1);
         }, "bundle number 1 is in slot 0 and slot 1"},
        {"number above the last", [](const std::string& log) {
             // Again both places get the same number, so they agree with each other and only the
             // header's last number, 3, contradicts them.
             PokeU32(log, kIndex + 8, 77);
             PokeU32(log, kData + 2 * 1024, 77);
         }, "above the last bundle number 3"},
        {"data offset before the index", [](const std::string& log) { PokeU16(log, 8, 16); },
         "lies before the index offset"},
        {"index cut short", [](const std::string& log) { fs::resize_file(log, 100); }, "past the end of the file"},
        {"unknown magic", [](const std::string& log) { PokeU32(log, 0, 0x32334b45); }, "unknown magic"},
    };
    // Every damage gets a fresh log; on a shared one the faults would pile up and an expected text
    // could come from an earlier row.
    for (const LogDamage& damage : damages) {
        Installation install;
        install.WriteLog({100, 200, 300});
        damage.apply(install.LogPath());
        const ToolsTest::ToolResult verify = RunTool({"log", "verify", "--log", install.LogPath()}, install.Env());
        EXPECT_NE(verify.exitCode, 0) << damage.name;
        EXPECT_NE(verify.out.find(damage.expected), std::string::npos) << damage.name << ":\n" << verify.out;
        // However much verify reports on standard output, standard error must hold exactly one
        // line.
        EXPECT_EQ(ToolsTest::LineCount(verify.err), 1u) << damage.name << ": " << verify.err;
    }
}

TEST(ToolsReceiveCommand, DecodesChunkFilesFromTheStore) {
    Installation install;
    install.WriteLog({10, 500, 900});
    Tracking::CLogIO store;
    store.SetLogPath(install.LogPath().c_str());
    store.SetSettingsSource(&Tracking::SettingsBesideLog());
    store.SetGuidOn(1);
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        Bytes chunk(1200);
        uint32_t length = 1200;
        const char* cookie = store.GetBundles(chunk.data(), &length, 1200);
        ASSERT_NE(cookie, nullptr);
        chunk.resize(length);
        std::string name = std::string("upload_chunk_123456789abcdef_") + cookie + ".bin";
        for (char& c : name)
            if (c == ',') c = '_';
        files.push_back((fs::path(install.Base()) / "components" / "ek" / name).string());
        TestSupport::WriteFileBytes(files.back(), chunk);
        // The host hands back its own copy of the tag, never the store's text.
        const std::string tag = cookie;
        store.AcknowledgeUpload(tag.c_str());
    }
    ToolsTest::ToolResult receive = RunTool({"receive", files[0], files[1], "--key", install.KeyPemPath()}, install.Env());
    ASSERT_EQ(receive.exitCode, 0) << receive.err;
    EXPECT_NE(receive.out.find("verified"), std::string::npos) << receive.out;
    for (uint32_t number = 1; number <= 3; ++number)
        EXPECT_NE(receive.out.find("bundle " + std::to_string(number) + "  VEK1  user 123456789abcdef  " +
                                   std::to_string(install.Payloads()[number - 1].size()) + " bytes  sha256 " +
                                   Tools::Fingerprint(install.Payloads()[number - 1])),
                  std::string::npos)
            << receive.out;

    // One damaged chunk among good ones: the report goes on, the status fails.
    Bytes damaged = TestSupport::ReadFileBytes(files[1]);
    damaged.resize(damaged.size() - 1);
    TestSupport::WriteFileBytes(files[1], damaged);
    receive = RunTool({"receive", files[0], files[1], "--key", install.KeyPemPath()}, install.Env());
    EXPECT_NE(receive.exitCode, 0);
    EXPECT_EQ(receive.err, "zodezazo: 1 of 2 chunks did not decode\n");
    EXPECT_NE(receive.out.find("error: offset"), std::string::npos);
}

// Bad input: each case prepares the installation, runs one command line and
// expects a refusal in one line, with nothing on disk changed.
struct BadInput {
    const char* name;
    // Runs before the disk is recorded, so its own files do not count as changes made by the
    // command.
    std::function<void(Installation&)> prepare;
    // A function and not a ready list, because the paths depend on the installation that each case
    // creates for itself.
    std::function<std::vector<std::string>(const Installation&)> args;
    // Left empty, as {} or nullptr, when a case needs nothing special; the loop tests for that
    // before calling it.
    std::function<std::vector<ToolsTest::EnvChange>(const Installation&)> env;  // on top of the installation's
    const char* expected;                   // part of the one line
};

std::string In(const Installation& i, const char* relative) { return (i.Root() / relative).string(); }

void WithLog(Installation& install) { install.WriteLog({100, 200}); }
void NoPrep(Installation&) {}
// Only points at the file; a case that uses this must write "other.keys" in its prepare step, or
// it would test missing key material instead of wrong key material.
std::vector<ToolsTest::EnvChange> OtherKeys(const Installation& i) { return {{"ZODEZAZO_KEY_MATERIAL", In(i, "other.keys")}}; }
std::vector<ToolsTest::EnvChange> NoKeys(const Installation&) {
    return {{"ZODEZAZO_KEY_MATERIAL", "/nonexistent/zodezazo/keys.bin"}};
}

// A FIFO where the settings document belongs is refused at once: waiting on
// it would hang the command (and a reader under the log's lock, the
// application with it).
TEST(ToolsLogCommands, CreateRefusesASettingsFifoWithoutWaiting) {
    Installation install;
    // The fixture already has a settings document there, and mkfifo fails on a name that exists.
    fs::remove(install.SettingsPath());
    ASSERT_EQ(::mkfifo(install.SettingsPath().c_str(), 0600), 0);
    const std::string out = install.Root() / "out.txt";
    const std::string err = install.Root() / "err.txt";
    // Started without waiting, unlike RunTool's use elsewhere, so that the wait can be given a
    // limit. The output goes to files, which are read once the process has ended.
    const pid_t pid = ToolsTest::StartTool({"log", "create", "--base", install.Base()}, install.Env(), out, err);
    ASSERT_GT(pid, 0);
    // Killed after the guard's time, a waiting command shows as -1.
    EXPECT_EQ(ToolsTest::WaitTool(pid, 20), 1);
    EXPECT_NE(TestSupport::ReadFileText(err).find("is not a file"), std::string::npos)
        << TestSupport::ReadFileText(err);
    // The refusal has to come before the log is created, or a failed command would leave a log
    // behind.
    EXPECT_FALSE(fs::exists(install.LogPath()));
}

// Each row should have one thing wrong and everything else in order. Otherwise another check could
// speak first and the expected text would be missing.
TEST(ToolsBadInputEverywhere, OneLineNonZeroNothingChanged) {
    const std::vector<BadInput> cases = {
        {"no command", NoPrep, [](const Installation&) { return std::vector<std::string>{}; }, nullptr, "subcommand"},
        {"unknown command", NoPrep, [](const Installation&) { return std::vector<std::string>{"frobnicate"}; }, {},
         "frobnicate"},
        {"create without settings", [](Installation& i) { fs::remove(i.SettingsPath()); },
         [](const Installation& i) { return std::vector<std::string>{"log", "create", "--base", i.Base()}; }, {},
         "no settings document"},
        {"create with wrong key material",
         [](Installation& i) { TestSupport::WriteFileBytes(In(i, "other.keys"), TestSupport::RandomBytes(434)); },
         [](const Installation& i) { return std::vector<std::string>{"log", "create", "--base", i.Base()}; },
         OtherKeys, "does not decrypt"},
        {"create with a folder for settings",
         [](Installation& i) {
             // The folder takes over the document's name, so the file has to go first.
             fs::remove(i.SettingsPath());
             fs::create_directory(i.SettingsPath());
         },
         [](const Installation& i) { return std::vector<std::string>{"log", "create", "--base", i.Base()}; }, {},
         "is not a file"},
        {"create without key material", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"log", "create", "--base", i.Base()}; },
         NoKeys, "no usable key material"},
        {"create over an existing log", WithLog,
         [](const Installation& i) { return std::vector<std::string>{"log", "create", "--log", i.LogPath()}; }, {},
         "already exists"},
        {"create with base and log", NoPrep,
         [](const Installation& i) {
             return std::vector<std::string>{"log", "create", "--base", i.Base(), "--log", i.LogPath()};
         },
         nullptr, "excludes"},
        {"guid out of range", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"log", "create", "--base", i.Base(), "--guid", "2"}; },
         nullptr, "--guid"},
        {"add to no log", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"log", "add", "--log", i.LogPath(), "-"}; }, {},
         "no log at"},
        {"add a bundle larger than a slot", [](Installation& i) {
             // The log must exist, or the refusal would be about the missing log. 1000 bytes are
             // fewer than the 1024 of a slot, but not with the data stored beside them.
             WithLog(i);
             TestSupport::WriteFileBytes(In(i, "big.bin"), Bytes(1000, 7));
         },
         [](const Installation& i) { return std::vector<std::string>{"log", "add", "--log", i.LogPath(), In(i, "big.bin")}; },
         nullptr, "does not fit"},
        {"add VEK0 bundle to a VEK1 log", WithLog,
         [](const Installation& i) {
             // The default installation has a mode 1 log, so --guid 0 asks for the other form.
             return std::vector<std::string>{"log", "add", "--log", i.LogPath(), "--guid", "0", "-"};
         },
         nullptr, "does not fit it"},
        {"add from a missing file", WithLog,
         [](const Installation& i) {
             return std::vector<std::string>{"log", "add", "--log", i.LogPath(), In(i, "missing.bin")};
         },
         nullptr, "does not exist"},
        {"dump a missing log", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"log", "dump", "--log", i.LogPath()}; }, {},
         "no log file"},
        {"dump a file of 10 bytes", [](Installation& i) { TestSupport::WriteFileText(i.LogPath(), "0123456789"); },
         [](const Installation& i) { return std::vector<std::string>{"log", "dump", "--log", i.LogPath(), "--json"}; },
         nullptr, "not an event log"},
        {"verify a missing log", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"log", "verify", "--base", i.Base()}; }, {},
         "no log file"},
        {"seal a missing file", NoPrep,
         [](const Installation& i) {
             return std::vector<std::string>{"settings", "seal", "--in", In(i, "none.xml"), "--out", In(i, "s.xml")};
         },
         nullptr, "does not exist"},
        {"seal into a missing folder", [](Installation& i) { TestSupport::WriteFileText(In(i, "p.xml"), "<Settings/>\n"); },
         [](const Installation& i) {
             // The input is present and short enough; what is missing is the folder for the
             // output, and the command must not create it.
             return std::vector<std::string>{"settings", "seal", "--in", In(i, "p.xml"), "--out", In(i, "no/such/s.xml")};
         },
         nullptr, "does not exist"},
        {"seal too much text", [](Installation& i) { TestSupport::WriteFileText(In(i, "p.xml"), std::string(204801, ' ')); },
         [](const Installation& i) {
             // The input is 204801 spaces, one more than the limit, so this also pins the exact
             // boundary.
             return std::vector<std::string>{"settings", "seal", "--in", In(i, "p.xml"), "--out", In(i, "s.xml")};
         },
         nullptr, "more than the 204800"},
        {"seal without key material", [](Installation& i) { TestSupport::WriteFileText(In(i, "p.xml"), "<Settings/>\n"); },
         [](const Installation& i) {
             return std::vector<std::string>{"settings", "seal", "--in", In(i, "p.xml"), "--out", In(i, "s.xml")};
         },
         NoKeys, "no usable key material"},
        {"open with wrong key material",
         [](Installation& i) { TestSupport::WriteFileBytes(In(i, "other.keys"), TestSupport::RandomBytes(434)); },
         [](const Installation& i) {
             // Names an output file on purpose: the comparison of the disk then shows that a
             // failed decryption leaves no partial plain.xml.
             return std::vector<std::string>{"settings", "open", "--in", i.SettingsPath(), "--out", In(i, "plain.xml")};
         },
         OtherKeys, "does not decrypt"},
        {"open a file of 15 bytes", [](Installation& i) { TestSupport::WriteFileText(In(i, "s.xml"), "012345678901234"); },
         [](const Installation& i) { return std::vector<std::string>{"settings", "open", "--in", In(i, "s.xml")}; },
         nullptr, "not a sealed file"},
        {"open a missing file", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"settings", "open", "--in", In(i, "none.xml")}; },
         nullptr, "does not exist"},
        {"receive with a missing key", NoPrep,
         [](const Installation& i) {
             // The settings document stands in as a chunk that exists. It would not decode either,
             // so the expected text requires the key to be checked first.
             return std::vector<std::string>{"receive", i.SettingsPath(), "--key", In(i, "none.pem")};
         },
         nullptr, "cannot read the key file"},
        {"receive with a key that is none", NoPrep,
         [](const Installation& i) {
             // One readable file serves as both chunk and key, so the complaint must be about the
             // key's form and not about a missing file.
             return std::vector<std::string>{"receive", i.SettingsPath(), "--key", i.SettingsPath()};
         },
         nullptr, "not a PEM private key"},
        {"receive a missing chunk", NoPrep,
         [](const Installation& i) {
             return std::vector<std::string>{"receive", In(i, "none.bin"), "--key", i.KeyPemPath()};
         },
         nullptr, "does not exist"},
        {"receive a chunk of garbage", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"receive", i.SettingsPath(), "--key", i.KeyPemPath()}; },
         nullptr, "did not decode"},
        {"demo with no bundles", NoPrep, [](const Installation&) { return std::vector<std::string>{"demo", "--bundles", "0"}; },
         nullptr, "--bundles"},
        {"demo with a bad number", NoPrep,
         [](const Installation&) { return std::vector<std::string>{"demo", "--bundles", "many"}; }, nullptr, "--bundles"},
        {"demo in a folder that is not empty", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"demo", "--dir", i.Base()}; }, nullptr, "not empty"},
        {"demo with a tiny chunk", NoPrep, [](const Installation&) { return std::vector<std::string>{"demo", "--chunk", "10"}; },
         nullptr, "--chunk"},
        {"serve on port 0", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"serve", "--port", "0", "--key", i.KeyPemPath()}; },
         nullptr, "--port"},
        {"serve with a missing key", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"serve", "--port", "1", "--key", In(i, "none.pem")}; },
         nullptr, "cannot read the key file"},
        {"upload from a missing base", NoPrep,
         [](const Installation& i) {
             // The expected text is about the folder, so the base has to be checked before the
             // address can cause an error of its own.
             return std::vector<std::string>{"upload", "--base", In(i, "none"), "--url", "http://127.0.0.1:1/"};
         },
         nullptr, "does not exist"},
        {"upload to a url that is no http", NoPrep,
         [](const Installation& i) { return std::vector<std::string>{"upload", "--base", i.Base(), "--url", "ftp://x/"}; },
         nullptr, "http://"},
        {"upload without registration", WithLog,
         [](const Installation& i) {
             // There is a log to send and the address has the right scheme, which leaves the
             // missing registration as the obstacle.
             return std::vector<std::string>{"upload", "--base", i.Base(), "--url", "http://127.0.0.1:1/"};
         },
         nullptr, "not registered"},
        {"register where the registry cannot be", NoPrep,
         [](const Installation&) { return std::vector<std::string>{"register"}; },
         [](const Installation& i) { return std::vector<ToolsTest::EnvChange>{{"ZODEZAZO_REGISTRY", i.SettingsPath()}}; },
         "DllRegisterServer failed"},
    };
    // A new installation per case keeps the preparation of one, such as a removed settings
    // document, from reaching the next.
    for (const BadInput& c : cases) {
        Installation install;
        c.prepare(install);
        std::vector<ToolsTest::EnvChange> env = install.Env();
        if (c.env) {
            const std::vector<ToolsTest::EnvChange> more = c.env(install);
            // Appended behind the installation's own settings: where both set the same variable,
            // the case relies on the later entry taking effect.
            env.insert(env.end(), more.begin(), more.end());
        }

        // Taken after prepare and before the command, so a difference can only come from the run
        // itself.
        const ToolsTest::FolderPicture before = ToolsTest::TakePicture(install.Root());
        const ToolsTest::ToolResult result = RunTool(c.args(install), env);
        // Greater than zero and not just different from it: a negative code, such as the -1
        // WaitTool gives for a killed process, is no orderly refusal.
        EXPECT_GT(result.exitCode, 0) << c.name;
        EXPECT_EQ(ToolsTest::LineCount(result.err), 1u) << c.name << ":\n" << result.err;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(result.err.rfind("zodezazo: ", 0), 0u) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.name << ": " << result.err;
        EXPECT_TRUE(ToolsTest::TakePicture(install.Root()) == before) << c.name << " changed the disk";
    }
}

}  // namespace
