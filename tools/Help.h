// Help: the overview and each command's help, generated from the table
// (CommandTable.h). The usage lines are also the man page's synopsis
// (tests/cli/check-man compares them), and the option lines are what the
// bash completion offers.
#pragma once

#include "CommandTable.h"

#include <string>

namespace halvane_tool {

std::string OverallHelp();

// "usage: halvane obtain ID [--holder NAME] [--wait SECONDS | --nonblock]",
// the usage, the description, one line per option, the notes.
std::string CommandHelp(const CommandRow& command);

} // namespace halvane_tool
