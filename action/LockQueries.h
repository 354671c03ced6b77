// Whether the current action is the one an id names: the work of the
// HasActionLock export, and the same test on a lookup already made, which
// the removal exports run. The three query exports themselves
// (GetCurrentActionId, GetCurrentActionDir, HasActionLock) are defined in
// LockQueries.cpp.
#pragma once

#include "action/ActionLocations.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace action {

// The work of HasActionLock, entry line included: 1 when the current action
// is the one named by id (letter case ignored), else 0. One lookup.
uint32_t HasActionLockWork(const brx::NarrowString& id);

// The same test against a lookup already made in this call (the removal
// exports, under the request mutex): its entry and detail lines are written
// as by the export, and the lock directory that the lookup worked out is the
// one the id is joined to.
uint32_t HasActionLockIn(const brx::NarrowString& id, const CurrentAction& found);

} // namespace action
} // namespace qo
