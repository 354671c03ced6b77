// The progress record as the conversion reads it: the whole file in the
// locale character set turned into wide text, and its two attributes found
// by plain search.
#pragma once

#include "brx/StringBase.h"
#include "brx/osdep/RegularFile.h"

namespace qo {
namespace action {

// What the conversion takes from a progress record: its content as the
// conversion sees it (every byte in the locale character set turned into
// wide text, one line feed added at the end) and the values of its first
// `Id="` and `ActionType="` attributes (empty when missing).
struct ProgressRecord {
    brx::WideString content;
    brx::WideString id;
    brx::WideString type;
};

// Reads the open record from its current offset to the end and finds the two
// attributes. Raises PosixError when a read fails.
ProgressRecord ReadProgressRecord(brx::osdep::RegularFile& record);

} // namespace action
} // namespace qo
