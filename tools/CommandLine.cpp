// The zodezazo command line: subcommands and their options, and the one place
// where a failure becomes a line on standard error and an exit status.

#include <CLI/CLI.hpp>

#include <iostream>

#include "ToolSupport.h"
#include "Toolkit.h"

namespace Tools {

namespace {

void AddLogTarget(CLI::App* command, LogTarget& target, int& guid) {
    CLI::Option* base = command->add_option("--base", target.base, "base folder: DIR/components/ek/events_v1.log (or events.log with --guid 0)");
    CLI::Option* log = command->add_option("--log", target.log, "the event log file");
    base->excludes(log);
    command->add_option("--guid", guid, "GUID mode: 1 for VEK1 (events_v1.log), 0 for VEK0 (events.log)")
        ->check(CLI::Range(0, 1));
}

std::optional<int> Given(int guid) { return guid < 0 ? std::nullopt : std::optional<int>(guid); }

}  // namespace

int RunCommandLine(int argc, char** argv) {
    CLI::App app{"zodezazo: tools around the tracking upload component"};
    app.name("zodezazo");
    app.require_subcommand(1);

    // log
    LogTarget target;
    int guid = -1;
    bool json = false;
    std::string payloadFile = "-";
    CLI::App* log = app.add_subcommand("log", "make, fill and inspect event logs");
    log->require_subcommand(1);
    CLI::App* logCreate = log->add_subcommand("create", "create a log from the settings document beside it");
    CLI::App* logAdd = log->add_subcommand("add", "add one bundle from a file or standard input");
    CLI::App* logDump = log->add_subcommand("dump", "show header, status flags, index and bundles");
    CLI::App* logVerify = log->add_subcommand("verify", "check the log's structure");
    for (CLI::App* command : {logCreate, logAdd, logDump, logVerify}) AddLogTarget(command, target, guid);
    logAdd->add_option("payload", payloadFile, "file with the bundle's payload, or - for standard input");
    logDump->add_flag("--json", json, "JSON instead of text");

    // settings
    std::string in;
    std::string out;
    CLI::App* settings = app.add_subcommand("settings", "seal and open the settings document");
    settings->require_subcommand(1);
    CLI::App* seal = settings->add_subcommand("seal", "encrypt a plain settings document (file kind 1)");
    seal->add_option("--in", in, "plain text")->required();
    seal->add_option("--out", out, "sealed file to write")->required();
    CLI::App* open = settings->add_subcommand("open", "decrypt a settings document");
    open->add_option("--in", in, "sealed file")->required();
    open->add_option("--out", out, "where the plain text goes (- for standard output); without it, a summary that shows no secret");

    // receive
    std::vector<std::string> chunks;
    std::string keyPath;
    CLI::App* receive = app.add_subcommand("receive", "decode raw chunk copies as the server does");
    receive->add_option("chunks", chunks, "upload_chunk_*.bin files")->required();
    receive->add_option("--key", keyPath, "the receiver's RSA private key (PEM)")->required();

    // demo
    DemoOptions demo;
    CLI::App* demoCommand = app.add_subcommand("demo", "a whole upload cycle against the built-in receiver");
    demoCommand->add_option("--dir", demo.dir, "work in this (new or empty) folder and keep it");
    demoCommand->add_option("--bundles", demo.bundles, "bundles to write")->check(CLI::Range(1u, 16375u));
    demoCommand->add_option("--chunk", demo.chunk, "the host's chunk size in bytes")->check(CLI::Range(1024u, 1u << 26));
    demoCommand->add_option("--guid", demo.guid, "GUID mode 0 or 1")->check(CLI::Range(0, 1));

    // serve
    ServeOptions serve;
    CLI::App* serveCommand = app.add_subcommand("serve", "a receiving server on 127.0.0.1");
    serveCommand->add_option("--port", serve.port, "TCP port")->required()->check(CLI::Range(1, 65535));
    serveCommand->add_option("--key", serve.keyPath, "the receiver's RSA private key (PEM)")->required();
    serveCommand->add_option("--reply", serve.replies, "reply text, in turn; the last one repeats");
    serveCommand
        ->add_option("--status", serve.statuses,
                     "HTTP code for a chunk that decodes, in turn; the last one repeats (200 by default)")
        ->check(CLI::Range(200, 599));
    serveCommand->add_option("--max-requests", serve.maxRequests, "stop after this many requests")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));

    // upload
    UploadOptions upload;
    CLI::App* uploadCommand = app.add_subcommand("upload", "the host's upload cycle over HTTP");
    uploadCommand->add_option("--base", upload.base, "base folder of the component's files")->required();
    uploadCommand->add_option("--url", upload.url, "where to POST the chunks")->required();
    uploadCommand->add_option("--chunk", upload.chunk, "the host's chunk size in bytes")->check(CLI::Range(1024u, 1u << 26));

    // register
    bool unregister = false;
    CLI::App* registerCommand =
        app.add_subcommand("register", "register the module in the registry (ZODEZAZO_REGISTRY)");
    registerCommand->add_flag("--unregister", unregister, "remove the registration instead");

    // CLI11 would only say that a subcommand is required.
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        std::string names;
        for (const CLI::App* command : app.get_subcommands({})) {
            known = known || command->get_name() == argv[1];
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        if (!known) {
            std::cerr << "zodezazo: unknown command '" << argv[1] << "' (commands: " << names << ")\n";
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "zodezazo: " << e.what() << "\n";
        return kExitUsage;
    }

    try {
        target.guid = Given(guid);
        if (*logCreate) return LogCreate(target, std::cout);
        if (*logAdd) return LogAdd(target, payloadFile, std::cin, std::cout);
        if (*logDump) return LogDump(target, json, std::cout);
        if (*logVerify) return LogVerify(target, std::cout);
        if (*seal) return SettingsSeal(in, out, std::cout, std::cerr);
        if (*open) return SettingsOpen(in, out, std::cout);
        if (*receive) return Receive(chunks, keyPath, std::cout);
        if (*demoCommand) return Demo(demo, std::cout, std::cerr);
        if (*serveCommand) return Serve(serve, std::cout, std::cerr);
        if (*uploadCommand) return Upload(upload, std::cout, std::cerr);
        if (*registerCommand) return Register(unregister, std::cout);
    } catch (const ToolError& e) {
        std::cout.flush();
        std::cerr << "zodezazo: " << e.what() << "\n";
        return kExitFailure;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "zodezazo: unexpected failure: " << e.what() << "\n";
        return kExitFailure;
    }
    return kExitUsage;
}

}  // namespace Tools
