// Windows: the receiver beside the portable commands, its crypto from
// CryptoAPI. The demo and the HTTP pair drive the component through the
// Linux registry and libcurl; registration is regsvr32's or the MSI's.
#include "SystemCommands.h"

namespace Tools {

namespace {

class WindowsCommands : public SystemCommands {
public:
    explicit WindowsCommands(CLI::App& app) : receive_(app) {}
    std::optional<int> Run() override { return receive_.Run(); }

private:
    ReceiveCommand receive_;
};

}  // namespace

std::unique_ptr<SystemCommands> AddSystemCommands(CLI::App& app) { return std::make_unique<WindowsCommands>(app); }

}  // namespace Tools
