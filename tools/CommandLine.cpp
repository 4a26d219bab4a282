// The zodezazo command line: subcommands and their options, and the one place
// where a failure becomes a line on standard error and an exit status.

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "SystemCommands.h"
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

    std::string base;
    CLI::App* doctor = nullptr;

    std::unique_ptr<SystemCommands> system;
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

void AddDoctorCommand(CLI::App& app, Commands& c) {
    c.doctor = app.add_subcommand("doctor", "name every state of an installation that stops uploads, with its fix");
    c.doctor->add_option("base", c.base, "the base folder that the host passes to Initialize")->required();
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
    c.target.guid = Given(c.guid);
    if (*c.logCreate) return LogCreate(c.target, std::cout);
    if (*c.logAdd) return LogAdd(c.target, c.payloadFile, std::cin, std::cout);
    if (*c.logDump) return LogDump(c.target, c.json, std::cout);
    if (*c.logVerify) return LogVerify(c.target, std::cout);
    if (*c.seal) return SettingsSeal(c.in, c.out, std::cout, std::cerr);
    if (*c.open) return SettingsOpen(c.in, c.out, std::cout);
    if (*c.doctor) return Doctor(c.base, std::cout);
    if (const std::optional<int> status = c.system->Run()) return *status;
    return kExitUsage;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
    CLI::App app{"zodezazo: tools around the tracking upload component"};
    app.name("zodezazo");
    app.require_subcommand(1);
    Commands commands;
    AddLogCommands(app, commands);
    AddSettingsCommands(app, commands);
    AddDoctorCommand(app, commands);
    commands.system = AddSystemCommands(app);
    if (RefuseUnknownCommand(app, argc, argv)) return kExitUsage;

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "zodezazo: " << e.what() << "\n";
        return kExitUsage;
    }

    try {
        return RunChosenCommand(commands);
    } catch (const ToolError& e) {
        std::cout.flush();
        std::cerr << "zodezazo: " << e.what() << "\n";
        return kExitFailure;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "zodezazo: unexpected failure: " << e.what() << "\n";
        return kExitFailure;
    }
}

}  // namespace Tools
