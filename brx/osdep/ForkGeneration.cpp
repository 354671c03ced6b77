#include "brx/osdep/ForkGeneration.h"

#include <atomic>
#include <pthread.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

std::atomic<uint32_t> forkGeneration{0};

pthread_once_t registerOnce = PTHREAD_ONCE_INIT;

// The child has one thread: nothing else reads the count meanwhile.
void AfterForkInChild() noexcept { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void RegisterForkHandler() noexcept { pthread_atfork(nullptr, nullptr, AfterForkInChild); }

} // namespace

uint32_t ForkGeneration() noexcept
{
    pthread_once(&registerOnce, RegisterForkHandler);
    return forkGeneration.load(std::memory_order_relaxed);
}

} // namespace osdep
} // namespace brx
} // namespace qo
