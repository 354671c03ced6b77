// Commands: the commands of the halvane tool, one function each, which main
// runs for the command's row of the table (CommandTable.h). Each takes its
// parsed command line, makes its library calls and returns the exit status;
// main has shown the help already when -h or --help was given.
#pragma once

#include <string>

namespace halvane_tool {

class ParsedLine;

int Status(const ParsedLine& line);
int Obtain(const ParsedLine& line);
int Run(const ParsedLine& line);
int Release(const ParsedLine& line);
int ForceRelease(const ParsedLine& line);
int Clear(const ParsedLine& line);
int Convert(const ParsedLine& line);
int Last(const ParsedLine& line);
int Help(const ParsedLine& line);

// Prints text on standard output; 0, or 74 with one line when it did not arrive.
int PrintAndFinish(const std::string& command, const std::string& text);

} // namespace halvane_tool
