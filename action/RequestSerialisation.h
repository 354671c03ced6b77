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
