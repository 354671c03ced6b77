// halvane: the action lock services for shell scripts on the controller.
// main finds the command in the table (CommandTable.h) and parses its line;
// Commands.cpp makes its library calls and maps the results to an exit
// status and a one-line message on standard error.
#include "CommandLine.h"
#include "CommandTable.h"
#include "Commands.h"
#include "ExitStatus.h"
#include "Help.h"
#include "Output.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>

namespace {

using namespace halvane_tool;

// Whether `word` spells the option: "--version" or "-V".
bool Spells(const std::string& word, Option option)
{
    const OptionRow& row = RowOf(option);
    return word == std::string("--") + row.longName || (row.shortName != 0 && word == std::string("-") + row.shortName);
}

// The function of each command of the table; a command added to the table
// without one here fails the build (-Wswitch).
int RunCommand(CommandId id, const ParsedLine& line)
{
    switch (id) {
    case CommandId::Status:
        return Status(line);
    case CommandId::Obtain:
        return Obtain(line);
    case CommandId::Run:
        return Run(line);
    case CommandId::Release:
        return Release(line);
    case CommandId::ForceRelease:
        return ForceRelease(line);
    case CommandId::Clear:
        return Clear(line);
    case CommandId::Convert:
        return Convert(line);
    case CommandId::Last:
        return Last(line);
    case CommandId::Help:
        return Help(line);
    }
    return kExitSoftware;
}

int Dispatch(int argc, char** argv)
{
    if (argc < 2) {
        throw UsageError("halvane: a command is needed");
    }
    const std::string word = argv[1];
    if (Spells(word, Option::Help)) {
        return PrintAndFinish("", OverallHelp());
    }
    if (Spells(word, Option::Version)) {
        return PrintAndFinish("", std::string("halvane ") + HALVANE_VERSION + "\n");
    }
    const CommandRow* command = FindCommand(word);
    if (command == nullptr) {
        throw UsageError(word.size() > 1 && word[0] == '-' ? "halvane: unknown option '" + word + "'"
                                                           : "halvane: unknown command '" + word + "'");
    }
    const ParsedLine line(*command, std::vector<std::string>(argv + 2, argv + argc));
    if (command->id != CommandId::Run) {
        // A closed pipe is a write error to report (exit 74), not a silent
        // death; run leaves the disposition to its command.
        std::signal(SIGPIPE, SIG_IGN);
    }
    if (line.Has(Option::Help)) {
        return PrintAndFinish(command->name, CommandHelp(*command));
    }
    return RunCommand(command->id, line);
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
