// Windows: no command beyond the portable ones. The receiver's decoder is on
// OpenSSL, which is not there for mingw; the demo and the HTTP pair drive
// the component through the Linux registry and libcurl; registration is
// regsvr32's or the MSI's.
#include "SystemCommands.h"

namespace Tools {

namespace {

class NoSystemCommands : public SystemCommands {
public:
    std::optional<int> Run() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<SystemCommands> AddSystemCommands(CLI::App&) { return std::make_unique<NoSystemCommands>(); }

}  // namespace Tools
