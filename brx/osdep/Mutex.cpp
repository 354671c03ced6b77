// The named mutex: the process-wide registry of names (created once), and
// Lock/Unlock combining the name's thread lock with flock on its lock file.
// Lock order: the name's thread lock, then the file lock, then the registry
// lock; the registry lock is never held while waiting for either of the others.
#include "brx/osdep/Mutex.h"

#include "brx/osdep/CriticalSection.h"
#include "brx/osdep/ForkPolicy.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RefCounted.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/SharedFiles.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/path.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/Mutex";
// How often Lock opens the name again after finding, once it held the
// flock, that the file had been unlinked or replaced meanwhile, before it
// gives up with EAGAIN (someone keeps replacing the file).
constexpr int kReplacedFileRounds = 64;
// The replacement of another user's lock file (Mutex::State::ReplaceForeignFile)
// builds the new file in a directory of its own, under this name.
constexpr const char* kReplacementName = "lock";
// How many names it tries for that directory before it gives up (each taken
// name is another user's entry).
constexpr int kReplacementDirectoryTries = 8;
std::atomic<uint32_t> replacementCounter{0};

struct MutexEntry {
    uint32_t openCount = 0;
    uint32_t holdCount = 0;
    std::unique_ptr<CriticalSection> threadLock;
    // The fork generation (ForkPolicy.h) in which holdCount became positive. A
    // forked child inherits the counts and a thread lock held by a thread it
    // does not have; this tells it that the hold is its parent's.
    uint32_t holderGeneration = 0;
};

} // namespace

class MutexGlobalStatics : public RefCountedThreadSafePolicy {
public:
    MutexGlobalStatics() : registryLock(ForkCopy::Whole) {}
    ~MutexGlobalStatics() override;

    // fork copies the registry as it is at that moment. The forking thread
    // holds this lock around fork (ForkCopy::Whole), so that the child's copy
    // of the entries is never half changed, and the child starts with a free
    // one: its first Lock, Unlock, construction or destruction of any Mutex
    // (the request mutex and the tracer's lock included) would otherwise wait
    // for a thread it does not have. Held only for bookkeeping, never while
    // waiting for another lock.
    ForkRenewedSection registryLock;
    // Map nodes never move, so a state may keep a pointer to its entry for as
    // long as it is registered.
    std::map<WideString, MutexEntry, LessNoCaseOrder> entries;
};

namespace {

pthread_once_t registryOnce = PTHREAD_ONCE_INIT;
std::atomic<MutexGlobalStatics*> registry{nullptr};
// The process's own reference, dropped when the library is unloaded or the
// process exits; every Mutex state holds one more, so a Mutex that outlives
// this one still finds its registry.
CountedRef<MutexGlobalStatics> processReference;

void CreateRegistry() noexcept
{
    // pthread_once runs this exactly once; an exception must not cross it. A
    // failed allocation leaves no registry, and every construction then
    // reports std::bad_alloc.
    try {
        MutexGlobalStatics* created = new MutexGlobalStatics;
        processReference = CountedRef<MutexGlobalStatics>(created);
        registry.store(created, std::memory_order_release);
    } catch (...) {
    }
}

MutexGlobalStatics* Registry()
{
    pthread_once(&registryOnce, CreateRegistry);
    MutexGlobalStatics* statics = registry.load(std::memory_order_acquire);
    if (statics == nullptr) {
        throw std::bad_alloc();
    }
    return statics;
}

} // namespace

MutexGlobalStatics::~MutexGlobalStatics()
{
    // QueryMutexEntry finds no registry from now on (at exit, after the last
    // reference is gone).
    MutexGlobalStatics* self = this;
    registry.compare_exchange_strong(self, nullptr);
}

struct Mutex::State {
    State(const WideString& mutexName, LockFileLifetime fileLifetime) : name(mutexName), lifetime(fileLifetime) {}

    // The lock file; closed by the closing rule when it is replaced or the
    // object goes.
    UniqueFd descriptor;
    // The fork generation that opened the descriptor. A forked child shares
    // it (the same open file description, and so the same flock) with its
    // parent.
    uint32_t descriptorGeneration = 0;
    WideString name;
    LockFileLifetime lifetime;
    // The shared directory with a trailing '/' and the lock file's name in
    // it, worked out once: a child that opens it anew after fork must open
    // this very file, whatever the environment says by then.
    WideString directoryPath;
    NarrowString fileName;
    // The walked directory (O_PATH), which the file is opened in and looked
    // up in again after each flock.
    UniqueFd directory;
    // This process made the file that `descriptor` holds.
    bool createdFile = false;
    // The effective user id of the process when it last opened the lock
    // file: Lock compares the locked file's owner with it, without a system
    // call of its own.
    uid_t ownUid = 0;
    // Whether the replacement of another user's lock file has been tried
    // for the file that `descriptor` holds (it is tried once per file).
    bool replacementTried = false;
    CountedRef<MutexGlobalStatics> statics;
    // The registered entry and its thread lock; both live while this state does.
    MutexEntry* entry = nullptr;
    CriticalSection* threadLock = nullptr;
    // How deeply this object holds the name. Touched only by the thread that
    // holds the name's thread lock.
    uint32_t depth = 0;

    // True when the calling thread of this very process holds the name
    // through this object. A forked child sees its parent's depth and owner
    // id in its copy of the memory, but the file lock it could release is
    // still its parent's.
    // The owner test comes first: depth and holderGeneration are written by
    // the thread that holds the thread lock, so only that thread may read
    // them unsynchronised; any other caller stops at the (atomic) owner test.
    bool HeldByCaller() const noexcept
    {
        return threadLock->IsOwnedByCurrentThread() && depth > 0 && entry->holderGeneration == ForkGeneration();
    }

    NarrowString ShownPath() const { return JoinPath(NarrowString(directoryPath), fileName); }

    // Opens the lock file in the held directory, or, when `walkAgain`, in
    // the directory that the walk of its path finds (and makes) now,
    // replacing the descriptor.
    void OpenLockFile(bool walkAgain)
    {
        if (walkAgain) {
            directory = OpenSharedUnixDir(directoryPath);
        }
        bool made = false;
        UniqueFd opened(CreateSharedUnixFileAt(directory.Get(), fileName, ShownPath(), &made));
        descriptor.Close();
        descriptor = std::move(opened);
        descriptorGeneration = ForkGeneration();
        createdFile = made;
        ownUid = ::geteuid();
        replacementTried = false;
    }

    // Whether the name in the directory still is the file that `descriptor`
    // holds: the same file (device and inode) and not unlinked; `held` gets
    // what fstat tells of that file. Raises when either cannot be examined.
    bool NameStillHoldsFile(struct stat& held) const
    {
        struct stat named;
        if (RetryOnEintr([&] { return ::fstat(descriptor.Get(), &held); }) != 0) {
            const int error = errno;
            QO_THROW(kSource, PosixError(error, ShownPath()));
        }
        if (RetryOnEintr([&] { return ::fstatat(directory.Get(), fileName.CStr(), &named, AT_SYMLINK_NOFOLLOW); }) !=
            0) {
            const int error = errno;
            if (error == ENOENT) {
                return false;
            }
            QO_THROW(kSource, PosixError(error, ShownPath()));
        }
        return held.st_nlink > 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    // Takes the flock on the file that the name still names: a file that was
    // unlinked or replaced while we waited for its lock is let go, the name
    // opened again and locked again. Raises for a failing flock, a failing
    // look-up, or a name that keeps being replaced.
    void LockNamedFile()
    {
        for (int round = 1;; ++round) {
            if (RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_EX); }) != 0) {
                const int error = errno;
                QO_THROW(kSource, PosixError(error, NarrowString(name)));
            }
            bool named;
            try {
                struct stat held;
                named = NameStillHoldsFile(held);
                if (named && NeedsReplacement(held)) {
                    // The name now names a file of ours (or still the old
                    // one, if the exchange was refused): look again.
                    ReplaceForeignFile(held);
                    named = NameStillHoldsFile(held);
                }
            } catch (...) {
                RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_UN); });
                throw;
            }
            if (named) {
                return;
            }
            if (round == kReplacedFileRounds) {
                RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_UN); });
                QO_THROW(kSource, PosixError(EAGAIN, ShownPath()));
            }
            // Closing the old descriptor gives its lock back. The directory
            // is walked again: it may have gone with the file (and is then
            // made again, as a construction would make it).
            OpenLockFile(/*walkAgain=*/true);
        }
    }

    // Whether the locked file, which the name still names, should be
    // replaced by a file of ours: a file of another user than root and this
    // process can be unlinked by its owner (the sticky bit does not stop
    // an owner) while we hold it, and the next locker would then make and
    // lock a new file beside us. Tried once per file; no system call when
    // the file is ours or root's.
    bool NeedsReplacement(const struct stat& held) const noexcept
    {
        return lifetime == LockFileLifetime::Kept && !replacementTried && held.st_uid != 0 && held.st_uid != ownUid;
    }

    // Called holding the flock on `descriptor`, whose file `held` the name
    // still names. Makes a new file (kSharedFileMode, owned by this process)
    // in a fresh directory of its own (mode 0700, in the lock directory), locks
    // it, and exchanges it with the name in one step (RENAME_EXCHANGE): the
    // name then names the new, held file, which the former owner cannot
    // unlink. What the exchange displaced is then in that private directory,
    // where no other user can remove or replace it:
    // - the file we held: its flock goes with its descriptor; anybody waiting
    //   for it finds, after its flock, that the name names another file;
    // - another file (someone unlinked ours after our check and made a new
    //   one, which may have a holder that passed its check): we wait for its
    //   flock, so that its holder's turn ends before ours begins.
    // An exchange that is refused (an unprivileged caller in a sticky
    // directory, a file system or kernel without RENAME_EXCHANGE) or any
    // failure before it leaves everything as it was. Raises (PosixError) only
    // when what the exchange displaced can neither be examined nor waited
    // for; `descriptor` then already holds the new file.
    void ReplaceForeignFile(const struct stat& held)
    {
        replacementTried = true;
        // The process may have changed its effective user since it opened
        // the file.
        ownUid = ::geteuid();
        if (held.st_uid == ownUid) {
            return;
        }
        UniqueFd privateDirectory;
        char privateName[64];
        for (int attempt = 0;; ++attempt) {
            std::snprintf(privateName, sizeof privateName, ".%s-%ld-%u", kReplacementName,
                          static_cast<long>(::getpid()), replacementCounter.fetch_add(1, std::memory_order_relaxed));
            if (RetryOnEintr([&] { return ::mkdirat(directory.Get(), privateName, 0700); }) == 0) {
                break;
            }
            if (errno != EEXIST || attempt + 1 == kReplacementDirectoryTries) {
                return;
            }
        }
        // Removes the private directory and what is in it, whatever happens.
        struct PrivateDirectoryRemoval {
            int parent;
            const char* name;
            const UniqueFd& opened;
            ~PrivateDirectoryRemoval()
            {
                if (opened.IsValid() &&
                    RetryOnEintr([&] { return ::unlinkat(opened.Get(), kReplacementName, 0); }) != 0 &&
                    errno == EISDIR) {
                    RetryOnEintr([&] { return ::unlinkat(opened.Get(), kReplacementName, AT_REMOVEDIR); });
                }
                RetryOnEintr([&] { return ::unlinkat(parent, name, AT_REMOVEDIR); });
            }
        } removal{directory.Get(), privateName, privateDirectory};
        // Nobody else can remove or rename an entry of ours in the sticky
        // lock directory, so this is the directory just made.
        privateDirectory.Reset(RetryOnEintr(
            [&] { return ::openat(directory.Get(), privateName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!privateDirectory.IsValid()) {
            return;
        }
        UniqueFd fresh(RetryOnEintr([&] {
            return ::openat(privateDirectory.Get(), kReplacementName,
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kSharedFileMode);
        }));
        if (!fresh.IsValid() || RetryOnEintr([&] { return ::fchmod(fresh.Get(), kSharedFileMode); }) != 0 ||
            RetryOnEintr([&] { return ::flock(fresh.Get(), LOCK_EX | LOCK_NB); }) != 0) {
            return;
        }
        if (RetryOnEintr([&] {
                return ::renameat2(privateDirectory.Get(), kReplacementName, directory.Get(), fileName.CStr(),
                                   RENAME_EXCHANGE);
            }) != 0) {
            // EPERM or EACCES for another user's file in a sticky directory,
            // EINVAL or ENOSYS without the exchange, ENOENT when the name has
            // gone since the check (which the caller's next check sees).
            return;
        }
        // The name names the new file, which we hold: it is this object's
        // lock file from now on. The old descriptor stays open until the
        // comparison below is done, so that its inode cannot be reused.
        const UniqueFd previous(std::move(descriptor));
        descriptor = std::move(fresh);
        descriptorGeneration = ForkGeneration();
        createdFile = true;

        struct stat displaced;
        if (RetryOnEintr([&] {
                return ::fstatat(privateDirectory.Get(), kReplacementName, &displaced, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            const int error = errno;
            QO_THROW(kSource, PosixError(error, ShownPath()));
        }
        if (displaced.st_dev == held.st_dev && displaced.st_ino == held.st_ino) {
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
            QO_THROW(kSource, PosixError(error, ShownPath()));
        }
        if (RetryOnEintr([&] { return ::flock(other.Get(), LOCK_EX); }) != 0) {
            const int error = errno;
            QO_THROW(kSource, PosixError(error, ShownPath()));
        }
    }

    // The creator's removal of its lock file: only while holding its flock
    // (taken without waiting; a file in use by another holder stays) and only
    // when the name still is that file, so that a waiter that opened it
    // finds it unlinked after its flock, and opens the name anew.
    void RemoveCreatedFile() noexcept
    {
        if (lifetime != LockFileLifetime::RemovedByCreator || !createdFile ||
            descriptorGeneration != ForkGeneration()) {
            return;
        }
        if (RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_EX | LOCK_NB); }) != 0) {
            return;
        }
        try {
            struct stat held;
            if (NameStillHoldsFile(held)) {
                RetryOnEintr([&] { return ::unlinkat(directory.Get(), fileName.CStr(), 0); });
            }
        } catch (...) {
        }
        RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_UN); });
    }
};

Mutex::Mutex(const WideString& name, LockFileLifetime lifetime) : state(new State(name, lifetime))
{
    state->statics = CountedRef<MutexGlobalStatics>(Registry());
    state->directoryPath = GetSharedUnixDirectoryPath(WideString(L"mutex"));
    state->fileName = NarrowString(name);
    state->directory = OpenSharedUnixDir(state->directoryPath);
    bool made = false;
    UniqueFd lockFile(CreateSharedUnixFileAt(state->directory.Get(), state->fileName, state->ShownPath(), &made));

    MutexGlobalStatics& statics = *state->statics.Get();
    {
        const std::lock_guard<ForkRenewedSection> registryHeld(statics.registryLock);
        auto found = statics.entries.find(name);
        if (found == statics.entries.end()) {
            found = statics.entries.emplace(name, MutexEntry()).first;
        }
        MutexEntry& entry = found->second;
        if (entry.openCount == 0) {
            try {
                entry.threadLock.reset(new CriticalSection);
            } catch (...) {
                statics.entries.erase(found);
                throw;
            }
        }
        ++entry.openCount;
        state->entry = &entry;
        state->threadLock = entry.threadLock.get();
    }
    state->descriptor = std::move(lockFile);
    state->descriptorGeneration = ForkGeneration();
    state->createdFile = made;
    state->ownUid = ::geteuid();
}

Mutex::~Mutex() noexcept
{
    // A holder that drops its object gives its holds back first, so that the
    // thread lock is not destroyed while held and the file lock is released
    // even while a forked child still shares the descriptor.
    while (state->HeldByCaller()) {
        Unlock();
    }
    if (state->descriptor.IsValid()) {
        state->RemoveCreatedFile();
    }
    MutexGlobalStatics& statics = *state->statics.Get();
    {
        const std::lock_guard<ForkRenewedSection> registryHeld(statics.registryLock);
        if (--state->entry->openCount == 0) {
            if (state->entry->holdCount > 0) {
                // Still held by a thread that is not the caller's (in a forked
                // child: by a thread of the parent). Destroying a locked POSIX
                // mutex is undefined, so this one is left allocated.
                state->entry->threadLock.release();
            }
            statics.entries.erase(state->name);
        }
    }
    state->descriptor.Close();
    state->statics.Reset();
}

void Mutex::Lock()
{
    MutexGlobalStatics& statics = *state->statics.Get();
    const uint32_t generation = ForkGeneration();
    bool heldByParent;
    {
        const std::lock_guard<ForkRenewedSection> registryHeld(statics.registryLock);
        heldByParent = state->entry->holdCount > 0 && state->entry->holderGeneration != generation;
    }
    if (heldByParent) {
        // Forked while a thread of the parent held the name: the inherited
        // thread lock can never be given back in this process.
        QO_THROW(kSource, PosixError(EDEADLK, NarrowString(state->name)));
    }
    CriticalSection& threadLock = *state->threadLock;
    threadLock.Lock();

    bool heldThroughAnotherObject;
    {
        const std::lock_guard<ForkRenewedSection> registryHeld(statics.registryLock);
        // Holding the thread lock, this thread is the only one that can have
        // made holdCount positive; if this object did not, another one did.
        heldThroughAnotherObject = state->entry->holdCount > 0 && state->depth == 0;
    }
    if (heldThroughAnotherObject) {
        threadLock.Unlock();
        QO_THROW(kSource, PosixError(EDEADLK, NarrowString(state->name)));
    }

    // A nested Lock of the holder: the descriptor holds the file lock already.
    if (state->depth == 0) {
        try {
            if (state->descriptorGeneration != generation) {
                // Inherited across fork: the descriptor's open file
                // description is also the parent's, and a flock on it would
                // "succeed" while the parent holds it. Lock a description of
                // this process's own. (The parent keeps its own descriptor,
                // so closing this copy releases nothing of the parent's.) The
                // directory is walked and made again if it has gone
                // meanwhile, as a construction would make it.
                state->OpenLockFile(/*walkAgain=*/true);
            }
            state->LockNamedFile();
        } catch (...) {
            threadLock.Unlock();
            throw;
        }
    }
    {
        const std::lock_guard<ForkRenewedSection> registryHeld(statics.registryLock);
        if (state->entry->holdCount++ == 0) {
            state->entry->holderGeneration = generation;
        }
    }
    ++state->depth;
}

int32_t Mutex::Unlock() noexcept
{
    CriticalSection& threadLock = *state->threadLock;
    if (!state->HeldByCaller()) {
        return 0;
    }
    MutexGlobalStatics& statics = *state->statics.Get();
    uint32_t remaining;
    {
        const std::lock_guard<ForkRenewedSection> registryHeld(statics.registryLock);
        remaining = --state->entry->holdCount;
    }
    --state->depth;
    if (remaining == 0) {
        RetryOnEintr([&] { return ::flock(state->descriptor.Get(), LOCK_UN); });
    }
    return threadLock.Unlock();
}

MutexEntryCounts QueryMutexEntry(const WideString& name)
{
    MutexEntryCounts counts = {false, 0, 0};
    MutexGlobalStatics* statics = registry.load(std::memory_order_acquire);
    if (statics == nullptr) {
        return counts;
    }
    const std::lock_guard<ForkRenewedSection> registryHeld(statics->registryLock);
    const auto found = statics->entries.find(name);
    if (found != statics->entries.end()) {
        counts = {true, found->second.openCount, found->second.holdCount};
    }
    return counts;
}

} // namespace osdep
} // namespace brx
} // namespace qo
