// Removal of the action lock: the whole current action directory, or only
// what lies below it. The exports RemoveActionLock, ForceRemoveActionLock and
// RemoveActionContents run these under the request mutex.
#pragma once

#include "action/ActionLocations.h"
#include "brx/WideStringList.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace action {

// Deletes the current action directory that `found` names (the lookup of the
// calling export, made under the request mutex) with everything in it,
// hidden entries included. A current action that is a symbolic link loses
// only the link; links inside the tree are unlinked, never followed.
// 0 when removed, or when the directory has vanished since the lookup;
// 0x80041CF0 (with the failure line) when an error of the library's
// hierarchy was raised, which includes a lookup that found no current
// action (the empty path cannot be tested), a first entry that could not be
// examined, a lock whose name the caller's locale cannot express, and an
// entry that cannot be examined or removed. What was removed before a
// failure stays removed.
uint32_t RemoveActionLockHelper(const CurrentAction& found);
// The same with a lookup of its own.
uint32_t RemoveActionLockHelper();

// Deletes what lies below `path` in listing order, and `path` itself when
// `removeSelf` and nothing was kept below it. Entries equal to an element of
// `keep` (letter case ignored) stay, and so does every directory above them.
// Symbolic links are unlinked, never followed. Answers the number of kept
// entries found below path, or -1 at the first failure (with
// `continueOnError`, failures are traced and passed over). A directory that
// cannot be opened or listed (also part-way) raises PosixError out of every
// level.
int32_t RemoveDirHierarchy(const brx::NarrowString& path, const brx::WideStringList& keep, bool removeSelf,
                           bool continueOnError);

// The work of the three removal exports, entry line included, without the
// request mutex (the exports take it around these). One lookup serves the
// export, the ownership test and the removal. They raise only what the
// frame maps to the unmapped result: for the contents, a directory that
// cannot be opened or listed.
uint32_t RemoveActionLockWork(const brx::NarrowString& id);
uint32_t ForceRemoveActionLockWork();
uint32_t RemoveActionContentsWork(const brx::NarrowString& id);

} // namespace action
} // namespace qo
