// ForkPolicy: what the library's locks and holds become in a child made by
// fork, and the fork-renewed lock that keeps its first rule. How the library
// tells that it runs in such a child is ForkGeneration.h.
#pragma once

#include "brx/Noncopyable.h"
#include "brx/osdep/ForkGeneration.h"

#include <cstdint>
#include <memory>

namespace qo {
namespace brx {
namespace osdep {

// fork copies the memory of the process as it is at that moment into a child
// that has only the forking thread. The rule for everything the library
// holds at that moment:
// - A lock held by another thread of the parent (a thread the child does not
//   have) can never be given back in the child: a POSIX mutex records its
//   owner's kernel thread id, and even the forking thread has another one in
//   the child. Such a lock is abandoned in the child and replaced by a fresh,
//   free one (the held copy stays allocated: destroying or unlocking a mutex
//   held by another thread is undefined). This is ForkRenewedSection below:
//   the named mutex's registry lock, the tracer's start lock (CqoCS) and the
//   lock under which the trace writer builds its trace lock.
// - A hold of a named mutex (Mutex.h) that a thread of the parent had at the
//   fork is refused in the child: Lock of that name raises PosixError(EDEADLK)
//   instead of waiting forever. The hold guards work that the parent's thread
//   was doing and the parent still holds the name's file lock; the child
//   cannot know how far that work got.
// - State that must be made again in a child records the fork generation
//   (ForkGeneration.h) it was made in, and compares it with the current one.
//
// The handlers of the sections are registered once, before the first
// ForkRenewedSection exists; the generation is counted by a handler of its
// own, registered before the first generation is read. A child made without
// the fork handlers (a raw clone system call, _Fork) is not noticed; such a
// child may only exec or _exit.

// What the forking thread does with a ForkRenewedSection around fork.
enum class ForkCopy {
    // It takes the lock before fork and gives it back in the parent after it,
    // so that the child's copy of what the lock guards is never half changed.
    // Only for a lock held for short bookkeeping that waits for no other lock
    // while held (the named mutex's registry); a thread must never build or
    // destroy a ForkRenewedSection while holding one of these.
    Whole,
    // Fork does not wait for it: a child may find what it guards half done by
    // a thread of the parent, and must be able to do it again (the tracer's
    // start runs again, the trace lock is built again).
    AsLeft,
};

// An in-process recursive lock (CriticalSection) that keeps the first rule
// above: in a forked child it is a fresh, free lock, whoever held it in the
// parent. Lock, Unlock and IsOwnedByCurrentThread behave as CriticalSection's
// do; lock and unlock make it usable with the standard guards
// (std::lock_guard, std::unique_lock). A thread that held it across the fork
// (ForkCopy::Whole: the forking thread) no longer does in the child.
// Construction raises std::bad_alloc; nothing else raises. It must not be
// held by any thread when it is destroyed.
class ForkRenewedSection : private Noncopyable {
public:
    explicit ForkRenewedSection(ForkCopy copy);
    ~ForkRenewedSection();

    void Lock() noexcept;
    int32_t Unlock() noexcept;
    bool IsOwnedByCurrentThread() const noexcept;

    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }

    struct State;

private:
    std::unique_ptr<State> state;
};

} // namespace osdep
} // namespace brx
} // namespace qo
