#include "CommandLine.h"

#include <charconv>
#include <getopt.h>

namespace halvane_tool {

namespace {

// getopt_long's answer for a long option: past every character value.
constexpr int kLongOptionBase = 0x100;

std::vector<Option> Accepted(const CommandRow& command)
{
    std::vector<Option> accepted = {Option::Help};
    accepted.insert(accepted.end(), command.options.begin(), command.options.end());
    return accepted;
}

// The getopt_long tables for the options in `accepted`: "+" keeps getopt from
// reordering the arguments, ":" has it answer ':' for a missing value and
// print nothing itself.
struct GetoptTables {
    explicit GetoptTables(const std::vector<Option>& accepted)
    {
        for (const Option id : accepted) {
            const OptionRow& row = RowOf(id);
            const int value = kLongOptionBase + static_cast<int>(id);
            longOptions.push_back({row.longName, row.valueName ? required_argument : no_argument, nullptr, value});
            if (row.shortName != 0) {
                shortOptions += row.shortName;
                if (row.valueName) {
                    shortOptions += ':';
                }
            }
        }
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }

    std::string shortOptions = "+:";
    std::vector<struct option> longOptions;
};

const OptionRow* FindAccepted(const std::vector<Option>& accepted, int answer)
{
    for (const Option id : accepted) {
        const OptionRow& row = RowOf(id);
        if (answer == kLongOptionBase + static_cast<int>(id) || (row.shortName != 0 && answer == row.shortName)) {
            return &row;
        }
    }
    return nullptr;
}

// "--name=value" and "--name" give "name".
std::string LongName(const std::string& arg)
{
    const size_t equals = arg.find('=');
    return arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
}

size_t CommandOperandAt(const CommandRow& command)
{
    for (size_t i = 0; i < command.operands.size(); ++i) {
        if (command.operands[i].kind == OperandKind::Command) {
            return i;
        }
    }
    return std::string::npos;
}

} // namespace

ParsedLine::ParsedLine(const CommandRow& commandRow, const std::vector<std::string>& args) : command(commandRow)
{
    const std::string who = std::string("halvane ") + command.name;
    const std::vector<Option> accepted = Accepted(command);
    const GetoptTables tables(accepted);

    // With a COMMAND operand, every argument after the operands before it
    // belongs to the command ("run ID COMMAND ARG..." passes the command's
    // options on). A "--" right after the last operand before COMMAND is the
    // separator, also when an earlier "--" ended the options, so that
    // "run -- -dash -- COMMAND" works.
    const size_t commandAt = CommandOperandAt(command);
    bool optionsEnded = false;
    bool previousWasOperand = false;
    ::opterr = 0;
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        const bool separatorBeforeCommand =
            commandAt != std::string::npos && previousWasOperand && operands.size() == commandAt;
        previousWasOperand = false;
        if (arg == "--" && (!optionsEnded || separatorBeforeCommand)) {
            optionsEnded = true;
            ++i;
            continue;
        }
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            previousWasOperand = true;
            optionsEnded = optionsEnded || (commandAt != std::string::npos && operands.size() == commandAt + 1);
            ++i;
            continue;
        }
        const bool isLong = arg[1] == '-';
        if (!isLong && arg.size() > 2) {
            throw UsageError(who + ": unknown option '" + arg + "'");
        }
        // getopt_long sees one option at a time, with the argument after it
        // for a value, and starts afresh each time (optind 0), so that no
        // state of its own outlives the call.
        std::vector<char*> argv = {const_cast<char*>(who.c_str()), const_cast<char*>(arg.c_str())};
        if (i + 1 < args.size()) {
            argv.push_back(const_cast<char*>(args[i + 1].c_str()));
        }
        const int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        ::optind = 0;
        const int answer =
            ::getopt_long(argc, argv.data(), tables.shortOptions.c_str(), tables.longOptions.data(), nullptr);
        const OptionRow* row = FindAccepted(accepted, answer == ':' || answer == '?' ? ::optopt : answer);
        if (answer == ':' && row != nullptr) {
            throw UsageError(who + ": option '--" + row->longName + "' needs a value");
        }
        if (answer == '?' && isLong && row != nullptr && row->valueName == nullptr && LongName(arg) == row->longName) {
            throw UsageError(who + ": option '--" + row->longName + "' takes no value");
        }
        // getopt_long also takes a unique abbreviation; the tool does not.
        if (answer == '?' || row == nullptr || (isLong && LongName(arg) != row->longName)) {
            throw UsageError(who + ": unknown option '" + arg + "'");
        }
        values[row->id] = ::optarg != nullptr && row->valueName != nullptr ? ::optarg : "";
        i += static_cast<size_t>(::optind - 1);
    }
    if (Has(Option::Help)) {
        return;
    }
    CheckOperands();
    CheckExclusions();
}

std::string ParsedLine::Value(Option option) const
{
    const auto found = values.find(option);
    return found == values.end() ? std::string() : found->second;
}

void ParsedLine::CheckOperands() const
{
    std::string missing;
    size_t needed = 0;
    bool takesRest = false;
    for (size_t i = 0; i < command.operands.size(); ++i) {
        const OperandRow& operand = command.operands[i];
        takesRest = takesRest || operand.kind == OperandKind::Command;
        if (operand.kind != OperandKind::Optional && i >= operands.size()) {
            missing += (missing.empty() ? "" : " and ") + std::string(operand.phrase);
            ++needed;
        }
    }
    const std::string who = std::string("halvane ") + command.name;
    if (needed > 0) {
        throw UsageError(who + ": " + missing + (needed > 1 ? " are needed" : " is needed"));
    }
    if (!takesRest && operands.size() > command.operands.size()) {
        throw UsageError(who + ": unexpected argument '" + operands[command.operands.size()] + "'");
    }
}

void ParsedLine::CheckExclusions() const
{
    for (const Exclusion& exclusion : Exclusions()) {
        if (Has(exclusion.first) && Has(exclusion.second)) {
            throw UsageError(std::string("halvane ") + command.name + ": --" + RowOf(exclusion.first).longName +
                             " and --" + RowOf(exclusion.second).longName + " exclude each other");
        }
    }
}

double ParseSeconds(const std::string& command, const std::string& text)
{
    // from_chars reads the same in every locale (strtod follows LC_NUMERIC,
    // and the tool runs in the user's locale). Its grammar also takes a sign,
    // "inf" and "nan": the first character must be a digit or the point.
    // A bound that the monotonic clock's nanoseconds still hold in 64 bits.
    constexpr double kMaxSeconds = 1e9;
    double seconds = 0;
    const char* const end = text.data() + text.size();
    const bool startsWell = !text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '.');
    const std::from_chars_result read =
        startsWell ? std::from_chars(text.data(), end, seconds, std::chars_format::fixed) : std::from_chars_result{};
    if (!startsWell || read.ec != std::errc() || read.ptr != end || seconds > kMaxSeconds) {
        throw UsageError("halvane " + command + ": --wait needs a number of seconds (such as 5 or 0.5), not '" + text +
                         "'");
    }
    return seconds;
}

int ParseExitCode(const std::string& command, const std::string& text)
{
    int code = 0;
    const char* const end = text.data() + text.size();
    // from_chars takes a leading '-'; an exit status has no sign.
    const bool digitFirst = !text.empty() && text[0] >= '0' && text[0] <= '9';
    const std::from_chars_result read = digitFirst ? std::from_chars(text.data(), end, code) : std::from_chars_result{};
    if (!digitFirst || read.ec != std::errc() || read.ptr != end || code > 255) {
        throw UsageError("halvane " + command + ": --conflict-exit-code needs a number from 0 to 255, not '" + text +
                         "'");
    }
    return code;
}

} // namespace halvane_tool
