// Makes the seed corpora and dictionaries of the fuzz targets with the
// project's own code: logs laid out and filled by the writer library (and
// partly acknowledged by the log store), settings documents with a freshly
// generated RSA key, that key's SubjectPublicKeyInfo, INI files, replies and
// texts. Nothing binary is kept in the repository; every run makes its seeds.
//
// Usage: fuzz_make_seeds OUTDIR
//   OUTDIR/<target>/seed-NNN   one file per seed
//   OUTDIR/<target>.dict       libFuzzer dictionary, where one helps

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LogStore/LogIO.h"
#include "LogWriter/LogWriter.h"
#include "SettingsFixture.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// Set once in main before the first seed is made; Seed and Dictionary both build their paths from
// it.
fs::path g_out;

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The number in a seed's name is the count of entries already in the target's folder: with
// seed-000 to seed-004 present, the next is seed-005. A second run into the same OUTDIR therefore
// adds files after the old ones.
void Seed(const std::string& target, const Bytes& bytes) {
    const fs::path folder = g_out / target;
    fs::create_directories(folder);
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) (void)entry, ++count;
    char name[32];
    std::snprintf(name, sizeof name, "seed-%03zu", count);
    Fuzz::WriteWholeFile((folder / name).string(), bytes.data(), bytes.size());
}

void Seed(const std::string& target, const std::string& text) { Seed(target, FromText(text)); }

// libFuzzer reads one quoted token per line. Quotes, backslashes and bytes outside printable ASCII
// become \xNN, so CR LF is written as \x0D\x0A. Unlike the seeds, an existing dictionary is
// replaced. The output folder must already exist.
void Dictionary(const std::string& target, const std::vector<std::string>& tokens) {
    std::ofstream out(g_out / (target + ".dict"), std::ios::binary | std::ios::trunc);
    for (const std::string& token : tokens) {
        out << '"';
        // Unsigned, so that a byte from 0x80 up is formatted as two digits and not as a
        // sign-extended negative number.
        for (unsigned char c : token) {
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                out << escaped;
            } else {
                out << static_cast<char>(c);
            }
        }
        out << "\"\n";
    }
}

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 begins 31, 38, 45. Payloads are the same in
// every run, while neighbouring bundles differ.
Bytes Payload(uint32_t seed, std::size_t length) {
    Bytes payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<unsigned char>(seed * 31 + i * 7);
    return payload;
}

struct LogRecipe {
    const char* name;
    Tracking::GuidMode guidMode;
    uint32_t slotSize;
    // Multiplied by slotSize to give the log's maximum size: 16 slots of 256 bytes make 4096.
    uint32_t slots;
    uint32_t bundles;
    // The base length; bundle i gets i % 5 bytes more, so a base of 60 gives 60, 61, 62, 63, 64
    // and then 60 again.
    std::size_t payloadLength;
    bool acknowledgeSome;  // the log store hands out one small chunk and frees it
};

// Each recipe is laid out from its own settings, filled by the writer, optionally acknowledged in
// part, and then read back whole to become two seeds.
void MakeLogSeeds() {
    static const LogRecipe kRecipes[] = {
        {"vek1-small", Tracking::GuidMode::Vek1, 256, 16, 5, 60, false},
        {"vek0-partly-acknowledged", Tracking::GuidMode::Vek0, 128, 8, 6, 30, true},
        {"vek1-wrapped-full", Tracking::GuidMode::Vek1, 96, 4, 7, 20, false},
        {"vek0-empty", Tracking::GuidMode::Vek0, 64, 8, 0, 0, false},
        {"vek1-defaults", Tracking::GuidMode::Vek1, 1024, 1024, 2, 200, false},
        {"vek1-slot-filled", Tracking::GuidMode::Vek1, 64, 6, 3, 20, true},
    };
    // Gives each log a folder of its own, because the settings are written beside the log and
    // differ from recipe to recipe.
    int n = 0;
    for (const LogRecipe& recipe : kRecipes) {
        const std::string logPath =
            Fuzz::WorkPath("seeds/log" + std::to_string(n++) +
                           (recipe.guidMode == Tracking::GuidMode::Vek1 ? "/events_v1.log" : "/events.log"));
        TestSupport::SettingsValues values = TestSupport::CompleteSettings({});
        values.bundleSize = recipe.slotSize;
        values.logSizeMax = recipe.slotSize * recipe.slots;
        // The settings have to be there first, since the log is laid out from them. A failure ends
        // the run, so that a corpus does not quietly lack a log.
        if (!TestSupport::WriteSettingsBeside(logPath, values) ||
            !Tracking::CreateLogFileFromSettings(logPath.c_str(), recipe.guidMode)) {
            std::fprintf(stderr, "cannot lay out the log %s\n", recipe.name);
            std::exit(1);
        }
        Tracking::CLogWriter writer(logPath.c_str(), recipe.guidMode);
        for (uint32_t i = 0; i < recipe.bundles; ++i) {
            const Bytes payload = Payload(i, recipe.payloadLength + i % 5);
            // A return of 0 means the bundle was not added. This must not happen even where a
            // recipe has more bundles than slots, such as 7 bundles for 4 slots.
            if (writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())) == 0) {
                std::fprintf(stderr, "cannot add a bundle to %s\n", recipe.name);
                std::exit(1);
            }
        }
        if (recipe.acknowledgeSome) {
            Tracking::CLogIO io;
            io.SetLogPath(logPath.c_str());
            io.SetGuidOn(Tracking::GuidModeByte(recipe.guidMode));
            // Cleared so that the chunk starts with bundles and not with a pending key block; this
            // store is given no settings source to build one from.
            io.SetStatusFlag(Tracking::StatusKeyPending, false);
            unsigned char chunk[400];
            // Holds the buffer's capacity going in and the chunk's length coming out.
            uint32_t length = sizeof chunk;
            if (const char* cookie = io.GetBundles(chunk, &length, 200)) {
                // Copied because the store empties its own cookie while acknowledging.
                const std::string tag = cookie;
                io.AcknowledgeUpload(tag.c_str());
            }
            (void)io.GetPendingCount();
        }
        // The log in the mode it was written in, and in the other one.
        const Bytes log = Fuzz::ReadWholeFile(logPath);
        const Tracking::GuidMode other =
            recipe.guidMode == Tracking::GuidMode::Vek1 ? Tracking::GuidMode::Vek0 : Tracking::GuidMode::Vek1;
        for (const Tracking::GuidMode mode : {recipe.guidMode, other}) {
            // The leading byte is what fuzz_log_store takes the mode from. The braces make a
            // vector holding that one byte; parentheses would take it as a length.
            Bytes input{Tracking::GuidModeByte(mode)};
            input.insert(input.end(), log.begin(), log.end());
            Seed("fuzz_log_store", input);
        }
    }
    // The explicit lengths keep the NUL bytes, at which a plain literal would end.
    Dictionary("fuzz_log_store", {"VEK0", "VEK1", std::string("\x00\x01", 2), std::string("\x20\x00", 2)});
}

void MakeSettingsSeeds(const TestSupport::TestRsaKey& key) {
    const Bytes spki = key.PublicKeyInfo();
    const TestSupport::SettingsValues complete = TestSupport::CompleteSettings(spki);
    const std::string document = TestSupport::MakeSettingsDocument(complete);
    Seed("fuzz_settings", document);
    // The closing tag's last character taken for the terminator.
    Seed("fuzz_settings", document.substr(0, document.size() - 1));
    Seed("fuzz_settings", "<?xml version=\"1.0\"?>\n<Outer><Inner>" + document + "</Inner><Settings/></Outer>\n");

    TestSupport::SettingsValues partial = complete;
    partial.userSecret.reset();
    partial.tkSecretGen.reset();
    Seed("fuzz_settings", TestSupport::MakeSettingsDocument(partial));

    TestSupport::SettingsValues odd = complete;
    // The sizes at their extremes: no bundle size at all under the largest 32-bit log size. Next
    // comes a bundle size beyond 16 bits with a log too small to hold one bundle.
    odd.bundleSize = 0;
    odd.logSizeMax = 0xFFFFFFFFu;
    Seed("fuzz_settings", TestSupport::MakeSettingsDocument(odd));
    odd.bundleSize = 70000;
    odd.logSizeMax = 64;
    odd.tkSecret = key.X500PublicKeyInfo();
    Seed("fuzz_settings", TestSupport::MakeSettingsDocument(odd));

    // Malformed values: spaced hex with a lone last digit, a number with a sign and a trailing
    // letter, one just below the 32-bit signed minimum, and letters that are not hex digits.
    Seed("fuzz_settings", std::string(
        "<Settings><UserID> 01 23 45 67 89 ab cd e</UserID><BundleSize>  +12x</BundleSize>"
        "<TKSecretGen>-2147483649</TKSecretGen><UserSecret>zz</UserSecret></Settings>\n"));
    Seed("fuzz_settings", std::string());

    Dictionary("fuzz_settings", {"<Settings>", "</Settings>", "<UserID>", "</UserID>", "<BundleSize>",
                                 "</BundleSize>", "<LogSizeMax>", "</LogSizeMax>", "<UserSecret>", "</UserSecret>",
                                 "<UserInitVector>", "</UserInitVector>", "<TKSecret>", "</TKSecret>",
                                 "<TKSecretGen>", "</TKSecretGen>", "<?xml version=\"1.0\"?>", "<![CDATA[", "]]>",
                                 "&amp;", "&#x41;", "<!--", "-->"});
}

// The first byte of each seed is the capacity, with 0xFF standing for 2048. It is a separate
// string because a \x escape would swallow the hex digits after it.
void MakeHexSeeds(const TestSupport::TestRsaKey& key) {
    const std::string der = TestSupport::HexText(key.PublicKeyInfo());
    Seed("fuzz_decode_hex", "\xff" + der);
    // Capacity 16 against 19 pairs, so decoding stops before the last three, ab cd ef.
    Seed("fuzz_decode_hex", std::string("\x10") + "00 1A ff\t\r\n0123456789ABCDEF0123456789abcdef");
    // The space after a digit counts as the pair's low half, a 0, so the three bytes are 00, 10
    // and 20.
    Seed("fuzz_decode_hex", std::string("\x03") + "  0 1 2 3 4 5 6");
    Seed("fuzz_decode_hex", std::string("\x08") + "abc");
    Seed("fuzz_decode_hex", std::string("\x00", 1) + "ff");
}

void MakeIniSeeds() {
    Seed("fuzz_ini", "[Tracking]\r\nTrackingRawOutput=1\r\n");
    Seed("fuzz_ini", "\xEF\xBB\xBF; options\n[ tracking ]\n  TRACKINGRAWOUTPUT =  \"true\"  \n[Tracking]\nTrackingRawOutput=0\n");
    Seed("fuzz_ini", "[TrackingGUID]\nGUIDON=0\n[Other]\nGUIDON=1\n");
    Seed("fuzz_ini", "[TrackingGUID\nGUIDON='1'\nnovalue\n=\n[]\n=x\n");
    // Longer than the largest buffer fuzz_ini offers, 1284 bytes, so the value has to be cut.
    Seed("fuzz_ini", "[a]\nb=" + std::string(2000, 'v') + "\n");
    Dictionary("fuzz_ini", {"[Tracking]", "[TrackingGUID]", "TrackingRawOutput", "GUIDON", "=", ";", "\r\n",
                            "\"", "'", "[a]", "b="});
}

void MakeReplySeeds() {
    Seed("fuzz_reply", "OK");
    Seed("fuzz_reply", "resendkey");
    Seed("fuzz_reply", "status: deactivate; suspend; sendenv");
    // The keyword lies wholly past the 10240 bytes that are scanned, so no flag is expected.
    Seed("fuzz_reply", std::string(15000, '.') + "deactivate");
    // The keyword ends at byte 10237, just inside the scanned part, and must still be found.
    Seed("fuzz_reply", std::string(10230, ' ') + "suspend");
    // The keywords are matched by case, so this one sets nothing.
    Seed("fuzz_reply", "Resendkey");
    // Length 12 counts the NUL, which hides the keyword behind it from the scan.
    Seed("fuzz_reply", std::string("ok\0resendkey", 12));
    Dictionary("fuzz_reply", {"resendkey", "deactivate", "suspend", "sendenv", std::string("\x00", 1)});
}

void MakeKeySeeds(const TestSupport::TestRsaKey& key, const TestSupport::TestRsaKey& larger) {
    Seed("fuzz_public_key_info", key.PublicKeyInfo());
    Seed("fuzz_public_key_info", key.X500PublicKeyInfo());
    Seed("fuzz_public_key_info", larger.PublicKeyInfo());
    Seed("fuzz_public_key_info", key.RsaPublicKey());
    // An identifier the component does not take.
    Seed("fuzz_public_key_info", key.PublicKeyInfoWith({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}, {0x05, 0x00}));
    Bytes trailing = key.PublicKeyInfo();
    // One byte after a complete structure, to try how the decoder treats leftover input.
    trailing.push_back(0);
    Seed("fuzz_public_key_info", trailing);
}

// Low byte first, without a terminator; unpaired surrogates pass through unchanged.
Bytes Utf16(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return bytes;
}

void MakeTextSeeds() {
    Seed("fuzz_text_conversion", "C:\\Users\\J\xC3\xBCrgen\\AppData\\events_v1.log");
    // Two valid characters, then forms UTF-8 forbids: an encoded surrogate, an overlong form, a
    // code point above U+10FFFF and a sequence cut short.
    Seed("fuzz_text_conversion", "\xF0\x9F\x98\x80 \xE2\x82\xAC \xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80 \xE0\x80");
    Seed("fuzz_text_conversion", Utf16(u"0,17,18"));
    // A proper surrogate pair, then a lone high half, then a low half standing before a high one.
    Seed("fuzz_text_conversion", Utf16(u"\U0001F600 \xD800 x \xDC00\xD83D"));
    Seed("fuzz_text_conversion", Utf16(std::u16string(u"a\0b", 3)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    fs::create_directories(g_out);
    // Must come before the logs and settings are made. The fuzz targets install the same bytes, so
    // they work with the keys these seeds were made under.
    Fuzz::InstallKeyMaterial();
    // 1024 bits is the least fuzz_public_key_info expects not to be called weak. Both keys are new
    // in every run, so seeds that contain them change as well.
    const TestSupport::TestRsaKey key(1024);
    const TestSupport::TestRsaKey larger(2048);
    MakeLogSeeds();
    MakeSettingsSeeds(key);
    MakeHexSeeds(key);
    MakeIniSeeds();
    MakeReplySeeds();
    MakeKeySeeds(key, larger);
    MakeTextSeeds();
    std::printf("seeds written to %s\n", g_out.string().c_str());
    return 0;
}
