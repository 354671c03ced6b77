// LockFacts: the action lock as the tool shows it. The lock's directory comes
// from the library (GetCurrentActionDir); what no export answers is read here:
// safe mode and with it the lock directory in force, whether the lock has a
// holder directory, and since when it exists. Everything is read anew on each
// call.
#pragma once

#include <halvane/Halvane.h>

#include <ctime>
#include <string>

namespace halvane_tool {

// Whether the safe-mode marker is a regular file (followed through links, as
// the library tests it).
bool IsSafeMode();

// kLockDirectory, or kSafeModeLockDirectory in safe mode.
std::string LockDirectory();

struct LockFacts {
    bool held = false;
    qo::brx::WideString directory; // ending in '/', as the library gives it
    qo::brx::WideString id;        // the directory's last name, as the library names the id
    bool customHolder = false;     // kHolderDirectoryName is a directory (not a link)
    bool haveSince = false;
    struct timespec since = {}; // birth time where recorded, else modification time
    // The lock directory was made before the current boot (its birth time,
    // or where none is recorded its change time, which no later than its
    // making, is older than the boot): the action that holds it did not end.
    bool beforeBoot = false;
    bool safeMode = false;
};

// One query of the library (GetCurrentActionDir), and the id taken from its
// answer: id and directory always describe the same lock, and the id keeps
// every character (GetCurrentActionId answers in the locale's character set,
// where a name another locale made may read as "?"s).
LockFacts ReadLockFacts();

} // namespace halvane_tool
