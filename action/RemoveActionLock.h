// Removal of the action lock: the whole current action directory, or only
// what lies below it. The exports RemoveActionLock, ForceRemoveActionLock and
// RemoveActionContents run these under the request mutex.
#pragma once

#include "brx/StringBase.h"
#include "brx/WideStringList.h"

#include <cstdint>

namespace qo {
namespace action {

// Deletes the current action directory (a fresh lookup) with everything in
// it, hidden entries included. A current action that is a symbolic link loses
// only the link; links inside the tree are unlinked, never followed.
// 0 when removed, or when the path found has vanished since; 0x80041CF0
// (with the failure line) when an error of the library's hierarchy was
// raised, which includes a fresh lookup that finds no current action at all
// (the empty path cannot be tested) and a lock whose name the caller's locale
// cannot express. What was removed before a failure stays removed. Callers
// hold the request mutex and have found a current action.
uint32_t RemoveActionLockHelper();

// Deletes what lies below `path` in listing order, and `path` itself when
// `removeSelf` and nothing was kept below it. Entries equal to an element of
// `keep` (letter case ignored) stay, and so does every directory above them.
// Symbolic links are unlinked, never followed. Answers the number of kept
// entries found below path, or -1 at the first failure (with
// `continueOnError`, failures are traced and passed over). A directory that
// cannot be listed raises PosixError out of every level.
int32_t RemoveDirHierarchy(const brx::NarrowString& path, const brx::WideStringList& keep, bool removeSelf,
                           bool continueOnError);

// The work of the three removal exports, entry line included, without the
// request mutex (the exports take it around these). They raise only what
// the frame maps to the unmapped result: the safe-mode test of the id check
// and, for the contents, a directory that cannot be listed.
uint32_t RemoveActionLockFor(const brx::NarrowString& id);
uint32_t ForceRemoveActionLockWork();
uint32_t RemoveActionContentsFor(const brx::NarrowString& id);

} // namespace action
} // namespace qo
