// Queries of the action lock that the removal exports share.
#pragma once

#include "brx/StringBase.h"

#include <cstdint>

namespace qo {
namespace action {

// The work of HasActionLock, entry line included: 1 when the current action
// is the one named by id (letter case ignored), else 0. Raises what working
// out the lock directory raises (the safe-mode test).
uint32_t HasActionLockFor(const brx::NarrowString& id);

} // namespace action
} // namespace qo
