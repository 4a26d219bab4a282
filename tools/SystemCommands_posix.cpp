// Linux: the receiver, the demo, the HTTP pair and registration into the
// component's own registry.
#include <iostream>

#include "SystemCommands.h"
#include "Toolkit.h"

namespace Tools {

namespace {

struct Commands {
    DemoOptions demo;
    CLI::App* demoCommand = nullptr;

    ServeOptions serve;
    CLI::App* serveCommand = nullptr;

    UploadOptions upload;
    CLI::App* uploadCommand = nullptr;

    bool unregister = false;
    CLI::App* registerCommand = nullptr;
};

void AddDemoCommand(CLI::App& app, Commands& c) {
    DemoOptions& demo = c.demo;
    c.demoCommand = app.add_subcommand("demo", "a whole upload cycle against the built-in receiver");
    c.demoCommand->add_option("--dir", demo.dir, "work in this (new or empty) folder and keep it");
    c.demoCommand->add_option("--bundles", demo.bundles, "bundles to write")->check(CLI::Range(1u, 16375u));
    c.demoCommand->add_option("--chunk", demo.chunk, "the host's chunk size in bytes")->check(CLI::Range(1024u, 1u << 26));
    c.demoCommand->add_option("--guid", demo.guid, "GUID mode 0 or 1")->check(CLI::Range(0, 1));
}

void AddServeCommand(CLI::App& app, Commands& c) {
    ServeOptions& serve = c.serve;
    c.serveCommand = app.add_subcommand("serve", "a receiving server on 127.0.0.1");
    c.serveCommand->add_option("--port", serve.port, "TCP port")->required()->check(CLI::Range(1, 65535));
    c.serveCommand->add_option("--key", serve.keyPath, "the receiver's RSA private key (PEM)")->required();
    c.serveCommand->add_option("--reply", serve.replies, "reply text, in turn; the last one repeats");
    c.serveCommand
        ->add_option("--status", serve.statuses,
                     "HTTP code for a chunk that decodes, in turn; the last one repeats (200 by default)")
        ->check(CLI::Range(200, 599));
    c.serveCommand->add_option("--max-requests", serve.maxRequests, "stop after this many requests")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
}

void AddUploadCommands(CLI::App& app, Commands& c) {
    UploadOptions& upload = c.upload;
    c.uploadCommand = app.add_subcommand("upload", "the host's upload cycle over HTTP");
    c.uploadCommand->add_option("--base", upload.base, "base folder of the component's files")->required();
    c.uploadCommand->add_option("--url", upload.url, "where to POST the chunks")->required();
    c.uploadCommand->add_option("--chunk", upload.chunk, "the host's chunk size in bytes")->check(CLI::Range(1024u, 1u << 26));

    c.registerCommand = app.add_subcommand("register", "register the module in the registry (ZODEZAZO_REGISTRY)");
    c.registerCommand->add_flag("--unregister", c.unregister, "remove the registration instead");
}

class LinuxCommands : public SystemCommands {
public:
    explicit LinuxCommands(CLI::App& app) : receive_(app) {
        AddDemoCommand(app, c_);
        AddServeCommand(app, c_);
        AddUploadCommands(app, c_);
    }
    std::optional<int> Run() override {
        if (std::optional<int> status = receive_.Run()) return status;
        if (*c_.demoCommand) return Demo(c_.demo, std::cout, std::cerr);
        if (*c_.serveCommand) return Serve(c_.serve, std::cout, std::cerr);
        if (*c_.uploadCommand) return Upload(c_.upload, std::cout, std::cerr);
        if (*c_.registerCommand) return Register(c_.unregister, std::cout);
        return std::nullopt;
    }

private:
    ReceiveCommand receive_;
    Commands c_;
};

}  // namespace

std::unique_ptr<SystemCommands> AddSystemCommands(CLI::App& app) { return std::make_unique<LinuxCommands>(app); }

}  // namespace Tools
