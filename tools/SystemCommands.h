#pragma once
// The commands that only some systems' builds have: on Linux the receiver
// (its decoder is on OpenSSL), the demo, the HTTP pair and registration into
// the component's own registry; a Windows build has none of them. One file
// per system (SystemCommands_posix.cpp, SystemCommands_win.cpp) adds them to
// the command line, so that --help names only what the build has.

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>

namespace Tools {

class SystemCommands {
public:
    virtual ~SystemCommands() = default;
    // The exit status of the command that the line chose, when it is one of
    // these.
    virtual std::optional<int> Run() = 0;
};

std::unique_ptr<SystemCommands> AddSystemCommands(CLI::App& app);

}  // namespace Tools
