/*
 * Holds the command-line grammar as constant tables: one of options, one of commands with their
 * operands, accepted options and help texts, and one of option pairs that may not meet. The
 * functions at the end hand out references or pointers into these tables, so callers copy nothing
 * and the tables must stay unchanged while the tool runs. ParsedLine parses by a command's row,
 * looks up spelling and value rules through RowOf, and then checks the operand list and the
 * exclusions. An option is looked up by its enumeration number, a command by its name.
 */
#include "CommandTable.h"

#include "Locations.h"

#include <iterator>

namespace halvane_tool {

namespace {

// In the order of the enumeration: RowOf looks a row up by its number.
constexpr OptionRow kOptions[] = {
    {Option::Help, "help", 'h', nullptr, "show this help"},
    {Option::Version, "version", 'V', nullptr, "show the tool's version"},
    {Option::Json, "json", 0, nullptr, "print one JSON object instead"},
    {Option::Quiet, "quiet", 'q', nullptr, "print nothing; the exit status alone answers"},
    {Option::Holder, "holder", 0, "NAME", "mark the lock as held for NAME (a holder directory)"},
    {Option::Wait, "wait", 0, "SECONDS",
     "wait up to SECONDS (fractions allowed) while another action holds the lock or another process the request "
     "mutex; 0 (the default) does not wait"},
    {Option::Nonblock, "nonblock", 0, nullptr, "do not wait (the default)"},
    {Option::ConflictExitCode, "conflict-exit-code", 0, "N",
     "exit N (0-255) instead of 75 when another action holds the lock"},
};

// Evaluated by the compiler in the assertion below, so a misplaced row stops the build instead of
// giving RowOf the wrong option.
constexpr bool InEnumerationOrder()
{
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        // With the Json and Quiet rows swapped, index 2 would hold Quiet, whose number is 3, and
        // the check would fail.
        if (static_cast<size_t>(kOptions[i].id) != i) {
            return false;
        }
    }
    // The loop alone would accept a table whose last rows are missing. ConflictExitCode is number
    // 7, so 8 rows are required; an option added after it has to take its place here.
    return std::size(kOptions) == static_cast<size_t>(Option::ConflictExitCode) + 1;
}
static_assert(InEnumerationOrder(), "one row per option, in the order of the enumeration");

// The order within a pair decides only which option the error names first.
const std::vector<Exclusion> kExclusions = {{Option::Wait, Option::Nonblock}};

// No command row lists Version, so "halvane status --version" is refused as an unknown option.
const std::vector<Option> kGlobalOptions = {Option::Help, Option::Version};

// The second text goes into error messages: "run" without operands reports "an ID and a COMMAND
// are needed".
const OperandRow kId = {"ID", "an ID", OperandKind::Required};

// Operands are matched by position, and one of kind Command takes all the arguments that follow,
// so it has to stand last. Help appears in no option list because the parser adds it to each
// command.
const std::vector<CommandRow> kCommands = {
    {"status",
     "show the action that holds the lock",
     {},
     {Option::Json, Option::Quiet},
     "Shows the action that holds the lock: its id and directory (exit 0), or says that none does (exit 1), whether "
     "it was obtained before the last restart, and who holds the request mutex. A name holding a control character "
     "is shown in the shell's $'...' form. The JSON object holds version, held, id, directory, lockDirectory, "
     "customHolder, since (ISO 8601), beforeBoot, safeMode and requestMutex.",
     "",
     CommandId::Status},
    {"obtain",
     "obtain the action lock for ID; prints its directory",
     {kId},
     {Option::Holder, Option::Wait, Option::Nonblock},
     "Obtains the action lock for ID and prints its directory.",
     "Exit 75 when another action holds the lock or another process the request mutex, 128 + N when signal N ended "
     "the wait.",
     CommandId::Obtain},
    {"run",
     "run COMMAND while holding the lock for ID",
     {kId, {"COMMAND", "a COMMAND", OperandKind::Command}},
     {Option::Holder, Option::Wait, Option::Nonblock, Option::ConflictExitCode},
     "Obtains the action lock for ID, runs COMMAND with HALVANE_ACTION_DIR set to the lock directory, passes SIGINT, "
     "SIGTERM, SIGHUP and SIGQUIT on to it, releases the lock when it ends and exits with its status (128 + N when "
     "signal N killed it). Options end at COMMAND; \"--\" may stand before it.",
     "Exit 75 (or N) when another action holds the lock, 74 when the command succeeded but its lock could not be "
     "released, 126 or 127 when COMMAND cannot be executed or is not found.",
     CommandId::Run},
    {"release",
     "remove the lock of action ID",
     {kId},
     {},
     "Removes the lock of action ID (letter case ignored) with everything in it.",
     "Exit 1 when no action holds the lock, 65 when another action does.",
     CommandId::Release},
    {"force-release",
     "remove whatever action lock exists",
     {},
     {},
     "Removes whatever action lock exists, with everything in it.",
     "Exit 1 when there is none.",
     CommandId::ForceRelease},
    {"clear",
     "empty the lock directory of action ID, keeping the lock",
     {kId},
     {},
     "Empties the lock directory of action ID; the action keeps the lock.",
     "Exit 1 when no action holds the lock, 65 when another action does.",
     CommandId::Clear},
    {"convert",
     "turn the progress record into the last-action summary; prints the action type",
     {},
     {},
     std::string("Turns the progress record ") + kProgressRecordPath + " into the last-action summary " +
         kLastActionPath + " and prints the action type.",
     "Exit 1 when there is no progress record.",
     CommandId::Convert},
    {"last",
     "show the last action's summary",
     {},
     {Option::Json},
     std::string("Shows the last action's summary from ") + kLastActionPath +
         ": id, type, stop time and result (0: the action had a type, 1: it had none). The JSON object holds "
         "version, id, type, stopTime and result.",
     "Exit 1 when there is no summary, 65 when the file is not one.",
     CommandId::Last},
    {"help",
     "this help, or a command's (also COMMAND --help)",
     {{"COMMAND", "a COMMAND", OperandKind::Optional}},
     {},
     "Shows the overview, or the help of COMMAND.",
     "",
     CommandId::Help},
};

} // namespace

// The index is not checked at run time; the assertion on the table's order is what makes it valid.
const OptionRow& RowOf(Option id) { return kOptions[static_cast<size_t>(id)]; }

const std::vector<CommandRow>& AllCommands() { return kCommands; }

const std::vector<Exclusion>& Exclusions() { return kExclusions; }

const std::vector<Option>& GlobalOptions() { return kGlobalOptions; }

// The whole name must match, including letter case: "stat" does not find "status". The result
// points into the constant table, so a ParsedLine can keep a reference to the row.
const CommandRow* FindCommand(const std::string& name)
{
    for (const CommandRow& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    // An unknown or empty name ends here, and the caller has to test for null before using the
    // row.
    return nullptr;
}

} // namespace halvane_tool
