// CommandLine: the options and operands of one command, parsed by the
// command's row of the table (CommandTable.h) with getopt_long. Options may
// come in any order before "--", which ends them; an unknown option is
// refused, never taken as an operand. Long options are spelled in full
// ("--nonblock", never "--non"), so that a script keeps working when an
// option is added; short ones stand alone ("-q", not "-qh"). A bad command
// line raises UsageError, whose text is the one line the tool prints before
// "Try 'halvane --help'.".
#pragma once

#include "CommandTable.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane_tool {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ParsedLine {
public:
    // Raises UsageError. With -h or --help the operands are not checked: the
    // caller shows the command's help.
    ParsedLine(const CommandRow& command, const std::vector<std::string>& args);

    const CommandRow& Command() const { return command; }
    bool Has(Option option) const { return values.count(option) != 0; }
    // The option's value (the last one given); empty when it was not given.
    std::string Value(Option option) const;
    const std::vector<std::string>& Operands() const { return operands; }

private:
    void CheckOperands() const;
    void CheckExclusions() const;

    const CommandRow& command;
    std::map<Option, std::string> values;
    std::vector<std::string> operands;
};

// "--wait SECONDS": a decimal number without sign or exponent ("2", "0.25",
// ".5"), read the same in every locale, at most 1e9. Raises UsageError.
double ParseSeconds(const std::string& command, const std::string& text);

// "--conflict-exit-code N": decimal digits, 0 to 255. Raises UsageError.
int ParseExitCode(const std::string& command, const std::string& text);

} // namespace halvane_tool
