// Mutex: a lock named by a wide text and shared by every thread of every
// process on the machine that uses the same name.
#pragma once

#include "brx/Noncopyable.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>
#include <memory>

namespace qo {
namespace brx {
namespace osdep {

// How it holds:
// - Between processes, holding the name means holding the exclusive flock on
//   the name's lock file, the file `name` in GetSharedUnixDirectoryPath(L"mutex")
//   (the shared directory, walked by the link rule of SharedFiles.h). flock
//   belongs to the open file description, not to the process or the thread:
//   it is given back when the holder unlocks, or when the last descriptor of
//   that description is closed, which is also what the kernel does when the
//   holding process dies, however it dies.
// - The lock file is opened once, at construction, and kept open (the steps
//   are those of LockFile.h: made and given its mode only by the call that
//   made it; an existing file is taken only as a regular file, and used as
//   it is found). After each flock, Lock checks that the name in the directory
//   it holds open still is the locked file: one fstatat of the name, whose
//   device and inode must be those the open saw. If the file was unlinked or
//   replaced while Lock waited for it (its owner may unlink it despite the
//   sticky bit, and a creator that removes its file does so), the lock is
//   let go, the name opened again and locked again; after 64 such rounds
//   Lock raises PosixError(EAGAIN). The check is left out once nobody but
//   the object itself can change what the name names: a RemovedByCreator
//   file that the object made in this process (not in a parent), that
//   belongs to this process's user or root and lies in a directory of
//   root's or this user's whose other users cannot remove or rename it
//   (sticky, or writable by its owner alone), found still named by the
//   first check. Such a file is
//   never replaced, and only the object removes it, when it goes; what the
//   directory's owner, root or the file's own user can still do to it is
//   among the known limits below. Its first Lock makes one fstat of the
//   directory more, every later one none for the name.
// - A failed unlock (flock LOCK_UN refused with EIO or ENOLCK) still gives
//   the name back: the descriptor is closed, which drops its lock, and the
//   next Lock opens the file again.
// - A lock file of another user than this process and root can be unlinked
//   or renamed by its owner while we hold it (the sticky bit does not stop
//   an owner); the next locker would then make and lock a new file beside
//   us. So a Lock of a Kept name that finds, after flock and the check, that
//   the file belongs to such a user replaces it, still holding it: it makes
//   a new file (kSharedFileMode, its own) in a private directory (0700) in
//   the lock directory, locks it and exchanges it with the name in one step
//   (renameat2 RENAME_EXCHANGE); the object then holds the new file, the old
//   descriptor is closed, and the private directory is removed. Processes
//   that waited for the old file find after their flock that the name names
//   another file, and open it again. When the exchange displaced another
//   file than the old one (its owner unlinked the old one and somebody made
//   and locked a new one after our check), Lock waits for that file's flock
//   before it returns, so that its holder's turn ends before ours begins.
//   An exchange that is refused (an unprivileged caller, another user's
//   file in a sticky directory: EPERM; a file system or kernel without the
//   exchange: EINVAL, ENOSYS) or fails leaves the old file in use, as before.
//   It is tried once per opened file; a Lock of a file of the process's own
//   or root's costs no system call for it. The owner is compared with the
//   effective user id the process had when it opened the file (a process
//   that changed it since is asked again, with geteuid, before replacing).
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
// Known limits, which no lock file in a directory that all users may write
// can avoid:
// - Any local user may open a lock file and hold its flock for as long as it
//   likes: every other user of the name then waits (denial of service). This
//   includes a file displaced by the replacement above that its owner keeps
//   locked: the replacing Lock waits for it.
// - The owner of the lock directory (or of a directory above it, when it is
//   not root) can remove or rename anything in it: unlinking the lock file
//   while a process HOLDS it lets one new locker lock a new file beside that
//   holder, until the holder unlocks (the check after flock covers every
//   process that was still waiting), and a directory renamed away keeps the
//   processes that hold it open apart from those that open the new one.
// - An unprivileged process cannot replace another unprivileged user's file
//   (the exchange is refused), so while only such processes use the name,
//   that file's owner can still unlink it under a holder, as above; the
//   first root Lock of the name ends that. A file of a RemovedByCreator name
//   is never replaced (its creator removes it). A process killed inside the
//   replacement leaves its private directory behind.
// - The deployment's tmpfiles.d snippet (data/tmpfiles.d/halvane.conf) makes
//   the shared directories and the request mutex's lock file root's at boot,
//   which closes the two unlinks above for that name.
//
// Children (the fork rule of ForkPolicy.h):
// - Fork is noticed without a system call per Lock: a descriptor or hold
//   recorded in an earlier fork generation (ForkGeneration) was inherited. A
//   child made without the fork handlers (a raw clone system call, _Fork)
//   must not use a Mutex.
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
//   of that name raises PosixError(EDEADLK) instead of waiting forever. The
//   registry itself is whole and free in the child, whatever other threads
//   of the parent were doing with it.
//
// Errors: the constructor raises what the shared directory and file raise
// (PosixError, AccessDenied, ObjectAlreadyExists; PosixError(EISDIR or
// ENXIO) for a lock file that is not a regular file) and std::bad_alloc; Lock
// raises PosixError (source "qo/brx/osdep/Mutex") when flock fails, when the
// lock file cannot be examined after flock, or when it keeps being replaced
// (EAGAIN), or when a file displaced by the replacement can be neither
// examined nor waited for (the object then holds the new file already), and
// what opening the file again raises, always after giving back the file lock
// and the thread lock. Unlock and the destructor never raise.
// What becomes of the lock file when the object is destroyed.
enum class LockFileLifetime {
    // It stays for the next user of the name (the request mutex).
    Kept,
    // The process that made it (not a forked child of that process) removes
    // it when the object goes, if it can take the flock at once (without
    // waiting: a file in use stays) and the name still is that file. A
    // process that opened it meanwhile finds it unlinked after its flock and
    // opens the name anew. For names that each process makes its own (the
    // tracer's per-log-file locks), which would otherwise pile up.
    RemovedByCreator,
};

class Mutex : private Noncopyable {
public:
    // Opens (creating it if needed) the name's lock file and registers the
    // name in this process; does not lock.
    explicit Mutex(const WideString& name, LockFileLifetime lifetime = LockFileLifetime::Kept);
    // Gives back the holds of this object when the calling thread has them,
    // removes the lock file as `lifetime` says, unregisters the name and
    // closes the descriptor.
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
