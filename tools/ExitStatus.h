// The exit statuses of the halvane tool (sysexits conventions where they fit).
// Scripts test them, so a value never changes meaning.
#pragma once

namespace halvane_tool {

constexpr int kExitOk = 0;
constexpr int kExitNone = 1;            // no current action / no progress record / no summary
constexpr int kExitUsage = 64;          // EX_USAGE: bad command line
constexpr int kExitDataErr = 65;        // EX_DATAERR: unusable id, another action's lock, unreadable summary
constexpr int kExitSoftware = 70;       // EX_SOFTWARE: a result the tool does not know
constexpr int kExitOsErr = 71;          // EX_OSERR: run could not start or watch its command
constexpr int kExitIoErr = 74;          // EX_IOERR: a file-system step or a write failed
constexpr int kExitTempFail = 75;       // EX_TEMPFAIL: another action holds the lock; try later
constexpr int kExitCannotExecute = 126; // run: the command was found but cannot be executed
constexpr int kExitNotFound = 127;      // run: the command was not found
constexpr int kExitSignalBase = 128;    // run: the command was killed by signal N: 128 + N

} // namespace halvane_tool
