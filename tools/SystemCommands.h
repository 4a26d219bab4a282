#pragma once
// The commands that only some systems' builds have: on Linux the demo, the
// HTTP pair and registration into the component's own registry; a Windows
// build has none of them. One file per system (SystemCommands_posix.cpp,
// SystemCommands_win.cpp) adds them to the command line, so that --help names
// only what the build has. The receiver is on both, with each system's
// crypto, and each file adds it through ReceiveCommand.

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tools {

class SystemCommands {
public:
    virtual ~SystemCommands() = default;
    // The exit status of the command that the line chose, when it is one of
    // these.
    virtual std::optional<int> Run() = 0;
};

// receive: the reference receiver over raw chunk copies.
class ReceiveCommand {
public:
    explicit ReceiveCommand(CLI::App& app);
    // The exit status when the line chose receive.
    std::optional<int> Run() const;

private:
    std::vector<std::string> chunks_;
    std::string keyPath_;
    CLI::App* command_ = nullptr;
};

std::unique_ptr<SystemCommands> AddSystemCommands(CLI::App& app);

}  // namespace Tools
