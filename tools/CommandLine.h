// CommandLine: the options and operands of one subcommand. Options may come in
// any order before "--", which ends them; an unknown option is refused, never
// taken as an operand. A bad command line raises UsageError, whose text is the
// one line the tool prints before "Try 'halvane --help'.".
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane_tool {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionRule {
    const char* longName; // without the leading "--"
    char shortName;       // 0: none
    bool takesValue;      // "--name VALUE" or "--name=VALUE"
};

class CommandLine {
public:
    // operandsEndOptions: after that many operands every further argument is
    // an operand ("run ID COMMAND ARG..." passes the command's options on);
    // 0 keeps parsing options to the end or to "--". With it, a "--" right
    // after the last operand before the command is taken as the separator,
    // so "run -- -dash -- COMMAND" works too.
    CommandLine(const std::string& command, const std::vector<OptionRule>& rules, const std::vector<std::string>& args,
                size_t operandsEndOptions = 0);

    bool Has(const char* longName) const { return values.count(longName) != 0; }
    // The option's value; empty when it was not given.
    std::string Value(const char* longName) const;
    const std::vector<std::string>& Operands() const { return operands; }

    // Raises UsageError unless there are between min and max operands, with
    // the operand names in the text ("an ID is needed").
    void ExpectOperands(size_t min, size_t max, const char* missing) const;

private:
    std::string command;
    std::map<std::string, std::string> values;
    std::vector<std::string> operands;
};

// "--wait SECONDS": a decimal number without sign or exponent ("2", "0.25",
// ".5"), read the same in every locale. Raises UsageError otherwise.
double ParseSeconds(const std::string& command, const std::string& text);

// "--conflict-exit-code N": 0 to 255. Raises UsageError otherwise.
int ParseExitCode(const std::string& command, const std::string& text);

} // namespace halvane_tool
