// The progress conversion: the progress record of the finished action turned
// into the one-line last-action summary.
#pragma once

#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace action {

// The work of ConvertCurrentActionProgress, entry line included, without the
// request mutex (the export holds it around this): 0, 1 (no record),
// 0x80004003 (null actionType) or 0x80004005 (no Id, or the summary could not
// be written, closed, or given its owner, group and mode). Errors that no step
// maps leave as exceptions: the record cannot be examined, opened or read,
// or it is another user's link; the summary is something other than a
// regular file, another user's link, or cannot be opened for writing (all
// found before the record is consumed); the record can be neither deleted
// nor emptied; a missing summary cannot be created.
uint32_t ConvertCurrentActionProgressWork(brx::NarrowString* actionType);

} // namespace action
} // namespace qo
