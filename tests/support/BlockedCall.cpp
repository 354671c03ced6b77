#include "support/BlockedCall.h"

#include "brx/osdep/RetryOnEintr.h"
#include "support/ChildCheck.h"
#include "support/Emulation.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvane {
namespace test {

namespace {

struct CallSigns {
    const char* name;
    std::vector<long> numbers;      // this build's system call numbers
    std::vector<const char*> wchan; // parts of the kernel functions it sleeps in
};

CallSigns SignsOf(BlockingCall call)
{
    switch (call) {
    case BlockingCall::kFutex:
        return {"futex",
                {SYS_futex,
#ifdef SYS_futex_time64
                 SYS_futex_time64
#endif
                },
                // a priority-inheriting mutex sleeps in the kernel's rt_mutex
                {"futex", "rt_mutex"}};
    case BlockingCall::kFlock:
        return {"flock", {SYS_flock}, {"flock", "locks_lock"}};
    case BlockingCall::kRead:
        return {"read", {SYS_read}, {"pipe_read"}};
    case BlockingCall::kSleep:
        return {"nanosleep",
                {
#ifdef SYS_nanosleep
                    SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
                    SYS_clock_nanosleep_time64,
#endif
                    SYS_clock_nanosleep},
                {"nanosleep"}};
    case BlockingCall::kWait:
        return {"wait",
                {
#ifdef SYS_wait4
                    SYS_wait4,
#endif
                    SYS_waitid},
                {"do_wait"}};
    case BlockingCall::kGetrandom:
        // Held by a tracer, which only a kernel of the build's own
        // architecture lets a test program see: no kernel function to name.
        return {"getrandom", {SYS_getrandom}, {}};
    }
    return {"?", {}, {}};
}

// Read with plain calls, not a stream: a stream's open and close take the C
// library's lock of its list of streams, which fork takes too, and a case may
// wait in another thread for a fork (under qemu-user such a fork beside a
// thread that opened streams in a loop was seen to hang).
std::string FirstLine(const std::string& path, bool& readable)
{
    char buffer[512];
    const int fd = qo::brx::osdep::RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    const ssize_t got = fd < 0 ? -1 : qo::brx::osdep::RetryOnEintr([&] { return read(fd, buffer, sizeof buffer); });
    if (fd >= 0) {
        close(fd);
    }
    readable = got >= 0;
    const std::string text(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    return text.substr(0, text.find('\n'));
}

// The state letter of /proc/.../stat, after the name in parentheses (which
// may hold blanks and parentheses itself).
char StateOf(const std::string& stat)
{
    const std::string::size_type close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Whether the task is asleep inside the call; `seen` says what was read,
// `gone` whether the task has ended.
bool BlockedNow(const std::string& task, const CallSigns& signs, bool emulated, std::string& seen, bool& gone)
{
    bool readable = false;
    const char state = StateOf(FirstLine(task + "/stat", readable));
    gone = !readable || state == 'Z' || state == 'X';
    if (emulated) {
        const std::string wchan = FirstLine(task + "/wchan", readable);
        seen = "wchan \"" + wchan + "\", state " + state;
        for (const char* part : signs.wchan) {
            if (wchan.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    const std::string syscall = FirstLine(task + "/syscall", readable);
    seen = "syscall \"" + syscall.substr(0, syscall.find(' ')) + "\", state " + state;
    // A task still on its way into the call is runnable (R), not asleep.
    if (state != 'S' && state != 'D' && state != 't') {
        return false;
    }
    // "running", or -1 for a task asleep outside any call, name none.
    char* end = nullptr;
    const long number = std::strtol(syscall.c_str(), &end, 10);
    return end != syscall.c_str() &&
           std::find(signs.numbers.begin(), signs.numbers.end(), number) != signs.numbers.end();
}

} // namespace

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool WaitUntilBlockedIn(pid_t pid, pid_t tid, BlockingCall call, int milliseconds)
{
    const CallSigns signs = SignsOf(call);
    bool readable = false;
    const std::string machine = FirstLine("/proc/sys/kernel/arch", readable);
    const bool emulated = machine.empty() ? RunsUnderEmulator() : !RunsNatively(machine);
    const std::string what =
        "thread " + std::to_string(tid) + " of process " + std::to_string(pid) + " blocked in " + signs.name;
    if (emulated && signs.wchan.empty()) {
        ChildFailure("cannot see under an emulator whether " + what);
        return false;
    }
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::string seen;
    bool gone = false;
    while (!BlockedNow(task, signs, emulated, seen, gone)) {
        if (gone) {
            ChildFailure("waited for " + what + ", but the thread has ended");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ChildFailure("waited " + std::to_string(milliseconds) + " ms for " + what + "; last seen: " + seen);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool WaitUntilBlockedIn(pid_t pid, BlockingCall call, int milliseconds)
{
    return WaitUntilBlockedIn(pid, pid, call, milliseconds);
}

bool WaitUntilBlockedIn(const std::atomic<pid_t>& tid, BlockingCall call, int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (tid.load() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ChildFailure("waited " + std::to_string(milliseconds) + " ms for a thread to start");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return WaitUntilBlockedIn(getpid(), tid.load(), call, static_cast<int>(std::max<long long>(left.count(), 1)));
}

} // namespace test
} // namespace halvane
