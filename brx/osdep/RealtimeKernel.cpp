// The once-per-process real-time kernel test and SleepMilliseconds.
#include "brx/osdep/RealtimeKernel.h"

#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

bool ReadRealtimeMarker() noexcept
{
    Resolved marker;
    try {
        if (ResolvePath(NarrowString("/sys/kernel/realtime"), ResolveRequest::Open(FileAccess::kRead), CreationModes(),
                        marker) != 0) {
            return false;
        }
    } catch (...) {
        return false; // no memory for the path: read as an ordinary kernel
    }
    char first = 0;
    const ssize_t count = RetryOnEintr([&] { return ::read(marker.fd.Get(), &first, 1); });
    return count == 1 && first == '1';
}

// The cached answer. All fields are constant-initialised, so the cache is
// usable from static constructors of other files, whatever their order.
struct OnceAnswer {
    std::atomic<bool> spinFlag;
    std::atomic<bool> done;
    bool answer;
    bool (*compute)() noexcept;
};

OnceAnswer realtimeAnswer = {{false}, {false}, false, &ReadRealtimeMarker};

} // namespace

bool IsRealtimeKernel() noexcept
{
    OnceAnswer& cache = realtimeAnswer;
    if (cache.done.load(std::memory_order_acquire)) {
        return cache.answer;
    }
    uint32_t backOff = 0;
    while (cache.spinFlag.exchange(true, std::memory_order_acquire)) {
        SleepMilliseconds(backOff);
        if (backOff < 100) {
            ++backOff;
        }
    }
    // Another thread may have finished while this one waited for the flag.
    if (!cache.done.load(std::memory_order_relaxed)) {
        cache.answer = cache.compute();
        cache.done.store(true, std::memory_order_release);
    }
    cache.spinFlag.store(false, std::memory_order_release);
    return cache.answer;
}

void SleepMilliseconds(uint32_t milliseconds) noexcept
{
    if (milliseconds == 0) {
        return;
    }
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // nanosleep writes what is left into its second argument when a signal
    // interrupts it, so passing the same object resumes with the remainder.
    RetryOnEintr([&] { return ::nanosleep(&remaining, &remaining); });
}

namespace detail {
void ForgetRealtimeKernelAnswer() noexcept { realtimeAnswer.done.store(false, std::memory_order_release); }
} // namespace detail

} // namespace osdep
} // namespace brx
} // namespace qo
