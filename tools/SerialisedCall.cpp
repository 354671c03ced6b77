// A serialised export in a child process that the tool can abandon while it
// provably waits for the request mutex (see SerialisedCall.h for why that
// changes nothing).
#include "SerialisedCall.h"

#include "RequestMutex.h"
#include "SystemCall.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace halvane_tool {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How often a child that is still at work is looked at again once the tool
// wants to give up: its work under the mutex takes milliseconds.
constexpr int kRecheckMilliseconds = 10;
// How long a child is given to stop once sent SIGSTOP before it is let go
// on and looked at again in the next round: 100 looks 1 ms apart.
constexpr int kStopRounds = 100;
constexpr long kStopPauseNanoseconds = 1000000;

// The three signals blocked for the lifetime of the object, readable through
// a signalfd; the mask the caller had is restored at the end.
class EndingSignals {
public:
    EndingSignals()
    {
        sigemptyset(&set);
        for (const int signal : kEndingSignals) {
            sigaddset(&set, signal);
        }
        ::sigprocmask(SIG_BLOCK, &set, &original);
        fd.Reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    }
    ~EndingSignals() { ::sigprocmask(SIG_SETMASK, &original, nullptr); }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    int Descriptor() const { return fd.Get(); }

    // The signal that came, or 0.
    int Take()
    {
        struct signalfd_siginfo info;
        if (RetryOnEintr([&] { return ::read(fd.Get(), &info, sizeof info); }) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        return 0;
    }

private:
    sigset_t set;
    sigset_t original;
    UniqueFd fd;
};

void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t wrote = RetryOnEintr([&] { return ::write(fd, data, size); });
        if (wrote <= 0) {
            return;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
}

[[noreturn]] void RunChild(const SerialisedWork& work, UniqueFd& writer, pid_t parent)
{
    // Dies with the tool, as a call in the tool's own process would.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(1);
    }
    std::string text;
    const uint32_t result = work(text);
    // One write: the tool reads the answer whole in one round of its loop.
    std::string answer(reinterpret_cast<const char*>(&result), sizeof result);
    answer += text;
    WriteAll(writer.Get(), answer.data(), answer.size());
    // No exit handlers: the tool's buffered output is the parent's to write.
    ::_exit(0);
}

// The child made by one call, reaped exactly once.
class Child {
public:
    explicit Child(pid_t pid) : pid(pid) {}
    ~Child()
    {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            Reap(0);
        }
        // A caller that blocks SIGCHLD (run, until its command ends) would
        // otherwise find this child's signal pending and take it for its own.
        sigset_t blocked;
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        const struct timespec now = {0, 0};
        if (::sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGCHLD) == 1) {
            RetryOnEintr([&] { return ::sigtimedwait(&child, nullptr, &now); });
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // waitpid with `flags` (WUNTRACED to see a stop); true when it ended.
    // `stopped` says whether this call saw a stop.
    bool Reap(int flags)
    {
        int got = 0;
        stopped = false;
        const pid_t done = RetryOnEintr([&] { return ::waitpid(pid, &got, flags); });
        if (done != pid) {
            return false;
        }
        if (WIFSTOPPED(got)) {
            stopped = true;
            return false;
        }
        reaped = true;
        status = got;
        return true;
    }

    // Stops the child and abandons it when it provably waits for a flock
    // that it does not hold; else lets it go on. True when abandoned; `mutex`
    // then holds the request mutex as it was while the child was stopped.
    bool AbandonIfWaiting(MutexFacts& mutex)
    {
        // Cheap first look, without stopping a child that is at work.
        if (reaped || !IsInFlockCall(pid)) {
            return false;
        }
        ::kill(pid, SIGSTOP);
        const Change change = AwaitStop();
        if (change == Change::kEnded) {
            return false; // it ended meanwhile: its answer is in the pipe
        }
        if (change == Change::kStopped && IsInFlockCall(pid) && !HoldsFlockOf(pid, RequestLockFile())) {
            mutex = ReadMutexFacts(pid);
            ::kill(pid, SIGKILL);
            Reap(0);
            return true;
        }
        ::kill(pid, SIGCONT);
        return false;
    }

    bool Reaped() const { return reaped; }
    int Status() const { return status; }
    pid_t Pid() const { return pid; }

private:
    enum class Change { kStopped, kEnded, kNone };

    // The child's answer to SIGSTOP, looked at without blocking for a
    // bounded time: anybody may send it SIGCONT meanwhile (the kernel does,
    // to a process group that it finds orphaned with a stopped member),
    // which discards a stop not yet taken, and then no stop would ever be
    // reported to a blocking wait.
    Change AwaitStop()
    {
        const struct timespec pause = {0, kStopPauseNanoseconds};
        for (int round = 0; round < kStopRounds; ++round) {
            if (Reap(WUNTRACED | WNOHANG)) {
                return Change::kEnded;
            }
            if (stopped) {
                return Change::kStopped;
            }
            ::nanosleep(&pause, nullptr);
        }
        return Change::kNone;
    }

    pid_t pid;
    bool reaped = false;
    bool stopped = false;
    int status = 0;
};

} // namespace

int64_t MonotonicNanoseconds()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

SerialisedOutcome CallSerialised(const SerialisedWork& work, int64_t deadline)
{
    SerialisedOutcome outcome;
    EndingSignals signals;
    const pid_t parent = ::getpid();
    ForkedWithPipe forked = ForkWithPipe();
    if (forked.pid < 0) {
        outcome.error = forked.error;
        return outcome;
    }
    if (forked.pid == 0) {
        RunChild(work, forked.writer, parent);
    }
    const UniqueFd reader = std::move(forked.reader);
    Child child(forked.pid);
    std::string answer;
    int pendingSignal = 0;
    for (;;) {
        const bool givingUp = pendingSignal != 0 || MonotonicNanoseconds() >= deadline;
        if (givingUp && child.AbandonIfWaiting(outcome.mutex)) {
            outcome.end = pendingSignal != 0 ? SerialisedOutcome::End::Signalled : SerialisedOutcome::End::TimedOut;
            outcome.signal = pendingSignal;
            return outcome;
        }
        int timeout = -1;
        if (givingUp) {
            timeout = kRecheckMilliseconds;
        } else if (deadline != kNoDeadline) {
            timeout = static_cast<int>((deadline - MonotonicNanoseconds() + 999999) / 1000000);
            timeout = timeout < 0 ? 0 : timeout;
        }
        struct pollfd watched[2] = {{reader.Get(), POLLIN, 0}, {signals.Descriptor(), POLLIN, 0}};
        if (::poll(watched, 2, timeout) < 0 && errno != EINTR) {
            outcome.error = errno;
            return outcome;
        }
        if (watched[1].revents & POLLIN) {
            const int signal = signals.Take();
            pendingSignal = pendingSignal != 0 ? pendingSignal : signal;
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t got = RetryOnEintr([&] { return ::read(reader.Get(), buffer, sizeof buffer); });
            if (got > 0) {
                answer.append(buffer, static_cast<size_t>(got));
                continue;
            }
            break; // end of file: the child has answered, or died
        }
    }
    if (!child.Reaped()) {
        child.Reap(0);
    }
    const int status = child.Status();
    if (answer.size() < sizeof outcome.result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return outcome;
    }
    std::memcpy(&outcome.result, answer.data(), sizeof outcome.result);
    outcome.text = answer.substr(sizeof outcome.result);
    outcome.end = SerialisedOutcome::End::Done;
    outcome.signal = pendingSignal;
    return outcome;
}

} // namespace halvane_tool
