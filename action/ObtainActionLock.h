// Claiming the action lock: the lock is created only when no current action
// is found, and the test and the creation run under the request mutex.
#pragma once

#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace action {

// The work of ObtainActionLock, entry line and checks included, without the
// request mutex (the export takes it around this). Creates
// <lock directory>/<id>/ with mode 0775 exactly, its missing parents likewise,
// and, for a non-empty customLockHolder, CustomActionLockHolder/ inside it
// (0700 filtered by the umask); assigns the lock's path, ending in '/', to
// *actionDir. Results: 0; 0x80004003 null actionDir (tested first);
// 0x80070057 id empty or not a single name (nothing created); 0x800407E2 a
// current action exists; 0x80041CF0 a step failed with an error of the
// library's hierarchy. actionDir is cleared on the last two. A lock directory
// made before a failure stays.
uint32_t ObtainActionLockWork(const brx::NarrowString& id, const brx::NarrowString& customLockHolder,
                              brx::WideString* actionDir);

} // namespace action
} // namespace qo
