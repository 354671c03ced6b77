// Commands: the subcommands of the halvane tool. Each takes its arguments
// (after the command name), makes its library calls and returns the exit
// status; a bad command line raises UsageError.
#pragma once

#include <string>
#include <vector>

namespace halvane_tool {

using Arguments = std::vector<std::string>;

int Status(const Arguments& args);
int Obtain(const Arguments& args);
int Run(const Arguments& args);
int Release(const Arguments& args);
int ForceRelease(const Arguments& args);
int Clear(const Arguments& args);
int Convert(const Arguments& args);
int Last(const Arguments& args);
int Help(const Arguments& args);

// Prints text on standard output; 0, or 74 with one line when it did not arrive.
int PrintAndFinish(const std::string& command, const std::string& text);

} // namespace halvane_tool
