// The lock-file steps of the named mutex: open (exclusive creation, or an
// existing file with one name), flock and its release, the check of the name
// after each flock, the exchange of another user's file for our own, and the
// creator's removal.
#include "brx/osdep/LockFile.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/SharedFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kOpenSource = "qo/brx/osdep/CreateSharedUnixFile";
constexpr const char* kLockSource = "qo/brx/osdep/Mutex";
// Every open of a lock file: never through a link in the last name, never
// waiting on a FIFO planted there, never becoming a controlling terminal.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kAccessTries = 3;
// Between the exclusive creation (EEXIST) and the open of the existing file
// another process may remove it; this bounds how often that race is run.
constexpr int kCreateRaceTries = 8;
// The replacement builds the new file in a directory of its own, under this
// name, and tries this many names for that directory (each taken name is
// another user's entry).
constexpr const char* kReplacementName = "lock";
constexpr int kReplacementDirectoryTries = 8;
std::atomic<uint32_t> replacementCounter{0};

// One try at making or opening the file: -1 with errno set on failure.
int CreateOrOpen(int directory, const NarrowString& name, LockFileOrigin& origin)
{
    for (int race = 0;; ++race) {
        const int made = RetryOnEintr(
            [&] { return ::openat(directory, name.CStr(), kOpenFlags | O_CREAT | O_EXCL, kSharedFileMode); });
        if (made >= 0) {
            origin = LockFileOrigin::Created;
            return made;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // Without O_CREAT: a kernel with protected_regular refuses (EACCES)
        // O_CREAT on another user's file in a sticky world-writable directory.
        const int existing = RetryOnEintr([&] { return ::openat(directory, name.CStr(), kOpenFlags); });
        if (existing >= 0 || errno != ENOENT || race + 1 == kCreateRaceTries) {
            origin = LockFileOrigin::Found;
            return existing;
        }
    }
}

void GiveSharedFileMode(int descriptor, const NarrowString& shownPath)
{
    if (RetryOnEintr([&] { return ::fchmod(descriptor, kSharedFileMode); }) != 0) {
        const int error = errno;
        QO_THROW(kOpenSource, PosixError(error, shownPath));
    }
}

// Removes the replacement's private directory and what is in it.
struct PrivateDirectoryRemoval {
    int parent;
    const char* name;
    const UniqueFd& opened;
    ~PrivateDirectoryRemoval()
    {
        if (opened.IsValid() && RetryOnEintr([&] { return ::unlinkat(opened.Get(), kReplacementName, 0); }) != 0 &&
            errno == EISDIR) {
            RetryOnEintr([&] { return ::unlinkat(opened.Get(), kReplacementName, AT_REMOVEDIR); });
        }
        RetryOnEintr([&] { return ::unlinkat(parent, name, AT_REMOVEDIR); });
    }
};

} // namespace

LockFileHandle OpenLockFileAt(int directory, const NarrowString& name, const NarrowString& shownPath)
{
    LockFileHandle file;
    for (int refusals = 0;;) {
        file.descriptor.Reset(CreateOrOpen(directory, name, file.origin));
        const int error = errno;
        if (file.descriptor.IsValid()) {
            break;
        }
        if (error != EACCES) {
            QO_THROW(kOpenSource, PosixError(error, shownPath));
        }
        // The creator (another user, another umask) may be between its open
        // and its mode change.
        SleepMilliseconds(1);
        if (++refusals == kAccessTries) {
            QO_THROW(kOpenSource, PosixError(EACCES, shownPath));
        }
    }
    file.opener = ::geteuid();
    if (file.origin == LockFileOrigin::Created) {
        GiveSharedFileMode(file.descriptor.Get(), shownPath);
    }
    struct stat info;
    if (RetryOnEintr([&] { return ::fstat(file.descriptor.Get(), &info); }) != 0) {
        const int error = errno;
        QO_THROW(kOpenSource, PosixError(error, shownPath));
    }
    if (file.origin == LockFileOrigin::Found) {
        if (!S_ISREG(info.st_mode)) {
            QO_THROW(kOpenSource, PosixError(EINVAL, shownPath));
        }
        if (info.st_nlink != 1) {
            QO_THROW(kOpenSource, PosixError(EMLINK, shownPath));
        }
        if (info.st_uid == file.opener && (info.st_mode & 07777) != kSharedFileMode) {
            GiveSharedFileMode(file.descriptor.Get(), shownPath);
        }
    }
    file.device = info.st_dev;
    file.inode = info.st_ino;
    return file;
}

void TakeFileLock(int descriptor, const NarrowString& shownName)
{
    if (RetryOnEintr([&] { return ::flock(descriptor, LOCK_EX); }) != 0) {
        const int error = errno;
        QO_THROW(kLockSource, PosixError(error, shownName));
    }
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

NameCheck CheckLockFileName(int directory, const NarrowString& name, const LockFileHandle& file, struct stat& named,
                            const NarrowString& shownPath)
{
    if (RetryOnEintr([&] { return ::fstatat(directory, name.CStr(), &named, AT_SYMLINK_NOFOLLOW); }) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return NameCheck::Elsewhere;
        }
        QO_THROW(kLockSource, PosixError(error, shownPath));
    }
    return named.st_dev == file.device && named.st_ino == file.inode ? NameCheck::StillNamed : NameCheck::Elsewhere;
}

void ReplaceWithOwnLockFile(int directory, const NarrowString& name, const struct stat& named, LockFileHandle& held,
                            const NarrowString& shownPath)
{
    // The process may have changed its effective user since it opened the
    // file.
    held.opener = ::geteuid();
    if (named.st_uid == held.opener) {
        return;
    }
    UniqueFd privateDirectory;
    char privateName[64];
    for (int attempt = 0;; ++attempt) {
        std::snprintf(privateName, sizeof privateName, ".%s-%ld-%u", kReplacementName, static_cast<long>(::getpid()),
                      replacementCounter.fetch_add(1, std::memory_order_relaxed));
        if (RetryOnEintr([&] { return ::mkdirat(directory, privateName, 0700); }) == 0) {
            break;
        }
        if (errno != EEXIST || attempt + 1 == kReplacementDirectoryTries) {
            return;
        }
    }
    const PrivateDirectoryRemoval removal{directory, privateName, privateDirectory};
    // Nobody else can remove or rename an entry of ours in the sticky lock
    // directory, so this is the directory just made.
    privateDirectory.Reset(
        RetryOnEintr([&] { return ::openat(directory, privateName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!privateDirectory.IsValid()) {
        return;
    }
    // Made in a directory that only we can reach, so its mode is final
    // before the exchange gives it the lock file's name.
    LockFileHandle fresh;
    fresh.descriptor.Reset(RetryOnEintr([&] {
        return ::openat(privateDirectory.Get(), kReplacementName, kOpenFlags | O_CREAT | O_EXCL, kSharedFileMode);
    }));
    struct stat made;
    if (!fresh.descriptor.IsValid() ||
        RetryOnEintr([&] { return ::fchmod(fresh.descriptor.Get(), kSharedFileMode); }) != 0 ||
        RetryOnEintr([&] { return ::fstat(fresh.descriptor.Get(), &made); }) != 0 ||
        !TryFileLock(fresh.descriptor.Get())) {
        return;
    }
    fresh.device = made.st_dev;
    fresh.inode = made.st_ino;
    fresh.origin = LockFileOrigin::Created;
    fresh.opener = held.opener;
    if (RetryOnEintr([&] {
            return ::renameat2(privateDirectory.Get(), kReplacementName, directory, name.CStr(), RENAME_EXCHANGE);
        }) != 0) {
        // EPERM or EACCES for another user's file in a sticky directory,
        // EINVAL or ENOSYS without the exchange, ENOENT when the name has
        // gone since the check (which the caller's next check sees).
        return;
    }
    // The name names the new file, which we hold: it is the caller's lock
    // file from now on. The old descriptor stays open until the comparison
    // below is done, so that its inode cannot be reused.
    const LockFileHandle previous = std::move(held);
    held = std::move(fresh);

    struct stat displaced;
    if (RetryOnEintr([&] {
            return ::fstatat(privateDirectory.Get(), kReplacementName, &displaced, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
        const int error = errno;
        QO_THROW(kLockSource, PosixError(error, shownPath));
    }
    if (displaced.st_dev == previous.device && displaced.st_ino == previous.inode) {
        return;
    }
    const UniqueFd other(RetryOnEintr([&] {
        return ::openat(privateDirectory.Get(), kReplacementName,
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    if (!other.IsValid()) {
        const int error = errno;
        // A link or a socket: no locker can have opened it.
        if (error == ELOOP || error == ENXIO) {
            return;
        }
        QO_THROW(kLockSource, PosixError(error, shownPath));
    }
    TakeFileLock(other.Get(), shownPath);
}

void RemoveLockFileIfFree(int directory, const NarrowString& name, LockFileHandle& file,
                          const NarrowString& shownPath) noexcept
{
    if (!TryFileLock(file.descriptor.Get())) {
        return;
    }
    try {
        struct stat named;
        if (CheckLockFileName(directory, name, file, named, shownPath) == NameCheck::StillNamed) {
            RetryOnEintr([&] { return ::unlinkat(directory, name.CStr(), 0); });
        }
    } catch (...) {
    }
    ReleaseFileLock(file.descriptor);
}

} // namespace osdep
} // namespace brx
} // namespace qo
