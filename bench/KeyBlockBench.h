#pragma once
// BuildKeyBlock's cost: the settings document read and decrypted, the
// secrets digested and wrapped with the server's RSA key. It needs a sealed
// settings document and file key material, which the test side's settings
// fixture makes; builds without it skip the case.

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchWorkload.h"

namespace Bench {

// False when this build cannot seal a settings document.
bool KeyBlockCasesAvailable();

// Seals a complete settings document beside logPath that matches the case's
// log (its slot size, log size and the benchmark's user identifier) and
// returns the length of the key block it gives; 0 when this build cannot.
// File key material and the server's key are made on first use and kept for
// the whole run.
uint32_t SealKeyBlockSettings(const std::string& logPath, const DrainCase& drainCase);

// Registers the key block benchmark below root. False, with note saying why,
// when this build cannot.
bool RegisterKeyBlockBenchmarks(const std::filesystem::path& root, bool smoke, std::string& note);

}  // namespace Bench
