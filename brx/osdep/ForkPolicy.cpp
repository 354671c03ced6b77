// The fork policy: the fork handlers of the ForkRenewedSections and the list
// of sections that the child handler renews.
#include "brx/osdep/ForkPolicy.h"

#include "brx/osdep/CriticalSection.h"

#include <atomic>
#include <new>
#include <pthread.h>

namespace qo {
namespace brx {
namespace osdep {

struct ForkRenewedSection::State {
    explicit State(ForkCopy forkCopy) : copy(forkCopy) {}

    ForkCopy copy;
    // Replaced only by the child handler, while the child has one thread.
    std::atomic<CriticalSection*> current{nullptr};
    // The copy that the last fork left held in this process (see Renew).
    CriticalSection* abandoned = nullptr;
    // The list of live sections, in the order they were built.
    State* previous = nullptr;
    State* next = nullptr;
};

namespace {

using SectionState = ForkRenewedSection::State;

// Guards the list. A plain (not recursive) mutex: the forking thread takes
// it in the prepare handler and gives it back in both processes, which a
// plain mutex allows whatever the thread id.
pthread_mutex_t sectionsLock = PTHREAD_MUTEX_INITIALIZER;
SectionState* firstSection = nullptr;
SectionState* lastSection = nullptr;

pthread_once_t registerOnce = PTHREAD_ONCE_INIT;

// The list stays unchanged from here to the end of fork, and each Whole
// section is held by the forking thread, so the child's copy of what it
// guards is whole. Whole sections are held only for bookkeeping that waits
// for no other lock, so taking them here cannot deadlock.
void BeforeFork() noexcept
{
    pthread_mutex_lock(&sectionsLock);
    for (SectionState* section = firstSection; section != nullptr; section = section->next) {
        if (section->copy == ForkCopy::Whole) {
            section->current.load(std::memory_order_relaxed)->Lock();
        }
    }
}

void AfterForkInParent() noexcept
{
    for (SectionState* section = lastSection; section != nullptr; section = section->previous) {
        if (section->copy == ForkCopy::Whole) {
            section->current.load(std::memory_order_relaxed)->Unlock();
        }
    }
    pthread_mutex_unlock(&sectionsLock);
}

// Without memory for a fresh lock the section keeps its copy, and a child
// whose copy was held waits for it, as it would without this handler.
void Renew(SectionState& section) noexcept
{
    CriticalSection* fresh = nullptr;
    try {
        fresh = new CriticalSection;
    } catch (...) {
        return;
    }
    CriticalSection* copy = section.current.load(std::memory_order_relaxed);
    if (section.copy == ForkCopy::Whole) {
        // Refused (EPERM: the child's thread id is another), but it tells
        // tools that track held locks that this thread holds it no more.
        copy->Unlock();
    }
    section.abandoned = copy;
    section.current.store(fresh, std::memory_order_relaxed);
}

// The child has one thread: nothing else reads the sections meanwhile.
void AfterForkInChild() noexcept
{
    for (SectionState* section = firstSection; section != nullptr; section = section->next) {
        Renew(*section);
    }
    pthread_mutex_unlock(&sectionsLock);
}

void RegisterForkHandlers() noexcept { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }

void EnsureRegistered() noexcept { pthread_once(&registerOnce, RegisterForkHandlers); }

} // namespace

ForkRenewedSection::ForkRenewedSection(ForkCopy copy) : state(new State(copy))
{
    EnsureRegistered();
    state->current.store(new CriticalSection, std::memory_order_relaxed);
    pthread_mutex_lock(&sectionsLock);
    state->previous = lastSection;
    (lastSection != nullptr ? lastSection->next : firstSection) = state.get();
    lastSection = state.get();
    pthread_mutex_unlock(&sectionsLock);
}

ForkRenewedSection::~ForkRenewedSection()
{
    pthread_mutex_lock(&sectionsLock);
    (state->previous != nullptr ? state->previous->next : firstSection) = state->next;
    (state->next != nullptr ? state->next->previous : lastSection) = state->previous;
    pthread_mutex_unlock(&sectionsLock);
    delete state->current.load(std::memory_order_relaxed);
}

void ForkRenewedSection::Lock() noexcept { state->current.load(std::memory_order_relaxed)->Lock(); }

int32_t ForkRenewedSection::Unlock() noexcept { return state->current.load(std::memory_order_relaxed)->Unlock(); }

bool ForkRenewedSection::IsOwnedByCurrentThread() const noexcept
{
    return state->current.load(std::memory_order_relaxed)->IsOwnedByCurrentThread();
}

} // namespace osdep
} // namespace brx
} // namespace qo
