// The request mutex "HalvaneRequestReady": one system-wide named mutex that
// the five exports which change or consume the action lock hold for the whole
// of their work, so that those calls of all threads and processes take turns.
#pragma once

#include "action/ExportFrame.h"

#include <cstdint>

namespace qo {
namespace action {

// Holds the request mutex for its lifetime. The mutex object is built on the
// first use in the process (a failed construction is tried again by the next
// caller) and lives until exit. Construction and locking raise what the named
// mutex raises; unlocking never raises. Waits without limit.
//
// A child forked after its parent's first serialised call inherits the
// object; its first serialised call opens the lock file anew, so parent and
// child exclude each other like any two processes (see brx/osdep/Mutex.h).
// A child forked while a thread of the parent is inside a serialised call
// inherits that hold and can never take the mutex: its serialised calls
// answer the unmapped result at once instead of waiting forever.
//
// The lock file is opened once per process and kept open; each lock checks
// after its flock that the file is still the one the name names, so a lock
// file unlinked by its owner while others waited for it does not let two
// callers in at once (the limits are in brx/osdep/Mutex.h).
//
// Processes that build the mutex at the same moment on a machine where the
// shared directory does not exist yet all succeed: the losers of the race to
// create it accept the winner's directory.
class RequestLock {
public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;
};

// Runs `work` under the request mutex; any error, including one from taking
// the mutex, becomes `unmappedResult` (the mutex is released on every path).
template <typename Work>
uint32_t RunSerialisedExport(uint32_t unmappedResult, Work&& work) noexcept
{
    return RunExport(unmappedResult, [&] {
        RequestLock lock;
        return work();
    });
}

} // namespace action
} // namespace qo
