// The progress conversion: the progress record of the finished action turned
// into the one-line last-action summary.
#pragma once

#include "brx/StringBase.h"

#include <cstdint>

namespace qo {
namespace action {

// The work of ConvertCurrentActionProgress, entry line included, without the
// request mutex (the export holds it around this): 0, 1 (no record),
// 0x80004003 (null actionType) or 0x80004005 (no Id, or the summary could not
// be written, flushed, closed, or given its owner, group and mode). Errors
// that no step maps (the record cannot be examined, read or emptied; the
// summary cannot be opened) leave as exceptions.
uint32_t ConvertCurrentActionProgressUnlocked(brx::NarrowString* actionType);

} // namespace action
} // namespace qo
