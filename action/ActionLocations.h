// Where the action lock lives and how the current action is found.
//
// The lock is a directory: the first entry of the lock directory, when it is
// a directory, is the current action, and its name is the action's id.
#pragma once

#include "brx/StringBase.h"

namespace qo {
namespace action {

// True when "/etc/velmar/safemode" is a regular file. Raises PosixError when
// that path cannot be examined for another reason than its absence.
bool IsSafeMode();

// "/mnt/userfs" in safe mode, else the empty string; worked out on every call.
brx::WideString GetActionRoot();

// GetActionRoot() + "/.trevix-action", without a trailing '/'.
brx::WideString GetActionLockDirectory();

// The current action's directory, ending in '/', or the empty string. Every
// error of the library's hierarchy on the way reads as no current action.
brx::WideString FindCurrentActionDirectory();

// The same lookup in the system's own bytes (narrow, ending in '/', or
// empty), raising what the lookup raises. Unlike the wide form it still names
// a lock whose name the locale cannot express.
brx::NarrowString ListCurrentActionDirectory();

// The last name of a directory path; one trailing '/' is dropped first.
brx::WideString GetActionIdFromDirectory(const brx::WideString& path);

// An id names a lock only when it is one directory name: not empty, no '/',
// neither "." nor "..".
bool IsSingleName(const brx::NarrowString& id);

} // namespace action
} // namespace qo
