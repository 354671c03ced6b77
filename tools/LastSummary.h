// LastSummary: the one-line summary of the last converted action
// (kLastActionPath), read back into its four values. The library writes the
// summary but no export reads it, so this reader is the tool's own.
#pragma once

#include "Locations.h"

#include <string>

namespace halvane_tool {

struct LastSummary {
    std::string id;
    std::string type;
    std::string stopTime;     // as written: local date, time and zone abbreviation
    unsigned long result = 0; // 0: the action had a type, 1: it had none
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
