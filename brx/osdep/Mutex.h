// Mutex: a lock named by a wide text and shared by every thread of every
// process on the machine that uses the same name.
#pragma once

#include "brx/Noncopyable.h"
#include "brx/StringBase.h"

#include <cstdint>
#include <memory>

namespace qo {
namespace brx {
namespace osdep {

// How it holds:
// - Between processes, holding the name means holding the exclusive flock on
//   the name's lock file, GetSharedUnixFilePath(L"mutex", name) in the shared
//   directory (created on first use, never removed). flock belongs to the
//   open file description, not to the process or the thread: it is given
//   back when the holder unlocks, or when the last descriptor of that
//   description is closed, which is also what the kernel does when the
//   holding process dies, however it dies.
// - Within a process, threads that use the name (through any number of Mutex
//   objects) take turns on one recursive thread lock per name, kept by a
//   process-wide registry. Names that differ only in letter case share the
//   registry entry (one thread lock, one hold count), but name different
//   lock files, so other processes see them as two mutexes.
// - The holding thread may lock again through the SAME object; the file lock
//   is taken on the first Lock and given back on the last Unlock.
// - A second object of a name that the calling thread already holds through
//   another object is refused: its Lock raises PosixError(EDEADLK) at once,
//   having given back what it took. (The second object has a descriptor of
//   its own, so its flock would otherwise wait for this very thread.) This
//   includes a name that differs only in case.
//
// Children:
// - Lock-file descriptors are close-on-exec: a program started with exec
//   inherits nothing, so it cannot keep the name locked once its parent has
//   died inside a locked call.
// - A forked child (without exec) shares its parent's open file descriptions,
//   and with them the parent's flock. So an object inherited across fork
//   opens the lock file it was built with anew (a description of the child's
//   own; the path is not worked out again) at its first Lock in the child:
//   parent and child exclude each other as any two processes do, also
//   through the function-local static objects that both inherit.
// - A child forked while a thread of the parent held the name inherits that
//   hold in its copy of the registry, including a thread lock that no thread
//   of the child can give back. Its Unlock and destructor of inherited objects
//   then leave the file lock alone (it is the parent's), and Lock of any object
//   of that name raises PosixError(EDEADLK) instead of waiting forever.
//
// Errors: the constructor raises what the shared directory and file raise
// (PosixError, AccessDenied, ObjectAlreadyExists) and std::bad_alloc; Lock
// raises PosixError (source "qo/brx/osdep/Mutex") when flock fails, after
// giving back the thread lock. Unlock and the destructor never raise.
class Mutex : private Noncopyable {
public:
    // Opens (creating it if needed) the name's lock file and registers the
    // name in this process; does not lock.
    explicit Mutex(const WideString& name);
    // Gives back the holds of this object when the calling thread has them,
    // unregisters the name and closes the descriptor; the lock file stays.
    ~Mutex() noexcept;

    // Waits for as long as another thread of this process or another process
    // holds the name (no time-out), then holds it once more.
    void Lock();
    // Gives back one Lock of this object by the calling thread; the file lock
    // goes with the last one. Returns the thread lock's unlock result (0). A
    // call by a thread that does not hold the name through this object
    // changes nothing and returns 0, so it can never give away the file lock
    // of the thread that holds it.
    int32_t Unlock() noexcept;

private:
    struct State;
    std::unique_ptr<State> state;
};

// What the registry of this process knows about a name: whether it has an
// entry, how many live objects use it and how deeply it is held. For tests
// and diagnostics; comparing without regard to case, as the registry does.
struct MutexEntryCounts {
    bool present;
    uint32_t openCount;
    uint32_t holdCount;
};
MutexEntryCounts QueryMutexEntry(const WideString& name);

} // namespace osdep
} // namespace brx
} // namespace qo
