// Where the action lock lives and how the current action is found.
//
// The lock is a directory: the first entry of the lock directory, when it is
// a directory, is the current action, and its name is the action's id.
#pragma once

#include "brx/osdep/FindFiles.h"
#include "brx/osdep/OpenDirectory.h"
#include <halvane/brx/StringBase.h>

#include <optional>

namespace qo {
namespace action {

// True when "/etc/velmar/safemode" is a regular file. Raises PosixError when
// that path cannot be examined for another reason than its absence.
bool IsSafeMode();

// "/mnt/userfs" in safe mode, else the empty string; worked out on every call.
brx::WideString GetActionRoot();

// GetActionRoot() + "/.trevix-action", without a trailing '/'.
brx::WideString GetActionLockDirectory();

// What one lookup of the current action found. Inside one serialised call a
// single lookup serves the export, the ownership test and the removal: the
// request mutex keeps every other caller of the library out meanwhile.
struct CurrentAction {
    // The lock directory the lookup worked out (GetActionLockDirectory()),
    // in a string that lasts as long as the process; null when even that
    // failed (the safe-mode test raised).
    const brx::WideString* lockDirectory = nullptr;
    // The current action's directory in the system's own bytes, ending in
    // '/'; empty when there is no current action. Unlike the wide form it
    // still names a lock whose name the locale cannot express.
    brx::NarrowString listed;
    // The entry is itself a symbolic link (to a directory), as the listing
    // said; unknown when the file system does not say in its listing.
    enum class Link { No, Yes, Unknown } link = Link::No;
    // The lookup could not tell whether a lock is held: the errno of the step
    // that failed (the safe-mode test, opening or listing the lock directory,
    // or examining its first entry, other than because it is absent), EIO for
    // a failure that carries none; 0 when the answer is true. `listed` is
    // then empty. The queries read that as no current action; the changing
    // calls refuse to act on it.
    int lookupError = 0;
    // The lock directory as the lookup opened it, when it did: a removal or
    // a creation under it acts through this descriptor, on the directory
    // that was listed, whatever its path names by now.
    std::optional<brx::osdep::OpenDirectory> held;
    // The listing showed a hidden temporary of a publication (a lock whose
    // maker may have died before putting it in place).
    bool temporarySeen = false;

    bool IsEmpty() const { return listed.IsEmpty(); }
    // The current action's own name in the lock directory (`listed` without
    // its path and trailing '/'), empty when there is none.
    brx::NarrowString Name() const;
    // The current action directory as the exports give it: wide, ending in
    // '/', or empty.
    brx::WideString Directory() const { return brx::WideString(listed); }
};

// The lookup. An error of the library's hierarchy on the way gives an empty
// result with lookupError set; other errors (memory exhaustion) leave it.
CurrentAction LookUpCurrentAction();

// What the lookup finds, before a CurrentAction is built from it: held by
// the caller, so that a query that needs only the id allocates nothing.
struct ActionLookup {
    const brx::WideString* lockDirectory = nullptr; // as in CurrentAction
    // CurrentAction::listed, ending in '/'; its length is 0 when empty.
    brx::osdep::FindFiles::EntryPath directory;
    brx::osdep::OpenDirectory::EntryKind kind = brx::osdep::OpenDirectory::EntryKind::kMissing;
    int lookupError = 0;                           // as in CurrentAction
    std::optional<brx::osdep::OpenDirectory> held; // as in CurrentAction
    bool temporarySeen = false;                    // as in CurrentAction
};
// The lookup into `lookup`, with the errors of LookUpCurrentAction; raises
// nothing of the library's hierarchy.
void LookUpCurrentActionInto(ActionLookup& lookup);

// LookUpCurrentAction().Directory(): the current action's directory, ending
// in '/', or the empty string.
brx::WideString FindCurrentActionDirectory();

// The last name of a directory path; one trailing '/' is dropped first.
brx::WideString GetActionIdFromDirectory(const brx::WideString& path);

// An id names a lock only when it is one visible directory name: not empty,
// no '/', and not beginning with '.' (the lookup skips hidden names, so a lock
// of such a name could never be found, nor held; "." and ".." are among them).
// Obtaining refuses any other id; HasActionLock answers 0 for it.
bool IsSingleName(const brx::NarrowString& id);

} // namespace action
} // namespace qo
