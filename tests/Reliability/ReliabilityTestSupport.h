#pragma once
// Test-side helpers of the reliability tests: an installation below a
// temporary folder (base folder, a real sealed settings document with a
// generated key, the key material, a private XDG_CONFIG_HOME), the helper
// program and the fault shim as child processes, and the log's checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ReliabilitySupport.h"
#include "SettingsFixture.h"
#include "TestSupport.h"

namespace Reliability {

// Programs built beside the tests.
std::string AgentPath();
std::string ShimPath();
// The zodezazo command, or empty when the build has none.
std::string ToolPath();

struct SiteOptions {
    uint16_t slotSize = 256;
    uint32_t slots = 256;
    bool keyPending = true;  // a new log asks for the key block
    int creatorUmask = -1;   // -1: the test's own
};

class Site {
public:
    explicit Site(const SiteOptions& options = SiteOptions());
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    const std::string& Root() const { return root_; }
    const std::string& Base() const { return base_; }  // ends in "/"
    const std::string& LogPath() const { return logPath_; }
    std::string LogFolder() const;
    const std::string& Receipts() const { return receipts_; }
    const std::string& Records() const { return records_; }
    std::string ConfigHome() const { return root_ + "/config"; }
    const TestSupport::SettingsValues& Settings() const { return settings_; }
    const TestSupport::ScopedKeyMaterial& KeyMaterial() const { return keys_; }
    // The lock file of the log's named mutex.
    std::string LockFilePath() const;

    // Adds bundles in this process with the writer library, recorded as the
    // writer program records them. Returns the numbers.
    std::vector<uint32_t> AddBundles(int count);
    void WriteOptions(const std::string& text) const;

    // The host and the writer as child processes of this test.
    ChildOptions HostProgram(int run, long chunk, const std::vector<std::string>& extra = {}) const;
    ChildOptions WriterProgram(long long count, long long firstSeq, long long paceUs,
                               const std::string& stopFile = std::string()) const;
    ChildOptions HoldProgram() const;

    // Runs the host in this process until nothing is left.
    int DrainHere(int run, long chunk = 4096) const;

    std::map<uint32_t, uint64_t> AddedBundles() const { return ReadWriterRecords(records_); }
    LedgerReport Ledger(bool final, bool allowDuplicates) const;

private:
    TestSupport::ScopedKeyMaterial keys_;
    TestSupport::TempDir dir_;
    std::string root_;
    std::string base_;
    std::string logPath_;
    std::string receipts_;
    std::string records_;
    TestSupport::SettingsValues settings_;
    std::unique_ptr<TestSupport::ScopedEnv> configHome_;
    uint64_t nextSeq_ = 1000000;  // in-process additions, apart from the writer program's
};

// The environment that loads the fault shim into a child (see FaultShim.c).
std::vector<std::pair<std::string, std::string>> FaultEnvironment(const std::string& mode, unsigned long after,
                                                                  long count = -1,
                                                                  const std::string& file = "events_v1.log");

// The log passes `zodezazo log verify` (when the command is built) and the
// structural check of ReliabilitySupport.
testing::AssertionResult LogVerifies(const std::string& logPath);

testing::AssertionResult LedgerClean(const LedgerReport& report);

// Runs a child to its end (at most timeoutMs); the result says how it ended.
std::string RunToEnd(const ChildOptions& options, int timeoutMs, std::string* output = nullptr);

}  // namespace Reliability
