// LockWait: obtaining the action lock, waiting a bounded time while another
// action holds it or another caller holds the request mutex. Each attempt is
// a serialised call that the tool can abandon (SerialisedCall.h), so the
// bound holds for the request mutex too. The wait for the action lock watches the lock directory and the safe-mode
// marker's directory with inotify and tries again when one of them changes;
// a re-check at least every second covers an event that was missed (a watch
// that could not be set, a change behind a link). It never spins.
#pragma once

#include "SerialisedCall.h"

#include <halvane/Halvane.h>

#include <csignal>
#include <string>

namespace halvane_tool {

struct WaitRequest {
    double seconds = 0;                 // 0: one attempt, no waiting
    bool showProgress = false;          // one status line on standard error, kept current
    const sigset_t* waitMask = nullptr; // signal mask while blocked (ppoll); null: unchanged
};

// The last attempt: Done with the result of ObtainActionLock (and in `text`
// the lock's directory in the locale's character set) when the export
// answered, E_ACTION_LOCK_HELD when the bound passed with the lock still held
// by another action; TimedOut or Signalled when the bound passed or a signal
// came while the request mutex was held by somebody else. A signal while the
// tool waited for the action lock ends the tool as the signal's disposition
// says (run's mask while waiting is request.waitMask).
SerialisedOutcome ObtainWaiting(const std::string& id, const std::string& holder, const WaitRequest& request);

} // namespace halvane_tool
