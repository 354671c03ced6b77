// The lock-file steps of the named mutex: open (exclusive creation, or an
// existing file with one name), flock and its release, the check of the name
// after each flock, the exchange of another user's file for our own, and the
// creator's removal.
#include "brx/osdep/LockFile.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/Publication.h"
#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/SharedFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kOpenSource = "qo/brx/osdep/CreateSharedUnixFile";
// Every open of a lock file: read-write, never through a link in the last
// name, only a regular file (a FIFO planted there is not waited on: the
// resolver opens non-blocking). A second name does not matter: nothing is
// ever changed through a lock file that this call did not make.
constexpr ResolveRequest kLockFile =
    ResolveRequest::Open(FileAccess::kReadWrite, FileType::kRegularFile).With(LinkRule::kNoLastLink);
constexpr int kAccessTries = 3;
// Between the exclusive creation (EEXIST) and the open of the existing file
// another process may remove it; this bounds how often that race is run.
constexpr int kCreateRaceTries = 8;

// One try at making the missing file: 0, or the errno (EEXIST when another
// process made it meanwhile). It is published (Publication.h): made under an
// unguessable temporary name, given its mode on the descriptor, synced and
// only then put in place without replacing anything, so that nobody meets the
// lock file with another mode, even when its maker dies or the power fails
// between two steps. Leftovers of dead makers go first (this is the rare path
// of a missing lock file).
int MakeInPlace(int directory, const NarrowString& name, Resolved& file)
{
    RemoveDeadTemporaries(directory);
    Publication publication;
    int error = publication.Begin(directory, PublishedKind::kFile, kSharedFileMode, ModeRule::kExact);
    if (error == 0) {
        error = publication.Commit(name.CStr(), Placing::kNoReplace);
    }
    if (error != 0) {
        return error;
    }
    file.fd = publication.Release();
    file.made = Made::kCreated;
    return 0;
}

int CreateOrOpen(int directory, const NarrowString& name, Resolved& file)
{
    for (int race = 0;; ++race) {
        const int opened = ResolvePathAt(directory, name, kLockFile, CreationModes(), file);
        if (opened != ENOENT) {
            return opened;
        }
        const int made = MakeInPlace(directory, name, file);
        if (made != EEXIST || race + 1 == kCreateRaceTries) {
            return made;
        }
    }
}

// The resolver hands out no fstat for a file it made; the check after each
// flock compares the name with the file's device and inode, so a file made
// here is examined once now. 0, or the errno of the fstat.
int TakeIdentity(Resolved& resolved)
{
    if (resolved.made != Made::kCreated) {
        return 0;
    }
    return RetryOnEintr([&] { return ::fstat(resolved.fd.Get(), &resolved.info); }) == 0 ? 0 : errno;
}

LockFileHandle HandleOf(Resolved& resolved, uid_t opener)
{
    LockFileHandle file;
    file.descriptor = std::move(resolved.fd);
    file.device = resolved.info.st_dev;
    file.inode = resolved.info.st_ino;
    file.origin = resolved.made;
    file.opener = opener;
    return file;
}

} // namespace

LockFileHandle CreateSharedUnixFile(int directory, const NarrowString& name, const NarrowString& shownPath)
{
    Resolved opened;
    for (int refusals = 0;;) {
        const int error = CreateOrOpen(directory, name, opened);
        if (error == 0) {
            break;
        }
        if (error != EACCES) {
            QO_THROW(kOpenSource, PosixError(error, shownPath));
        }
        // A lock file this library makes is in place only with its final
        // mode; one made by another program may still be between its open
        // and its mode change, so the refusal is tried again.
        SleepMilliseconds(1);
        if (++refusals == kAccessTries) {
            QO_THROW(kOpenSource, PosixError(EACCES, shownPath));
        }
    }
    if (const int error = TakeIdentity(opened)) {
        QO_THROW(kOpenSource, PosixError(error, shownPath));
    }
    return HandleOf(opened, ::geteuid());
}

int TakeFileLock(int descriptor) noexcept
{
    return RetryOnEintr([&] { return ::flock(descriptor, LOCK_EX); }) == 0 ? 0 : errno;
}

bool TryFileLock(int descriptor) noexcept
{
    return RetryOnEintr([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) == 0;
}

void ReleaseFileLock(UniqueFd& descriptor) noexcept
{
    if (RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_UN); }) != 0) {
        // The lock goes with the last descriptor of its open file
        // description. (A forked child that still has its inherited copy
        // keeps the description, and so the lock, until it opens the file
        // anew at its first Lock, closes it or ends.)
        descriptor.Reset();
    }
}

int CheckLockFileName(int directory, const NarrowString& name, const LockFileHandle& file, struct stat& named,
                      NameCheck& check) noexcept
{
    check = NameCheck::Elsewhere;
    if (RetryOnEintr([&] { return ::fstatat(directory, name.CStr(), &named, AT_SYMLINK_NOFOLLOW); }) != 0) {
        const int error = errno;
        return error == ENOENT ? 0 : error;
    }
    if (named.st_dev == file.device && named.st_ino == file.inode) {
        check = NameCheck::StillNamed;
    }
    return 0;
}

int ReplaceWithOwnLockFile(int directory, const NarrowString& name, const struct stat& named, LockFileHandle& held)
{
    // The process may have changed its effective user since it opened the
    // file.
    held.opener = ::geteuid();
    if (named.st_uid == held.opener) {
        return 0;
    }
    // Made beside the lock file under an unguessable temporary name, its
    // mode final and held before the exchange gives it the lock file's name;
    // the displaced file then has the temporary name until `fresh` ends and
    // removes it.
    Publication fresh;
    if (fresh.Begin(directory, PublishedKind::kFile, kSharedFileMode, ModeRule::kExact) != 0 ||
        !TryFileLock(fresh.Descriptor())) {
        return 0;
    }
    Resolved made;
    made.made = Made::kCreated;
    if (fresh.Commit(name.CStr(), Placing::kExchange) != 0) {
        // EPERM or EACCES for another user's file in a sticky directory,
        // EINVAL or ENOSYS without the exchange, ENOENT when the name has
        // gone since the check (which the caller's next check sees).
        return 0;
    }
    made.fd = fresh.Release();
    if (TakeIdentity(made) != 0) {
        return 0;
    }
    // The name names the new file, which we hold: it is the caller's lock
    // file from now on. The old descriptor stays open until the comparison
    // below is done, so that its inode cannot be reused.
    const uid_t opener = held.opener;
    const LockFileHandle previous = std::move(held);
    held = HandleOf(made, opener);

    Resolved displaced;
    const int error =
        ResolvePathAt(directory, NarrowString(fresh.TemporaryName()),
                      ResolveRequest::Open(FileAccess::kRead, FileType::kRegularFile).With(LinkRule::kNoLastLink),
                      CreationModes(), displaced);
    if (error == ELOOP || error == ENXIO || error == EISDIR) {
        // A link, a socket, a FIFO or a directory: no locker can have held it.
        return 0;
    }
    if (error != 0) {
        return error;
    }
    if (displaced.info.st_dev != previous.device || displaced.info.st_ino != previous.inode) {
        return TakeFileLock(displaced.fd.Get());
    }
    return 0;
}

void RemoveLockFileIfFree(int directory, const NarrowString& name, LockFileHandle& file) noexcept
{
    if (!TryFileLock(file.descriptor.Get())) {
        return;
    }
    struct stat named;
    NameCheck check = NameCheck::Elsewhere;
    if (CheckLockFileName(directory, name, file, named, check) == 0 && check == NameCheck::StillNamed) {
        RetryOnEintr([&] { return ::unlinkat(directory, name.CStr(), 0); });
    }
    ReleaseFileLock(file.descriptor);
}

} // namespace osdep
} // namespace brx
} // namespace qo
