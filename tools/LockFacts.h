// LockFacts: what the tool reads about the action lock beside the library's
// queries: where the lock directory is, safe mode, the holder directory and
// since when the lock exists. Everything is read anew on each call.
#pragma once

#include <halvane/Halvane.h>

#include <ctime>
#include <string>

namespace halvane_tool {

constexpr const char kSafeModeMarker[] = "/etc/velmar/safemode";

// Whether the safe-mode marker is a regular file (followed through links, as
// the library tests it).
bool IsSafeMode();

// "/.trevix-action", or "/mnt/userfs/.trevix-action" in safe mode.
std::string LockDirectory();

struct LockFacts {
    bool held = false;
    qo::brx::WideString directory; // ending in '/', as the library gives it
    qo::brx::WideString id;        // the directory's last name
    bool customHolder = false;     // CustomActionLockHolder is a directory (not a link)
    bool haveSince = false;
    struct timespec since = {}; // birth time where recorded, else modification time
    bool safeMode = false;
};

// One query of the library (GetCurrentActionDir), so id and directory always
// describe the same lock.
LockFacts ReadLockFacts();

// "2024-03-09T07:05:09+01:00": local time, ISO 8601 with the offset.
std::string IsoTime(const struct timespec& when);

// "2024-03-09 07:05:09 CET": local time for people.
std::string LocalTime(const struct timespec& when);

} // namespace halvane_tool
