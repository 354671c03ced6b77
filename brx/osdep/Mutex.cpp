// The named mutex: the process-wide registry of names (created once), and
// Lock/Unlock combining the name's thread lock with flock on its lock file.
// Lock order: the name's thread lock, then the file lock, then the registry
// lock; the registry lock is never held while waiting for either of the others.
#include "brx/osdep/Mutex.h"

#include "brx/osdep/CriticalSection.h"
#include "brx/osdep/ForkPolicy.h"
#include "brx/osdep/LockFile.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RefCounted.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/SharedFiles.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/path.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/Mutex";
// How often Lock opens the name again after finding, once it held the
// flock, that the file had been unlinked or replaced meanwhile, before it
// gives up with EAGAIN (someone keeps replacing the file).
constexpr int kReplacedFileRounds = 64;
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

    // The lock file, closed by the closing rule when it is replaced or the
    // object goes; invalid after a failed unlock, until the next Lock opens
    // it again.
    LockFileHandle file;
    // The fork generation that opened the file. A forked child shares its
    // open file description (and so the flock) with its parent.
    uint32_t fileGeneration = 0;
    WideString name;
    LockFileLifetime lifetime;
    // The shared directory with a trailing '/' and the lock file's name in
    // it, worked out once: a child that opens it anew after fork must open
    // this very file, whatever the environment says by then.
    WideString directoryPath;
    NarrowString fileName;
    // The two joined, for errors (built once, not per Lock).
    NarrowString shownPath;
    // The walked directory (O_PATH), which the file is opened in and looked
    // up in again after each flock.
    UniqueFd directory;
    // Whether the replacement of another user's lock file has been tried
    // for the file that `file` holds (it is tried once per file).
    bool replacementTried = false;
    // Whether the name is known to keep naming `file` for as long as this
    // object holds it (see NameStaysOurs): the check after flock is then
    // left out. Worked out once per file, at its first check that finds it
    // still named.
    bool nameJudged = false;
    bool nameStaysOurs = false;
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

    void UseFile(LockFileHandle opened)
    {
        file = std::move(opened);
        fileGeneration = ForkGeneration();
        replacementTried = false;
        nameJudged = false;
        nameStaysOurs = false;
    }

    // Opens the lock file in the directory that the walk of its path finds
    // (and makes) now: it may have gone with the file, and is then made
    // again, as a construction would make it.
    void OpenInWalkedDirectory()
    {
        directory = CreateSharedUnixDir(directoryPath);
        file.descriptor.Reset();
        UseFile(CreateSharedUnixFile(directory.Get(), fileName, shownPath));
    }

    // Whether the locked file, which the name still names, should be
    // replaced by a file of ours: a file of another user than root and this
    // process can be unlinked by its owner (the sticky bit does not stop
    // an owner) while we hold it, and the next locker would then make and
    // lock a new file beside us. Tried once per file; no system call when
    // the file is ours or root's.
    bool NeedsReplacement(const struct stat& named) const noexcept
    {
        return lifetime == LockFileLifetime::Kept && !replacementTried && named.st_uid != 0 &&
               named.st_uid != file.opener;
    }

    // Whether nobody but this object can make the name name another file,
    // given that it names the locked file now (`named`): a RemovedByCreator
    // file that this object made, in this very process (a forked child did
    // not make it, and its creator may remove it), of this process's user or
    // root's, in a directory of root's or this user's whose other users
    // cannot remove or rename it (sticky, or writable by its owner alone).
    // Nobody replaces such a file, and only its creator removes it, when the
    // object goes; root can still remove anything (Mutex.h's known limits),
    // and so can another process of the file's own user. One fstat of the
    // directory, at the first check of a file made so.
    bool NameStaysOurs(const struct stat& named) const noexcept
    {
        if (lifetime != LockFileLifetime::RemovedByCreator || file.origin != Made::kCreated ||
            fileGeneration != ForkGeneration() || (named.st_uid != 0 && named.st_uid != file.opener)) {
            return false;
        }
        struct stat folder;
        if (RetryOnEintr([&] { return ::fstat(directory.Get(), &folder); }) != 0) {
            return false;
        }
        // The directory's owner may remove or rename anything in it: only
        // root's or this process's user's directory will do.
        if (folder.st_uid != 0 && folder.st_uid != file.opener) {
            return false;
        }
        return (folder.st_mode & S_ISVTX) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // Holding the flock: whether the name still names the locked file, after
    // replacing another user's file by our own where NeedsReplacement says.
    // Without a look at the name once NameStaysOurs has said it needs none.
    // 0 with the answer in `check`, or the errno of the step that failed.
    int CheckAndReplace(NameCheck& check)
    {
        check = NameCheck::StillNamed;
        if (nameStaysOurs) {
            return 0;
        }
        struct stat named;
        int error = CheckLockFileName(directory.Get(), fileName, file, named, check);
        if (error == 0 && check == NameCheck::StillNamed && NeedsReplacement(named)) {
            replacementTried = true;
            error = ReplaceWithOwnLockFile(directory.Get(), fileName, named, file);
            // The name now names a file of ours (or still the old one, if the
            // exchange was refused): look again.
            if (error == 0) {
                error = CheckLockFileName(directory.Get(), fileName, file, named, check);
            }
        }
        if (error == 0 && check == NameCheck::StillNamed && !nameJudged) {
            nameJudged = true;
            nameStaysOurs = NameStaysOurs(named);
        }
        return error;
    }

    // Takes the flock on the file that the name still names: a file that was
    // unlinked or replaced while we waited for its lock is let go, the name
    // opened again and locked again. Raises for a failing flock, a failing
    // look-up, or a name that keeps being replaced, always without the flock.
    void LockNamedFile()
    {
        for (int round = 1;; ++round) {
            if (const int error = TakeFileLock(file.descriptor.Get())) {
                QO_THROW(kSource, PosixError(error, fileName));
            }
            NameCheck check = NameCheck::Elsewhere;
            int error = 0;
            try {
                error = CheckAndReplace(check);
            } catch (...) { // std::bad_alloc: never left holding the flock
                ReleaseFileLock(file.descriptor);
                throw;
            }
            if (error != 0) {
                ReleaseFileLock(file.descriptor);
                QO_THROW(kSource, PosixError(error, shownPath));
            }
            if (check == NameCheck::StillNamed) {
                return;
            }
            if (round == kReplacedFileRounds) {
                ReleaseFileLock(file.descriptor);
                QO_THROW(kSource, PosixError(EAGAIN, shownPath));
            }
            // Closing the old descriptor gives its lock back.
            OpenInWalkedDirectory();
        }
    }

    // The creator's removal of its lock file (RemovedByCreator), not by a
    // forked child of the creator.
    void RemoveCreatedFile() noexcept
    {
        if (lifetime == LockFileLifetime::RemovedByCreator && file.origin == Made::kCreated &&
            fileGeneration == ForkGeneration()) {
            RemoveLockFileIfFree(directory.Get(), fileName, file);
        }
    }
};

Mutex::Mutex(const WideString& name, LockFileLifetime lifetime) : state(new State(name, lifetime))
{
    state->statics = CountedRef<MutexGlobalStatics>(Registry());
    state->directoryPath = GetSharedUnixDirectoryPath(WideString(L"mutex"));
    state->fileName = NarrowString(name);
    state->shownPath = JoinPath(NarrowString(state->directoryPath), state->fileName);
    state->directory = CreateSharedUnixDir(state->directoryPath);
    LockFileHandle lockFile = CreateSharedUnixFile(state->directory.Get(), state->fileName, state->shownPath);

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
    state->UseFile(std::move(lockFile));
}

Mutex::~Mutex() noexcept
{
    // A holder that drops its object gives its holds back first, so that the
    // thread lock is not destroyed while held and the file lock is released
    // even while a forked child still shares the descriptor.
    while (state->HeldByCaller()) {
        Unlock();
    }
    if (state->file.descriptor.IsValid()) {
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
    state->file.descriptor.Close();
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
            if (state->fileGeneration != generation || !state->file.descriptor.IsValid()) {
                // Inherited across fork: the descriptor's open file
                // description is also the parent's, and a flock on it would
                // "succeed" while the parent holds it. Lock a description of
                // this process's own. (The parent keeps its own descriptor,
                // so closing this copy releases nothing of the parent's.)
                // Or closed by a failed unlock.
                state->OpenInWalkedDirectory();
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
        ReleaseFileLock(state->file.descriptor);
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
