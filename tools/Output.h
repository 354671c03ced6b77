// Output: standard output with its errors noticed, and the one-line messages
// on standard error. A failing write to standard output (a full disk, a
// closed pipe) must not end in exit status 0.
#pragma once

#include <string>

namespace halvane_tool {

// Buffered; a failure shows at FinishOutput.
void WriteOut(const std::string& text);

// Flushes standard output. Returns 0 when everything written arrived, else
// the errno of the failure.
int FinishOutput();

// "halvane COMMAND: TEXT" on standard error (COMMAND empty: "halvane: TEXT").
void Complain(const std::string& command, const std::string& text);

// The system's text for an errno value.
std::string ErrorText(int error);

} // namespace halvane_tool
