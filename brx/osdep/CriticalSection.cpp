// The recursive in-process lock with owner and depth.
#include "brx/osdep/CriticalSection.h"

#include "brx/osdep/RealtimeKernel.h"

#include <atomic>
#include <pthread.h>

namespace qo {
namespace brx {
namespace osdep {

struct CriticalSection::State {
    // Written only by the holding thread, read by any thread to learn whether
    // it is the holder: atomic, so that the read is no data race.
    std::atomic<pthread_t> owner{0};
    pthread_mutex_t mutex;
    int32_t count = 0;
};

CriticalSection::CriticalSection() : state(new State)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (IsRealtimeKernel()) {
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    }
    pthread_mutex_init(&state->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&state->mutex); }

void CriticalSection::Lock() noexcept
{
    pthread_mutex_lock(&state->mutex);
    state->owner.store(pthread_self(), std::memory_order_relaxed);
    ++state->count;
}

int32_t CriticalSection::Unlock() noexcept
{
    if (!IsOwnedByCurrentThread()) {
        return 0;
    }
    if (state->count > 0) {
        --state->count;
    }
    if (state->count == 0) {
        state->owner.store(0, std::memory_order_relaxed);
    }
    return pthread_mutex_unlock(&state->mutex);
}

bool CriticalSection::IsOwnedByCurrentThread() const noexcept
{
    // Only the calling thread itself can have stored its own id here.
    return pthread_equal(state->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

} // namespace osdep
} // namespace brx
} // namespace qo
