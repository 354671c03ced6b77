// CancellationHeldOff: the calling thread's cancellation held off for a scope.
#pragma once

namespace qo {
namespace brx {
namespace osdep {

// Holds off the calling thread's cancellation while it lives and restores the
// previous state after. Without it, a cancellation point inside an export
// (open, read, fsync, nanosleep, ...) reached with a cancel request pending
// would unwind the thread through handlers that catch every exception and
// through the noexcept boundary, which ends the whole process. A request made
// meanwhile acts at the caller's next cancellation point after the export.
class CancellationHeldOff {
public:
    CancellationHeldOff() noexcept;
    ~CancellationHeldOff();
    CancellationHeldOff(const CancellationHeldOff&) = delete;
    CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

private:
    int previous;
};

} // namespace osdep
} // namespace brx
} // namespace qo
