// CriticalSection: the in-process recursive lock under the named mutex, its
// registry and the tracer's locks (the last two through ForkRenewedSection).
#pragma once

#include "brx/Noncopyable.h"

#include <cstdint>
#include <memory>

namespace qo {
namespace brx {
namespace osdep {

// A recursive POSIX mutex that also records its owner and depth. It uses
// priority inheritance when IsRealtimeKernel() answers true (asked at each
// construction; the answer is fixed for the process), the default protocol
// otherwise. No time-outs. Nothing here raises except the allocation of the
// constructor (std::bad_alloc).
class CriticalSection : private Noncopyable {
public:
    CriticalSection();
    // Must not be held by any thread.
    ~CriticalSection();

    // Waits until no other thread holds it; the owner may lock again.
    void Lock() noexcept;
    // Gives back one Lock of the calling thread and returns the result of
    // pthread_mutex_unlock (0). A thread that does not own the lock changes
    // nothing and gets 0.
    int32_t Unlock() noexcept;
    bool IsOwnedByCurrentThread() const noexcept;

    // The names the standard guards (std::lock_guard, std::unique_lock) call.
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace osdep
} // namespace brx
} // namespace qo
