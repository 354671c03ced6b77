#include "CommandLine.h"

namespace halvane_tool {

namespace {

const OptionRule* FindLong(const std::vector<OptionRule>& rules, const std::string& name)
{
    for (const OptionRule& rule : rules) {
        if (name == rule.longName) {
            return &rule;
        }
    }
    return nullptr;
}

const OptionRule* FindShort(const std::vector<OptionRule>& rules, char name)
{
    for (const OptionRule& rule : rules) {
        if (rule.shortName != 0 && rule.shortName == name) {
            return &rule;
        }
    }
    return nullptr;
}

} // namespace

CommandLine::CommandLine(const std::string& commandName, const std::vector<OptionRule>& rules,
                         const std::vector<std::string>& args, size_t operandsEndOptions)
    : command(commandName)
{
    bool optionsEnded = false;
    bool previousWasOperand = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool separatorBeforeCommand =
            operandsEndOptions > 0 && previousWasOperand && operands.size() + 1 == operandsEndOptions;
        previousWasOperand = false;
        if (arg == "--" && (!optionsEnded || separatorBeforeCommand)) {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            previousWasOperand = true;
            if (operandsEndOptions > 0 && operands.size() == operandsEndOptions) {
                optionsEnded = true;
            }
            continue;
        }
        const OptionRule* rule = nullptr;
        std::string name;
        std::string value;
        bool haveValue = false;
        if (arg[1] == '-') {
            const size_t equals = arg.find('=');
            name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                haveValue = true;
            }
            rule = FindLong(rules, name);
        } else if (arg.size() == 2) {
            rule = FindShort(rules, arg[1]);
        }
        if (rule == nullptr) {
            throw UsageError("halvane " + command + ": unknown option '" + arg + "'");
        }
        const std::string shown = std::string("--") + rule->longName;
        if (rule->takesValue && !haveValue) {
            if (++i == args.size()) {
                throw UsageError("halvane " + command + ": option '" + shown + "' needs a value");
            }
            value = args[i];
        } else if (!rule->takesValue && haveValue) {
            throw UsageError("halvane " + command + ": option '" + shown + "' takes no value");
        }
        values[rule->longName] = value;
    }
}

std::string CommandLine::Value(const char* longName) const
{
    const auto found = values.find(longName);
    return found == values.end() ? std::string() : found->second;
}

void CommandLine::ExpectOperands(size_t min, size_t max, const char* missing) const
{
    if (operands.size() < min) {
        throw UsageError("halvane " + command + ": " + missing);
    }
    if (operands.size() > max) {
        throw UsageError("halvane " + command + ": unexpected argument '" + operands[max] + "'");
    }
}

double ParseSeconds(const std::string& command, const std::string& text)
{
    // Parsed by hand: strtod follows LC_NUMERIC, and the tool runs in the
    // user's locale, where "0.5" may not be a number.
    double seconds = 0;
    double scale = 1;
    bool digits = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                scale /= 10;
                seconds += (c - '0') * scale;
            } else {
                seconds = seconds * 10 + (c - '0');
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            digits = false;
            break;
        }
    }
    // A bound that the monotonic clock's nanoseconds still hold in 64 bits.
    constexpr double kMaxSeconds = 1e9;
    if (!digits || seconds > kMaxSeconds) {
        throw UsageError("halvane " + command + ": --wait needs a number of seconds (such as 5 or 0.5), not '" + text +
                         "'");
    }
    return seconds;
}

int ParseExitCode(const std::string& command, const std::string& text)
{
    int code = 0;
    bool valid = !text.empty() && text.size() <= 3;
    for (const char c : text) {
        valid = valid && c >= '0' && c <= '9';
        code = code * 10 + (c - '0');
    }
    if (!valid || code > 255) {
        throw UsageError("halvane " + command + ": --conflict-exit-code needs a number from 0 to 255, not '" + text +
                         "'");
    }
    return code;
}

} // namespace halvane_tool
