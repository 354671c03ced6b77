// Waits that observe the state they wait for: until a thread of this or
// another process is asleep inside a given blocking system call, as the
// kernel shows it in /proc, instead of a fixed time after which the thread
// is probably there (on a slow machine it may not be, and the case then
// passes without the race it checks ever happening).
#pragma once

#include <atomic>
#include <sys/types.h>

namespace halvane {
namespace test {

// The blocking calls a case waits for another thread to be inside.
enum class BlockingCall {
    kFutex,     // a pthread mutex or condition wait (futex)
    kFlock,     // a file lock wait
    kRead,      // a read from a pipe
    kSleep,     // nanosleep or clock_nanosleep
    kWait,      // waitpid or waitid for a child
    kGetrandom, // getrandom, as a tracer holds it at its entry
};

// How long the waits below look by default: far more than any machine needs
// to reach a blocking call, and less than the cases' own alarms.
constexpr int kBlockedWaitMilliseconds = 10000;

// The kernel's id of the calling thread.
pid_t ThreadId();

// Waits until thread `tid` of process `pid` sleeps inside `call`, looking
// every 2 ms. On a kernel of the build's own architecture the first field of
// /proc/<pid>/task/<tid>/syscall names the call, by this build's numbers, and
// the task's state is a sleep or a tracing stop. Under an emulator of user
// programs that file shows the emulator's own call on the host, by the host's
// numbers, so there the kernel function the task sleeps in (wchan) names it.
// False, with a failure of the running case (or of the child, in a child of
// RunInChild) that says what was awaited and what was seen last, when the
// time runs out or the thread has ended.
bool WaitUntilBlockedIn(pid_t pid, pid_t tid, BlockingCall call, int milliseconds = kBlockedWaitMilliseconds);

// The same for a process of one thread (or its first thread).
bool WaitUntilBlockedIn(pid_t pid, BlockingCall call, int milliseconds = kBlockedWaitMilliseconds);

// The same for a thread of this process that stores its ThreadId() in `tid`
// once it runs: waits for the id first (0 until then).
bool WaitUntilBlockedIn(const std::atomic<pid_t>& tid, BlockingCall call, int milliseconds = kBlockedWaitMilliseconds);

} // namespace test
} // namespace halvane
