// Locations: the fixed paths the tool needs beside what the library's exports
// answer. No export says whether safe mode is on, where the lock directory is
// while no lock is held, or where the last-action summary lives, so the
// library's documented paths are named here, once.
#pragma once

namespace halvane_tool {

constexpr char kSafeModeMarker[] = "/etc/velmar/safemode"; // safe mode: a regular file here
constexpr char kSafeModeMarkerDirectory[] = "/etc/velmar";
constexpr char kLockDirectory[] = "/.trevix-action";
constexpr char kSafeModeLockDirectory[] = "/mnt/userfs/.trevix-action";
constexpr char kHolderDirectoryName[] = "CustomActionLockHolder"; // inside a lock obtained with a holder
constexpr char kProgressRecordPath[] = "/etc/velmar/share/currentAction.xml";
constexpr char kLastActionPath[] = "/etc/velmar/share/lastAction.xml";

} // namespace halvane_tool
