// The zodezazo command line: subcommands and their options, and the one place
// where a failure becomes a line on standard error and an exit status.

#include <CLI/CLI.hpp>

#include <iostream>

#include "ToolSupport.h"
#include "Toolkit.h"

namespace Tools {

namespace {

// The options write straight into target and guid, so both must outlive the parse. Neither
// location is required here: when both are missing, the parser lets the command through.
void AddLogTarget(CLI::App* command, LogTarget& target, int& guid) {
    CLI::Option* base = command->add_option("--base", target.base, "base folder: DIR/components/ek/events_v1.log (or events.log with --guid 0)");
    CLI::Option* log = command->add_option("--log", target.log, "the event log file");
    // Giving --base and --log together is a parse error, so at most one of the two is set
    // afterwards.
    base->excludes(log);
    command->add_option("--guid", guid, "GUID mode: 1 for VEK1 (events_v1.log), 0 for VEK0 (events.log)")
        ->check(CLI::Range(0, 1));
}

// Turns the "not given" marker into an empty optional: -1 becomes nullopt, while 0 and 1 pass
// through. This keeps an explicit --guid 0 apart from no --guid at all.
std::optional<int> Given(int guid) { return guid < 0 ? std::nullopt : std::optional<int>(guid); }

// Every subcommand with the options it was given; the parser writes into it.
struct Commands {
    // Shared by the four log commands. That works because one run accepts a single subcommand, so
    // no two of them write here.
    LogTarget target;
    // -1 lies outside the 0 to 1 range the option accepts, so it can only mean that --guid was not
    // given.
    int guid = -1;
    bool json = false;
    std::string payloadFile = "-";
    CLI::App* logCreate = nullptr;
    CLI::App* logAdd = nullptr;
    CLI::App* logDump = nullptr;
    CLI::App* logVerify = nullptr;

    // Shared by seal and open. For open, out stays empty when --out is missing, which is how the
    // summary is chosen.
    std::string in;
    std::string out;
    CLI::App* seal = nullptr;
    CLI::App* open = nullptr;

    std::vector<std::string> chunks;
    std::string keyPath;
    CLI::App* receive = nullptr;

    DemoOptions demo;
    CLI::App* demoCommand = nullptr;

    ServeOptions serve;
    CLI::App* serveCommand = nullptr;

    UploadOptions upload;
    CLI::App* uploadCommand = nullptr;

    bool unregister = false;
    CLI::App* registerCommand = nullptr;
};

void AddLogCommands(CLI::App& app, Commands& c) {
    CLI::App* log = app.add_subcommand("log", "make, fill and inspect event logs");
    // Exactly one of the nested commands must follow; "zodezazo log" alone is a parse error.
    log->require_subcommand(1);
    c.logCreate = log->add_subcommand("create", "create a log from the settings document beside it");
    c.logAdd = log->add_subcommand("add", "add one bundle from a file or standard input");
    c.logDump = log->add_subcommand("dump", "show header, status flags, index and bundles");
    c.logVerify = log->add_subcommand("verify", "check the log's structure");
    // Each command registers its own options, but all of them are bound to the same target and
    // guid. A new log command has to join this list to accept --base, --log and --guid.
    for (CLI::App* command : {c.logCreate, c.logAdd, c.logDump, c.logVerify}) AddLogTarget(command, c.target, c.guid);
    c.logAdd->add_option("payload", c.payloadFile, "file with the bundle's payload, or - for standard input");
    c.logDump->add_flag("--json", c.json, "JSON instead of text");
}

void AddSettingsCommands(CLI::App& app, Commands& c) {
    CLI::App* settings = app.add_subcommand("settings", "seal and open the settings document");
    settings->require_subcommand(1);
    c.seal = settings->add_subcommand("seal", "encrypt a plain settings document (file kind 1)");
    c.seal->add_option("--in", c.in, "plain text")->required();
    c.seal->add_option("--out", c.out, "sealed file to write")->required();
    c.open = settings->add_subcommand("open", "decrypt a settings document");
    c.open->add_option("--in", c.in, "sealed file")->required();
    c.open->add_option("--out", c.out, "where the plain text goes (- for standard output); without it, a summary that shows no secret");
}

void AddReceiveCommand(CLI::App& app, Commands& c) {
    c.receive = app.add_subcommand("receive", "decode raw chunk copies as the server does");
    c.receive->add_option("chunks", c.chunks, "upload_chunk_*.bin files")->required();
    c.receive->add_option("--key", c.keyPath, "the receiver's RSA private key (PEM)")->required();
}

void AddDemoCommand(CLI::App& app, Commands& c) {
    DemoOptions& demo = c.demo;
    c.demoCommand = app.add_subcommand("demo", "a whole upload cycle against the built-in receiver");
    c.demoCommand->add_option("--dir", demo.dir, "work in this (new or empty) folder and keep it");
    c.demoCommand->add_option("--bundles", demo.bundles, "bundles to write")->check(CLI::Range(1u, 16375u));
    // The upper bound 1u << 26 is 67108864 bytes; both ends are accepted. The upload command below
    // uses the same range.
    c.demoCommand->add_option("--chunk", demo.chunk, "the host's chunk size in bytes")->check(CLI::Range(1024u, 1u << 26));
    c.demoCommand->add_option("--guid", demo.guid, "GUID mode 0 or 1")->check(CLI::Range(0, 1));
}

void AddServeCommand(CLI::App& app, Commands& c) {
    ServeOptions& serve = c.serve;
    c.serveCommand = app.add_subcommand("serve", "a receiving server on 127.0.0.1");
    c.serveCommand->add_option("--port", serve.port, "TCP port")->required()->check(CLI::Range(1, 65535));
    c.serveCommand->add_option("--key", serve.keyPath, "the receiver's RSA private key (PEM)")->required();
    // A vector option collects its values in the order given, which is what makes "in turn" work.
    c.serveCommand->add_option("--reply", serve.replies, "reply text, in turn; the last one repeats");
    c.serveCommand
        ->add_option("--status", serve.statuses,
                     "HTTP code for a chunk that decodes, in turn; the last one repeats (200 by default)")
        ->check(CLI::Range(200, 599));
    // The bounds are 64 bits wide because shifting a 32-bit 1 by 40 would be undefined.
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

// CLI11 would only say that a subcommand is required.
bool RefuseUnknownCommand(const CLI::App& app, int argc, char** argv) {
    // No argument at all, or a leading dash as in --help, is left to the parser. An empty first
    // argument has '\0' here and goes on to be reported as unknown.
    if (argc <= 1 || argv[1][0] == '-') return false;
    bool known = false;
    std::string names;
    // An empty filter yields all registered subcommands; the overload without arguments lists only
    // those already parsed, and nothing has been parsed at this point.
    for (const CLI::App* command : app.get_subcommands({})) {
        known = known || command->get_name() == argv[1];
        names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (known) return false;
    std::cerr << "zodezazo: unknown command '" << argv[1] << "' (commands: " << names << ")\n";
    return true;
}

int RunChosenCommand(Commands& c) {
    // Has to follow the parse, since the option fills the plain int and not target.guid. Without
    // this step the log commands would not see --guid.
    c.target.guid = Given(c.guid);
    // A CLI::App converts to true once it was parsed on the command line. Since only one command
    // can be chosen, the order of these tests does not matter.
    if (*c.logCreate) return LogCreate(c.target, std::cout);
    if (*c.logAdd) return LogAdd(c.target, c.payloadFile, std::cin, std::cout);
    if (*c.logDump) return LogDump(c.target, c.json, std::cout);
    if (*c.logVerify) return LogVerify(c.target, std::cout);
    if (*c.seal) return SettingsSeal(c.in, c.out, std::cout, std::cerr);
    if (*c.open) return SettingsOpen(c.in, c.out, std::cout);
    if (*c.receive) return Receive(c.chunks, c.keyPath, std::cout);
    if (*c.demoCommand) return Demo(c.demo, std::cout, std::cerr);
    if (*c.serveCommand) return Serve(c.serve, std::cout, std::cerr);
    if (*c.uploadCommand) return Upload(c.upload, std::cout, std::cerr);
    if (*c.registerCommand) return Register(c.unregister, std::cout);
    // Not reached after a successful parse as long as each subcommand has a branch above; a newly
    // added one without a branch ends here as a usage error.
    return kExitUsage;
}

}  // namespace

// Registers everything, parses, then runs the chosen command. Mistakes on the command line return
// kExitUsage, and exceptions from a command return kExitFailure; otherwise the command's own
// return value is the exit status.
int RunCommandLine(int argc, char** argv) {
    CLI::App app{"zodezazo: tools around the tracking upload component"};
    app.name("zodezazo");
    app.require_subcommand(1);
    // The options keep references into this object, so it must stay in place from the first Add
    // call through the parse. The App pointers it holds belong to app.
    Commands commands;
    AddLogCommands(app, commands);
    AddSettingsCommands(app, commands);
    AddReceiveCommand(app, commands);
    AddDemoCommand(app, commands);
    AddServeCommand(app, commands);
    AddUploadCommands(app, commands);
    // Comes after all registrations, because the list of known names is read from app, and before
    // the parse, whose own message would otherwise win.
    if (RefuseUnknownCommand(app, argc, argv)) return kExitUsage;

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as an exception too, with exit code 0. app.exit prints the help
        // text and returns that code, so asking for help is no failure.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "zodezazo: " << e.what() << "\n";
        return kExitUsage;
    }

    try {
        return RunChosenCommand(commands);
    } catch (const ToolError& e) {
        // Pushes out what the command has already printed, so that it comes before the error line
        // when both streams go to the same place.
        std::cout.flush();
        std::cerr << "zodezazo: " << e.what() << "\n";
        return kExitFailure;
    } catch (const std::exception& e) {
        // This handler takes the exceptions that are not a ToolError and marks them as unexpected;
        // the exit status is the same.
        std::cout.flush();
        std::cerr << "zodezazo: unexpected failure: " << e.what() << "\n";
        return kExitFailure;
    }
}

}  // namespace Tools
