// LockWait: obtaining the action lock, waiting a bounded time while another
// action holds it. The wait watches the lock directory and the safe-mode
// marker's directory with inotify and tries again when one of them changes;
// a re-check at least every second covers an event that was missed (a watch
// that could not be set, a change behind a link). It never spins.
#pragma once

#include <halvane/Halvane.h>

#include <csignal>

namespace halvane_tool {

struct WaitRequest {
    double seconds = 0;                 // 0: one attempt, no waiting
    bool showProgress = false;          // one status line on standard error, kept current
    const sigset_t* waitMask = nullptr; // signal mask while blocked (ppoll); null: unchanged
};

// The result of the last ObtainActionLock: E_ACTION_LOCK_HELD when the bound
// passed with the lock still held by another action.
uint32_t ObtainWaiting(const qo::brx::NarrowString& id, const qo::brx::NarrowString& holder,
                       qo::brx::WideString& actionDir, const WaitRequest& request);

} // namespace halvane_tool
