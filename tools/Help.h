// Help: the texts of "halvane --help" and "halvane help COMMAND".
#pragma once

namespace halvane_tool {

const char* OverallHelp();

// Null for a name that is not a command.
const char* CommandHelp(const char* command);

} // namespace halvane_tool
