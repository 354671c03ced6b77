// The library's fixed paths and the accounts that the isolated view
// provides, in one place for the test programs, the drivers of the crash,
// fault and budget runs, and the benchmarks. Header-only and without the test
// framework, which the drivers do not link.
#pragma once

#include <string>
#include <sys/types.h>

namespace halvane {
namespace test {

// Accounts that the view provides.
constexpr uid_t kGxUserId = 4101;   // "gxuser", member of "qo"
constexpr gid_t kQoGroupId = 4102;  // "qo"
constexpr uid_t kTestUserId = 4103; // "halvanetest", unprivileged, not in "qo"
constexpr gid_t kTestGroupId = 4103;

// Where the action locks are made.
inline const std::string kLockRoot = "/.trevix-action";

// The share that holds the current action's record and the last action's
// summary, which the progress conversion turns the one into.
inline const std::string kEtcDirectory = "/etc/velmar";
inline const std::string kShare = "/etc/velmar/share";
inline const std::string kRecord = "/etc/velmar/share/currentAction.xml";
inline const std::string kSummary = "/etc/velmar/share/lastAction.xml";

// The shared directory of the named mutexes' lock files, and the file of the
// request mutex that serialises the exports.
inline const std::string kSharedTop = "/var/tmp/velmar";
inline const std::string kSharedDirectory = "/var/tmp/velmar/shared";
inline const std::string kMutexDirectory = "/var/tmp/velmar/shared/mutex";
inline const std::string kRequestMutexFile = "/var/tmp/velmar/shared/mutex/HalvaneRequestReady";

} // namespace test
} // namespace halvane
