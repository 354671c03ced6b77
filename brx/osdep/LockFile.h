// The lock file of a named mutex and the four steps Mutex::Lock strings
// together: open it, lock it, check that its name still names it, and
// replace another user's file by one of our own.
#pragma once

#include "brx/osdep/Resolve.h"
#include "brx/osdep/UniqueFd.h"
#include <halvane/brx/StringBase.h>

#include <sys/stat.h>
#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// A lock file opened in its directory: the descriptor (read-write,
// close-on-exec) and the device and inode it held when it was opened, which
// the check after each flock compares with what the name names then (an
// inode cannot be reused while the descriptor keeps it open).
struct LockFileHandle {
    UniqueFd descriptor;
    dev_t device = 0;
    ino_t inode = 0;
    Made origin = Made::kFound; // whether the open made the file (Resolve.h)
    // The effective user of the process when it opened (or replaced) the
    // file: Lock compares the locked file's owner with it, without a system
    // call of its own.
    uid_t opener = 0;
};

// Step 1. Opens the lock file `name` in the open directory `directory`
// (errors name `shownPath`, source "qo/brx/osdep/CreateSharedUnixFile"):
// - a missing file is published (Publication.h): made under an unguessable
//   temporary name, given kSharedFileMode on its descriptor, whatever the
//   umask, synced and only then put in place without replacing anything, so
//   that nobody meets it with another mode, even after a crash or a power
//   cut;
// - a file that is there already is opened without O_CREAT and without
//   following a link (ELOOP), accepted only as a regular file (EISDIR,
//   ENXIO), and used as it is found: nothing of it is ever changed, not its
//   mode (a deployment may make it root:qo 0660 on purpose), not its owner,
//   not its content. So a second name of it (any user may link a 0666 file)
//   stops nobody, and a second name of another file planted at the lock
//   file's name is only ever flocked, never changed;
// - both opens are those of the resolver (Resolve.h), from `directory`;
// - an open refused with EACCES is tried three times in all, 1 ms apart (a
//   creator of another user may not have set the mode yet), then raises
//   PosixError(EACCES); a name that appears and vanishes between the two
//   opens is tried again a few times; any other failure raises PosixError.
LockFileHandle CreateSharedUnixFile(int directory, const NarrowString& name, const NarrowString& shownPath);

// Step 2. Takes the exclusive flock on `descriptor`, waiting for as long as
// another open file description holds it: 0, or the errno when flock fails
// for another reason than EINTR.
int TakeFileLock(int descriptor) noexcept;

// Takes the flock only when nobody holds it; false when somebody does or the
// call fails.
bool TryFileLock(int descriptor) noexcept;

// Gives the flock back. When flock(LOCK_UN) fails (EIO, ENOLCK) the
// descriptor is closed, which drops the lock all the same; the caller opens
// the file again before its next use.
void ReleaseFileLock(UniqueFd& descriptor) noexcept;

// Step 3. What the name in `directory` names now, compared with `file`.
enum class NameCheck {
    // The name still names the file: `named` holds its fstatat answer.
    StillNamed,
    // Unlinked or replaced since the file was opened.
    Elsewhere,
};
// One fstatat of the name, not following a link: 0 with the answer in
// `check` (Elsewhere when the name is gone), or the errno when the name
// cannot be examined for another reason than its absence.
int CheckLockFileName(int directory, const NarrowString& name, const LockFileHandle& file, struct stat& named,
                      NameCheck& check) noexcept;

// Step 4. Called holding the flock on `held`, whose file (owned by another
// user than root and the caller, as `named` says) the name still names.
// Makes a new file (kSharedFileMode, owned by this process) in a fresh
// directory of its own (mode 0700, in `directory`), locks it, and exchanges
// it with the name in one step (renameat2 RENAME_EXCHANGE): the name then
// names the new, held file, which the former owner cannot unlink, and `held`
// becomes that file. What the exchange displaced lies in the private
// directory, where no other user can reach it:
// - the file we held: its flock goes with its descriptor; anybody waiting for
//   it finds, after its flock, that the name names another file;
// - another file (someone unlinked ours after our check and made a new one,
//   whose holder may have passed its check): we wait for its flock, so that
//   its holder's turn ends before ours begins.
// The private directory is removed again in every case. An exchange that is
// refused (an unprivileged caller in a sticky directory, a file system or
// kernel without RENAME_EXCHANGE) or any failure before it leaves `held` as
// it was. 0, or the errno when what the exchange displaced can neither be
// examined nor waited for; `held` is then the new file already.
int ReplaceWithOwnLockFile(int directory, const NarrowString& name, const struct stat& named, LockFileHandle& held);

// Removes the lock file when the name still names `file`: only while holding
// its flock, taken without waiting (a file in use by another holder stays),
// so that a waiter that opened it finds it unlinked after its flock and
// opens the name anew. Never raises.
void RemoveLockFileIfFree(int directory, const NarrowString& name, LockFileHandle& file) noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
