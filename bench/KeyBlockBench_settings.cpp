// The key block cases, on settings documents sealed by the test side's
// fixture: file key material in place, a complete settings set, the server's
// public key of 2048 bits.
#include "KeyBlockBench.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Settings/KeyBlock.h"
#include "SettingsFixture.h"

namespace Bench {

namespace {

constexpr int kServerKeyBits = 2048;

// Lives for the whole run: the key material keeps ZODEZAZO_KEY_MATERIAL set.
TestSupport::ScopedKeyMaterial& KeyMaterial() {
    static TestSupport::ScopedKeyMaterial material;
    return material;
}

// Set only once sealing has succeeded, so a failed attempt is tried again on the next entry.
std::string g_keyBlockLogPath;  // the log beside which BuildKeyBlock's settings lie

void RunBuildKeyBlock(benchmark::State& state, std::filesystem::path root) {
    if (g_keyBlockLogPath.empty()) {
        const std::filesystem::path folder = root / "keyblock" / "components" / "ek";
        std::filesystem::create_directories(folder);
        const std::string logPath = (folder / "events_v1.log").string();
        if (SealKeyBlockSettings(logPath, DrainCase{{1024, 1024}, BundleFill::Full, Tracking::GuidMode::Vek1, true}) ==
            0) {
            state.SkipWithError("the settings document could not be sealed");
            return;
        }
        g_keyBlockLogPath = logPath;
    }
    std::vector<unsigned char> block(8192);
    bool built = true;
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(block.size());
        built = Tracking::BuildKeyBlock(g_keyBlockLogPath.c_str(), kBenchUserId, block.data(), length) && length != 0;
        if (!built) break;
        benchmark::DoNotOptimize(block.data());
    }
    if (!built) state.SkipWithError("BuildKeyBlock failed on a complete settings document");
}

}  // namespace

bool KeyBlockCasesAvailable() { return true; }

// Returns the block's length, or 0 when writing the settings or building the block fails. The
// trial build both proves the document usable and yields the length.
uint32_t SealKeyBlockSettings(const std::string& logPath, const DrainCase& drainCase) {
    KeyMaterial();
    const TestSupport::TestRsaKey& serverKey = TestSupport::TestRsaKey::Shared(kServerKeyBits);
    TestSupport::SettingsValues values = TestSupport::CompleteSettings(serverKey.PublicKeyInfo());
    values.userId = kBenchUserId;
    values.bundleSize = drainCase.shape.slotSize;
    // The log limit follows from the shape: 16375 slots of 1024 bytes give 16768000.
    values.logSizeMax = drainCase.shape.slotCount * static_cast<uint32_t>(drainCase.shape.slotSize);
    if (!TestSupport::WriteSettingsBeside(logPath, values)) return 0;
    std::vector<unsigned char> block(8192);
    uint32_t length = static_cast<uint32_t>(block.size());
    if (!Tracking::BuildKeyBlock(logPath.c_str(), kBenchUserId, block.data(), length)) return 0;
    return length;
}

bool RegisterKeyBlockBenchmarks(const std::filesystem::path& root, bool smoke, std::string&) {
    // The lambda copies root because it runs long after this function has returned.
    auto* benchmark = benchmark::RegisterBenchmark("keyblock/BuildKeyBlock/rsa2048",
                                                   [root](benchmark::State& state) { RunBuildKeyBlock(state, root); });
    benchmark->Unit(benchmark::kMicrosecond);
    if (smoke) benchmark->Iterations(1);
    return true;
}

}  // namespace Bench
