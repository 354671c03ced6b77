// The progress conversion: the progress record of the finished action turned
// into the one-line last-action summary.
#pragma once

#include "brx/StringBase.h"
#include "brx/osdep/RegularFile.h"

#include <cstdint>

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

// The work of ConvertCurrentActionProgress, entry line included, without the
// request mutex (the export holds it around this): 0, 1 (no record),
// 0x80004003 (null actionType) or 0x80004005 (no Id, or the summary could not
// be written, closed, or given its owner, group and mode). Errors that no step
// maps leave as exceptions: the record cannot be examined, opened or read,
// or it is another user's link; the summary is something other than a
// regular file, another user's link, or cannot be opened for writing (all
// found before the record is consumed); the record can be neither deleted
// nor emptied; a missing summary cannot be created.
uint32_t ConvertCurrentActionProgressUnlocked(brx::NarrowString* actionType);

} // namespace action
} // namespace qo
