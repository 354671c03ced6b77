// The named mutex: the process-wide registry of names (created once), and
// Lock/Unlock combining the name's thread lock with flock on its lock file.
// Lock order: the name's thread lock, then the file lock, then the registry
// lock; the registry lock is never held while waiting for either of the others.
#include "brx/osdep/Mutex.h"

#include "brx/osdep/CriticalSection.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RefCounted.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/SharedFiles.h"
#include "brx/osdep/TextFile.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/path.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/Mutex";

struct MutexEntry {
    uint32_t openCount = 0;
    uint32_t holdCount = 0;
    std::unique_ptr<CriticalSection> threadLock;
    // The process that made holdCount positive. A forked child inherits the
    // counts and a thread lock held by a thread it does not have; this tells
    // it that the hold is its parent's.
    pid_t holderProcess = 0;
};

class HeldSection {
public:
    explicit HeldSection(CriticalSection& section) noexcept : held(section) { held.Lock(); }
    ~HeldSection() { held.Unlock(); }
    HeldSection(const HeldSection&) = delete;
    HeldSection& operator=(const HeldSection&) = delete;

private:
    CriticalSection& held;
};

} // namespace

class MutexGlobalStatics : public RefCountedThreadSafePolicy {
public:
    MutexGlobalStatics() : registryLock(new CriticalSection) {}
    ~MutexGlobalStatics() override;

    std::unique_ptr<CriticalSection> registryLock;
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

// fork copies the registry as it is at that moment. A child forked while
// another thread of the parent was in the middle of its bookkeeping would
// find the registry lock held by a thread it does not have, and its first
// Lock, Unlock, construction or destruction of any Mutex (the request mutex
// and the tracer's lock included) would wait forever. So the forking thread
// takes the registry lock around fork: the copy is consistent; the parent
// gives it back and the child starts with a free one. The registry lock is held only for bookkeeping,
// never while waiting for another lock, so taking it here cannot deadlock.
void LockRegistryForFork() noexcept
{
    if (MutexGlobalStatics* statics = registry.load(std::memory_order_acquire)) {
        statics->registryLock->Lock();
    }
}

void UnlockRegistryInParent() noexcept
{
    if (MutexGlobalStatics* statics = registry.load(std::memory_order_acquire)) {
        statics->registryLock->Unlock();
    }
}

CriticalSection* abandonedRegistryLock = nullptr;

// A recursive POSIX mutex records its owner's kernel thread id, which the
// child's only thread does not have: the child cannot unlock the copy, so it
// gets a fresh registry lock (the copy is left allocated, as destroying a
// locked mutex is undefined). Without memory for one, it keeps the copy and
// its Mutex calls wait, as they would have without this handler.
void RenewRegistryLockInChild() noexcept
{
    MutexGlobalStatics* statics = registry.load(std::memory_order_acquire);
    if (statics == nullptr) {
        return;
    }
    try {
        std::unique_ptr<CriticalSection> fresh(new CriticalSection);
        // The unlock is refused (EPERM: another thread id), but it tells
        // tools that track held locks that this thread holds it no more.
        statics->registryLock->Unlock();
        abandonedRegistryLock = statics->registryLock.release();
        statics->registryLock = std::move(fresh);
    } catch (...) {
    }
}

void CreateRegistry() noexcept
{
    // pthread_once runs this exactly once; an exception must not cross it. A
    // failed allocation leaves no registry, and every construction then
    // reports std::bad_alloc.
    try {
        MutexGlobalStatics* created = new MutexGlobalStatics;
        processReference = CountedRef<MutexGlobalStatics>(created);
        registry.store(created, std::memory_order_release);
        pthread_atfork(LockRegistryForFork, UnlockRegistryInParent, RenewRegistryLockInChild);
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
    // The fork handlers find no registry from now on (at exit, after the
    // last reference is gone).
    MutexGlobalStatics* self = this;
    registry.compare_exchange_strong(self, nullptr);
}

struct Mutex::State {
    explicit State(const WideString& mutexName) : name(mutexName) {}

    int32_t descriptor = -1;
    // The process that opened the descriptor. A forked child shares it (the
    // same open file description, and so the same flock) with its parent.
    pid_t descriptorProcess = 0;
    WideString name;
    // The lock file, worked out once: a child that opens it anew after fork
    // must open this very file, whatever the environment says by then.
    WideString lockFilePath;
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
    // The owner test comes first: depth and holderProcess are written by the
    // thread that holds the thread lock, so only that thread may read them
    // unsynchronised; any other caller stops at the (atomic) owner test.
    bool HeldByCaller() const noexcept
    {
        return threadLock->IsOwnedByCurrentThread() && depth > 0 && entry->holderProcess == ::getpid();
    }
};

Mutex::Mutex(const WideString& name) : state(new State(name))
{
    state->statics = CountedRef<MutexGlobalStatics>(Registry());
    state->lockFilePath = GetSharedUnixFilePath(WideString(L"mutex"), name);
    UniqueFd lockFile(CreateSharedUnixFile(state->lockFilePath));

    MutexGlobalStatics& statics = *state->statics.Get();
    {
        HeldSection registryHeld(*statics.registryLock);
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
    state->descriptor = lockFile.Release();
    state->descriptorProcess = ::getpid();
}

Mutex::~Mutex() noexcept
{
    // A holder that drops its object gives its holds back first, so that the
    // thread lock is not destroyed while held and the file lock is released
    // even while a forked child still shares the descriptor.
    while (state->HeldByCaller()) {
        Unlock();
    }
    MutexGlobalStatics& statics = *state->statics.Get();
    {
        HeldSection registryHeld(*statics.registryLock);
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
    if (state->descriptor != -1) {
        DiscardDescriptor(state->descriptor);
    }
    state->statics.Reset();
}

void Mutex::Lock()
{
    MutexGlobalStatics& statics = *state->statics.Get();
    bool heldByParent;
    {
        HeldSection registryHeld(*statics.registryLock);
        heldByParent = state->entry->holdCount > 0 && state->entry->holderProcess != ::getpid();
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
        HeldSection registryHeld(*statics.registryLock);
        // Holding the thread lock, this thread is the only one that can have
        // made holdCount positive; if this object did not, another one did.
        heldThroughAnotherObject = state->entry->holdCount > 0 && state->depth == 0;
    }
    if (heldThroughAnotherObject) {
        threadLock.Unlock();
        QO_THROW(kSource, PosixError(EDEADLK, NarrowString(state->name)));
    }

    if (state->descriptorProcess != ::getpid()) {
        // Inherited across fork: the descriptor's open file description is
        // also the parent's, and a flock on it would "succeed" while the
        // parent holds it. Lock a description of this process's own. (The
        // parent keeps its own descriptor, so closing this copy releases
        // nothing of the parent's.)
        int32_t own;
        try {
            // The directory is made again if it has gone meanwhile, as a
            // construction would make it.
            const WideString& path = state->lockFilePath;
            CreateSharedUnixDir(path.SubString(0, path.Length() - GetLastPathComponent(path).Length()));
            own = CreateSharedUnixFile(path);
        } catch (...) {
            threadLock.Unlock();
            throw;
        }
        DiscardDescriptor(state->descriptor);
        state->descriptor = own;
        state->descriptorProcess = ::getpid();
    }

    // Already held through this descriptor, flock returns at once.
    const int locked = RetryOnEintr([&] { return ::flock(state->descriptor, LOCK_EX); });
    const int error = errno;
    if (locked != 0) {
        threadLock.Unlock();
        QO_THROW(kSource, PosixError(error, NarrowString(state->name)));
    }
    {
        HeldSection registryHeld(*statics.registryLock);
        if (state->entry->holdCount++ == 0) {
            state->entry->holderProcess = ::getpid();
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
        HeldSection registryHeld(*statics.registryLock);
        remaining = --state->entry->holdCount;
    }
    --state->depth;
    if (remaining == 0) {
        RetryOnEintr([&] { return ::flock(state->descriptor, LOCK_UN); });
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
    HeldSection registryHeld(*statics->registryLock);
    const auto found = statics->entries.find(name);
    if (found != statics->entries.end()) {
        counts = {true, found->second.openCount, found->second.holdCount};
    }
    return counts;
}

} // namespace osdep
} // namespace brx
} // namespace qo
