#pragma once
// The commands of the zodezazo tool as functions: each takes its options,
// writes its report to out, returns the exit status, and throws ToolError
// (ToolSupport.h) with a one-line message for bad input. RunCommandLine is
// the whole command: it parses the arguments and turns a ToolError into one
// line on standard error and a non-zero status.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // bad input, or what was checked is not right
inline constexpr int kExitUsage = 2;    // the command line itself

// Where a log command works: --base DIR (DIR/components/ek/events_v1.log in
// GUID mode 1, events.log in mode 0) or --log FILE.
struct LogTarget {
    std::string base;
    std::string log;
    std::optional<int> guid;  // 0 or 1; absent: from the log or its name
};

int LogCreate(const LogTarget& target, std::ostream& out);
// payloadFile: a file, or "-" for in.
int LogAdd(const LogTarget& target, const std::string& payloadFile, std::istream& in, std::ostream& out);
int LogDump(const LogTarget& target, bool json, std::ostream& out);
int LogVerify(const LogTarget& target, std::ostream& out);

int SettingsSeal(const std::string& plainPath, const std::string& sealedPath, std::ostream& out,
                 std::ostream& err);
// outPath: a file, "-" for out, or empty for a summary that shows no secret.
int SettingsOpen(const std::string& sealedPath, const std::string& outPath, std::ostream& out);

// Every state of the installation below base that stops uploads, one line
// each with its fix; kExitFailure when one does.
int Doctor(const std::string& base, std::ostream& out);

int Receive(const std::vector<std::string>& chunkPaths, const std::string& keyPath, std::ostream& out);

struct DemoOptions {
    std::string dir;          // empty: a fresh temporary folder, removed at the end
    uint32_t bundles = 1000;
    uint32_t chunk = 16384;
    int guid = 1;
    bool progress = true;     // a progress bar when standard error is a terminal
};
int Demo(const DemoOptions& options, std::ostream& out, std::ostream& err);

struct ServeOptions {
    uint16_t port = 0;
    std::string keyPath;
    std::vector<std::string> replies;  // answered in turn, the last one repeated
    std::vector<int> statuses;         // HTTP codes for chunks that decode, in turn; 200 when none
    uint64_t maxRequests = 0;          // 0: until SIGTERM or SIGINT
};
int Serve(const ServeOptions& options, std::ostream& out, std::ostream& err);

struct UploadOptions {
    std::string base;
    std::string url;
    uint32_t chunk = 16384;
    uint32_t retries = 3;  // failed posts of one chunk before giving up
};
int Upload(const UploadOptions& options, std::ostream& out, std::ostream& err);

// DllRegisterServer (or DllUnregisterServer) of the module.
int Register(bool unregister, std::ostream& out);

int RunCommandLine(int argc, char** argv);

}  // namespace Tools
