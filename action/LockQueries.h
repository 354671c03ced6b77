// Queries of the action lock that the removal exports share.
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
