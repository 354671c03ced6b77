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
// The object, and with it the open lock file, belongs to the process that
// built it. A child forked after its parent's first serialised call shares
// that open file, and a file lock belongs to the open file: parent and child
// then do not exclude each other. Processes made by exec, or forked before
// the first call, each open their own.
//
// Where the shared directory does not exist yet, two processes building the
// mutex at the same moment both try to create it; the loser's construction
// fails, so its call answers the unmapped result, and its next call succeeds.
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
