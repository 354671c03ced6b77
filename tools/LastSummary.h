// LastSummary: the one-line summary of the last converted action,
// /etc/velmar/share/lastAction.xml, read back into its four values.
#pragma once

#include <string>

namespace halvane_tool {

constexpr const char kLastActionPath[] = "/etc/velmar/share/lastAction.xml";

struct LastSummary {
    std::string id;
    std::string type;
    std::string stopTime; // as written: local date, time and zone abbreviation
    std::string result;   // decimal digits: 0 the action had a type, 1 it had none
};

enum class SummaryRead {
    Found,
    Missing,    // no file at the path
    Malformed,  // not a regular file, too large, or not the summary's one line
    Unreadable, // the file could not be opened or read: error says why
};

// Reads the file without blocking (a FIFO planted at the path does not hang
// the tool) and without any size but a small bound.
SummaryRead ReadLastSummary(LastSummary& summary, int& error);

} // namespace halvane_tool
