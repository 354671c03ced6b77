// Helpers for tests of locks, signals and child processes: bounded waits, a
// probe of a file lock from another process, a private real-time kernel
// marker in a forked child, signals that really interrupt, and the tracer of a
// forked child.
#pragma once

#include "support/IsolatedView.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvane {
namespace test {

// --- Waiting and probing -----------------------------------------------------

// An IsolatedTest for cases that lock: the default shared directory
// (QOBRXTMPSHAREDFILEDIR unset), and an alarm that ends the whole program
// when a case hangs instead of letting the test run wait forever.
class BoundedIsolatedTest : public IsolatedTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs a program with these arguments (found by PATH), without a shell, so
// that a path with blanks passes as one argument: its exit status, 127 when
// it could not be started, -1 when no child could be made or it was killed.
int RunProgram(const std::vector<std::string>& arguments);

// Waits up to `milliseconds` for the flag, looking every 2 ms.
bool BecomesTrue(const std::atomic<bool>& flag, int milliseconds);

// Waits up to `milliseconds` until a tracer (strace -p) has attached to
// `pid`, as its /proc status shows, then sends the child SIGCONT: true once
// both happened. A tracer is shown as attached before it traces system calls;
// the signal's delivery stops the child for the tracer, which resumes it
// tracing them, so from the child's next instruction on every call passes
// the tracer. A third process gets no event for an attach, so this looks
// every 10 ms.
bool WaitUntilTraced(pid_t pid, int milliseconds = 10000);

// Replaces the calling process with strace -qq -o `log`, then `options` (as
// {"-e", "trace=write"}), attached to `target` with -p; returns only when
// strace could not be started.
void ExecStrace(pid_t target, const std::vector<std::string>& options, const std::string& log = "/dev/null");

// ExecStrace in a forked child: the tracer's process id, -1 (with a failure
// of the running case) when none could be made. WaitUntilTraced tells when it
// has attached.
pid_t StartStrace(pid_t target, const std::vector<std::string>& options, const std::string& log = "/dev/null");

// What RunTraced saw: whether the tracer attached before the child began,
// and the exit statuses of the child and of the tracer (as WaitFor gives
// them; -1 when there was none).
struct TracedRun {
    bool traced = false;
    int status = -1;
    int tracerStatus = -1;
};

// Runs `body` in a forked child under strace with `options` (the words after
// strace's own -qq -o `log`, such as {"-e", "trace=write", "-e",
// "inject=write:error=EINTR:when=1"}), traced from the child's first
// instruction on, and waits for both. A tracer that could not attach fails
// the running case; the child then runs untraced.
TracedRun RunTraced(const std::function<int()>& body, const std::vector<std::string>& options,
                    const std::string& log = "/dev/null");

// The system calls of the strace list `calls` (as for -e trace=) that `body`
// makes in a forked child, traced from its first instruction on: one line
// each, as strace -y writes it (every descriptor followed by its path in
// <>), in order. `status` gets the child's exit status;
// a tracer that could not attach fails the running case and gives no lines.
std::vector<std::string> SystemCallsOf(const std::function<int()>& body, const std::string& calls, int& status);

// Asks, from a forked child with an open file description of its own, whether
// an exclusive flock on `path` could be taken right now.
bool FileLockIsFree(const std::string& path);

// waitpid, repeated on EINTR: the exit status, or 128 + the ending signal.
int WaitFor(pid_t child);

// --- The real-time kernel marker of a forked child -------------------------

constexpr char kRealtimeMarker[] = "/sys/kernel/realtime";

// In a forked child only: a private mount table and an empty tmpfs over
// /sys/kernel. False when the system refuses.
bool PrivateSysKernel();

// Writes the marker (after PrivateSysKernel) with exactly `content`.
bool WriteRealtimeMarker(const std::string& content);

// In a forked child only: PrivateSysKernel, the marker "1\n" for a real-time
// kernel and none otherwise, and the answer cached by the parent forgotten.
// True when IsRealtimeKernel then answers `realtime`.
bool UseKernel(bool realtime);

// --- Signals -----------------------------------------------------------------

// Counts the deliveries of `signal` while it lives, through a handler
// installed without SA_RESTART, so that a blocking call the signal lands in
// fails with EINTR. The previous action is restored at the end. One counter
// per signal number at a time.
class SignalCounter {
public:
    explicit SignalCounter(int signal);
    ~SignalCounter();
    SignalCounter(const SignalCounter&) = delete;
    SignalCounter& operator=(const SignalCounter&) = delete;

    int Count() const;
    void Reset();

private:
    int signal;
    bool installed = false;
    struct sigaction previous;
};

// --- Tracing of forked children ------------------------------------------

// Every trace statement on for a scope, so that each line is also built on
// the paths a case takes (the texts themselves are checked by cases that read
// the log).
class AllTraceBits {
public:
    AllTraceBits();
    ~AllTraceBits();
    AllTraceBits(const AllTraceBits&) = delete;
    AllTraceBits& operator=(const AllTraceBits&) = delete;

private:
    uint32_t saved;
};

// The tracer starts once per process and keeps its first log path; a child
// forked from a test process that has started it already calls this first,
// so that its first export starts the tracer afresh from the configuration
// the case wrote.
void RestartTracer();

// The messages that one child process traced (the single log in the shared
// log directory, read with SplitTraceMessages, which also checks each
// thread-and-time line), without the tracer's own first line.
std::vector<std::string> TracedMessages();

} // namespace test
} // namespace halvane
