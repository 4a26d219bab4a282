// Secret hygiene: a whole upload cycle with a real sealed settings document
// and key material, the debugger output captured and raw chunk copies on.
// Neither the trace, nor the raw copies, nor any file the component writes
// may hold the user's secret, the user's initialisation vector, or any part
// of the file key tables (or the key and IV the settings document is sealed
// with), as bytes or as hexadecimal text in either case. The secrets reach the
// server only wrapped with its public key, which the test checks by
// unwrapping them.

#include <cctype>
#include <cstring>
#include <filesystem>

#include "ReliabilityTestSupport.h"
#include "Util/ByteOrder.h"

namespace Reliability {
namespace {

namespace fs = std::filesystem;

// Eight bytes of a secret are already too many to leave anywhere.
constexpr std::size_t kWindow = 8;

struct Needle {
    std::string what;
    std::string text;
};

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every window of the secret, as bytes, lower-case and upper-case hex.
void AddNeedles(std::vector<Needle>& needles, const std::string& what, const std::vector<unsigned char>& secret) {
    for (std::size_t at = 0; at + kWindow <= secret.size(); ++at) {
        const std::vector<unsigned char> window(secret.begin() + static_cast<long>(at),
                                                secret.begin() + static_cast<long>(at + kWindow));
        const std::string where = what + " bytes " + std::to_string(at) + "..";
        needles.push_back({where + " (raw)", std::string(window.begin(), window.end())});
        needles.push_back({where + " (hex)", TestSupport::HexText(window)});
        needles.push_back({where + " (HEX)", Upper(TestSupport::HexText(window))});
    }
}

std::vector<std::string> Findings(const std::string& source, const std::string& content,
                                  const std::vector<Needle>& needles) {
    std::vector<std::string> found;
    for (const Needle& needle : needles)
        if (content.find(needle.text) != std::string::npos) found.push_back(source + " holds " + needle.what);
    return found;
}

TEST(ReliabilitySecrets, NoSecretReachesTracesRawCopiesOrAnyFileWritten) {
    Site site;
    site.WriteOptions("[Tracking]\nTrackingRawOutput=1\n");
    TestSupport::DebugCapture capture;
    ASSERT_EQ(site.AddBundles(20).size(), 20u);

    // One chunk answered with "resendkey", so that a second key block goes
    // out, then the rest.
    CycleOptions first;
    first.base = site.Base();
    first.receipts = site.Receipts();
    first.maxChunk = 2048;
    first.maxChunks = 1;
    first.reply = "resendkey";
    ASSERT_EQ(RunHostCycles(first), 0);
    ASSERT_EQ(site.DrainHere(1, 2048), 0);
    EXPECT_TRUE(LedgerClean(site.Ledger(true, false)));

    const TestSupport::SettingsValues& settings = site.Settings();
    const TestSupport::ScopedKeyMaterial& keys = site.KeyMaterial();
    const std::vector<unsigned char>& tables = keys.Bytes();
    ASSERT_EQ(tables.size(), 434u);
    std::vector<Needle> needles;
    AddNeedles(needles, "UserSecret", *settings.userSecret);
    AddNeedles(needles, "UserInitVector", *settings.userInitVector);
    AddNeedles(needles, "FileKeyTable", std::vector<unsigned char>(tables.begin(), tables.begin() + 217));
    AddNeedles(needles, "FileIVTable", std::vector<unsigned char>(tables.begin() + 217, tables.end()));
    AddNeedles(needles, "the settings document's key", keys.KindKey(1));
    AddNeedles(needles, "the settings document's IV", keys.KindIv(1));

    // The matcher finds what it looks for: the plain document holds the
    // secrets in hexadecimal.
    EXPECT_FALSE(Findings("plain settings", TestSupport::MakeSettingsDocument(settings), needles).empty());

    std::vector<std::string> findings;
    const std::string trace = capture.Text();
    EXPECT_NE(trace.find("##### ZODezazo::CController::GetUploadChunk() for instance: 0x"), std::string::npos);
    for (const std::string& finding : Findings("the debugger output", trace, needles)) findings.push_back(finding);

    // Everything below the installation but the test's own inputs and notes.
    const std::set<std::string> inputs = {fs::path(site.LogPath()).replace_filename("set.xml").string(),
                                          site.Receipts(), site.Records(),
                                          site.ConfigHome() + "/Ombrel/Corvistane/vxek.ini"};
    std::size_t filesLookedAt = 0;
    std::size_t keyBlocksUnwrapped = 0;
    for (const auto& entry : fs::recursive_directory_iterator(site.Root())) {
        if (!entry.is_regular_file() || inputs.count(entry.path().string()) != 0) continue;
        ++filesLookedAt;
        const std::vector<unsigned char> bytes = TestSupport::ReadFileBytes(entry.path());
        for (const std::string& finding : Findings(entry.path().string(), std::string(bytes.begin(), bytes.end()), needles))
            findings.push_back(finding);

        // A raw copy that starts with the key block: its secrets are there,
        // wrapped for the server alone.
        const bool rawCopy = entry.path().filename().string().rfind("upload_chunk_", 0) == 0;
        if (rawCopy && bytes.size() > 28 && std::memcmp(bytes.data(), "VEK0", 4) == 0 &&
            Tracking::DecodeFixed32(bytes.data() + 12) == 0) {
            const uint32_t wrappedLength = Tracking::DecodeFixed32(bytes.data() + 24);
            ASSERT_LE(28u + wrappedLength, bytes.size());
            std::vector<unsigned char> plain;
            ASSERT_TRUE(TestSupport::TestRsaKey::Shared(1024).Decrypt(bytes.data() + 28, wrappedLength, plain));
            ASSERT_GE(plain.size(), 16u);
            EXPECT_EQ(std::vector<unsigned char>(plain.begin(), plain.begin() + 16), *settings.userSecret);
            ++keyBlocksUnwrapped;
        }
    }
    const std::string lockFile = site.LockFilePath();
    if (fs::exists(lockFile)) {
        ++filesLookedAt;
        const std::string lock = TestSupport::ReadFileText(lockFile);
        for (const std::string& finding : Findings(lockFile, lock, needles)) findings.push_back(finding);
    }

    EXPECT_GE(keyBlocksUnwrapped, 2u) << "the cycle sent fewer key blocks than it should";
    EXPECT_GE(filesLookedAt, 3u);
    std::string list;
    for (const std::string& finding : findings) list += "\n  " + finding;
    EXPECT_TRUE(findings.empty()) << findings.size() << " secret pieces found:" << list;
}

}  // namespace
}  // namespace Reliability
