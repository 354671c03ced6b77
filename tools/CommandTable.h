// CommandTable: every command and option of the tool, declared once with its
// help text. The parser (CommandLine), the help texts (Help) and the dispatch
// in main read this table; the bash completion reads the help the table
// gives, and the man page's synopsis is checked against it (tests/cli).
#pragma once

#include <string>
#include <vector>

namespace halvane_tool {

// ConflictExitCode stays the last: the table checks its rows against it.
enum class Option { Help, Version, Json, Quiet, Holder, Wait, Nonblock, ConflictExitCode };

struct OptionRow {
    Option id;
    const char* longName;  // without the leading "--"
    char shortName;        // 0: none
    const char* valueName; // "--name VALUE" or "--name=VALUE"; null: takes no value
    const char* help;      // one sentence for the option list; wrapped when shown
};

enum class OperandKind {
    Required,
    Optional,
    Command, // COMMAND [ARG...]: from here on every argument is an operand
};

struct OperandRow {
    const char* name;   // "ID", as the synopsis shows it
    const char* phrase; // "an ID", for "an ID is needed"
    OperandKind kind;
};

// Which command a row describes; main runs the command's function
// (Commands.h) by it.
enum class CommandId { Status, Obtain, Run, Release, ForceRelease, Clear, Convert, Last, Help };

struct CommandRow {
    const char* name;
    const char* summary; // the overview's line
    std::vector<OperandRow> operands;
    std::vector<Option> options; // besides -h, --help, which every command takes
    std::string description;     // the command's help after its usage; wrapped when shown
    std::string notes;           // after the option list (exit statuses); may be empty
    CommandId id;
};

// Two options of which a command line may hold only one; the synopsis shows
// them as "[--wait SECONDS | --nonblock]".
struct Exclusion {
    Option first;
    Option second;
};

const OptionRow& RowOf(Option id);
const std::vector<CommandRow>& AllCommands();
const std::vector<Exclusion>& Exclusions();

// The options that stand before any command ("halvane --version").
const std::vector<Option>& GlobalOptions();

// Null when there is no command of that name.
const CommandRow* FindCommand(const std::string& name);

} // namespace halvane_tool
