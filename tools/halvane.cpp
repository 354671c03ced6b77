// halvane: the action lock services for shell scripts on the controller.
// main picks the subcommand; Commands.cpp makes its library calls and maps
// the results to an exit status and a one-line message on standard error.
#include "CommandLine.h"
#include "Commands.h"
#include "ExitStatus.h"
#include "Help.h"
#include "Output.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

using namespace halvane_tool;

struct CommandEntry {
    const char* name;
    int (*run)(const Arguments&);
};

const CommandEntry kCommands[] = {
    {"status", Status}, {"obtain", Obtain},   {"run", Run},   {"release", Release}, {"force-release", ForceRelease},
    {"clear", Clear},   {"convert", Convert}, {"last", Last}, {"help", Help},
};

int Dispatch(int argc, char** argv)
{
    if (argc < 2) {
        throw UsageError("halvane: a command is needed");
    }
    const std::string command = argv[1];
    const Arguments args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h") {
        return PrintAndFinish("", OverallHelp());
    }
    if (command == "--version" || command == "-V") {
        return PrintAndFinish("", std::string("halvane ") + HALVANE_VERSION + "\n");
    }
    for (const CommandEntry& entry : kCommands) {
        if (command == entry.name) {
            if (command != "run") {
                // A closed pipe is a write error to report (exit 74), not a
                // silent death; run leaves the disposition to its command.
                std::signal(SIGPIPE, SIG_IGN);
            }
            return entry.run(args);
        }
    }
    if (command.size() > 1 && command[0] == '-') {
        throw UsageError("halvane: unknown option '" + command + "'");
    }
    throw UsageError("halvane: unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv)
{
    // Ids and paths are narrow text in the user's locale, as the library expects.
    std::setlocale(LC_ALL, "");
    try {
        return Dispatch(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s\nTry 'halvane --help'.\n", error.what());
        return kExitUsage;
    } catch (const std::exception& error) {
        Complain("", std::string("unexpected error: ") + error.what());
        return kExitSoftware;
    }
}
