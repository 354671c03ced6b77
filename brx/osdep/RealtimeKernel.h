// Whether the controller runs a real-time kernel, and a plain millisecond sleep.
#pragma once

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

// True when "/sys/kernel/realtime" exists and its first byte is '1'. The
// marker is read by the first call of the process and never again: later
// changes of the file do not change the answer. Safe from any thread; a
// thread that arrives while another computes the answer sleeps between tries
// (0, 1, 2, ... up to 100 ms) instead of spinning. Never raises.
bool IsRealtimeKernel() noexcept;

// Sleeps `milliseconds` with nanosleep; an interrupting signal does not cut the
// sleep short, the remaining time is slept after the handler has run. 0
// returns at once. Holds no lock, never raises.
void SleepMilliseconds(uint32_t milliseconds) noexcept;

namespace detail {
// For tests only, in a freshly forked single-threaded child: forgets the
// cached answer so that the next IsRealtimeKernel reads the marker again. A
// forked child inherits its parent's answer, and the tests of the closing rule
// need children that see a marker of their own.
void ForgetRealtimeKernelAnswer() noexcept;
} // namespace detail

} // namespace osdep
} // namespace brx
} // namespace qo
