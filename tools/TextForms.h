// TextForms: how the tool shows text that may hold anything a file name can
// (line feeds, control characters, bytes of another character set).
#pragma once

#include <halvane/Halvane.h>

#include <string>

namespace halvane_tool {

// Plain output form of a name: the name itself, unless it holds a control
// character (a line feed, for instance) or begins with "$'"; then the shell's
// $'...' quoting with \n, \t, \r, \\, \' and \xHH escapes. A line of plain
// output therefore never breaks inside a name, a $'...' value is always the
// quoted form, and it can be pasted back into bash as an argument.
std::string ShellForm(const std::string& text);

// The form a message uses: 'text' in single quotes, or the $'...' form.
std::string MessageForm(const std::string& text);

// Whether narrow text in the current LC_CTYPE locale survives the way to wide
// characters and back unchanged. It does not when a byte sequence is invalid
// in the locale's character set (the library would read it as "?"), so a lock
// made from it would carry a name that no other locale finds.
bool SurvivesLocaleRoundTrip(const std::string& text);

} // namespace halvane_tool
