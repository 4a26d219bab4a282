// Builds without the test side's settings fixture: no key block case.
#include "KeyBlockBench.h"

namespace Bench {

bool KeyBlockCasesAvailable() { return false; }

uint32_t SealKeyBlockSettings(const std::string&, const DrainCase&) { return 0; }

bool RegisterKeyBlockBenchmarks(const std::filesystem::path&, bool, std::string& note) {
    note =
        "skipped keyblock: this build has no settings fixture (tests/support/SettingsFixture, "
        "built with ZODEZAZO_BUILD_TESTS) to seal a settings document and its key material";
    return false;
}

}  // namespace Bench
