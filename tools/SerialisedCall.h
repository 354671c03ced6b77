// SerialisedCall: one of the library's five serialised exports, made so that
// the tool can give up while the export waits for the request mutex. The
// library waits for that mutex in flock without a time-out, and the tool
// cannot take the flock itself to wait on it: the library's own open of the
// lock file is a second open file description, which would wait for the
// tool's lock (and a caller can always slip in between the tool's flock and
// the library's). So the export runs in a forked child, and the tool waits
// for the child's answer, a deadline and SIGINT, SIGTERM and SIGHUP.
//
// Why giving up changes nothing: every step of a serialised export that
// changes the action lock, the progress record or the summary runs while its
// process holds the request mutex's flock. When the tool gives up, it stops
// the child (SIGSTOP: it runs no further instruction) and looks at it from
// outside: the child is abandoned only when it is inside the flock system
// call (/proc/PID/syscall) and none of its descriptors of the lock file
// holds a granted flock (the lock lines of /proc/PID/fdinfo, which the
// kernel writes under its lock table's lock at the moment of the grant; a
// flock of another file, which the tool's caller may hold on a descriptor
// it handed down, says nothing of the mutex). A flock waiter takes the lock
// only by running itself after its wake-up, and a stopped child does not
// run; SIGKILL then ends it without its resuming. A child that holds the
// lock, or is anywhere else (opening the lock file, doing the work, writing
// its answer), is let go on (SIGCONT) and its answer awaited. What the child
// may have made before its flock is the lock file and its directories, when
// they were missing, which the library publishes whole; the action lock is
// never among them.
//
// The child keeps the three signals blocked (a key on the terminal reaches
// the whole process group, the child too), and dies with the tool
// (PR_SET_PDEATHSIG), as a call made in the tool's own process would.
#pragma once

#include "RequestMutex.h"

#include <cstdint>
#include <functional>
#include <string>

namespace halvane_tool {

constexpr int64_t kNoDeadline = INT64_MAX;

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanoseconds();

struct SerialisedOutcome {
    enum class End {
        Done,      // the export returned: result and text hold its answer
        TimedOut,  // the deadline passed while it waited for the request mutex
        Signalled, // `signal` came while it waited for the request mutex
        Failed,    // the child could not be made or died: error or signal says how
    };
    End end = End::Failed;
    uint32_t result = 0;
    std::string text; // what the work put there (a directory, an action type)
    int signal = 0;   // Signalled: the signal; Failed: what killed the child (0: none)
    int error = 0;    // Failed: errno of the fork or pipe
    MutexFacts mutex; // TimedOut, Signalled: the request mutex as it was when the tool gave up
};

// The work, run in the child: makes the export call and returns its result.
using SerialisedWork = std::function<uint32_t(std::string& text)>;

// Runs `work` in a child and waits until it answers, or, while the child
// waits for the request mutex, until `deadline` (MonotonicNanoseconds) or
// one of SIGINT, SIGTERM, SIGHUP. A signal that comes while the child is at
// work is kept: the outcome is Done, with `signal` set, and the caller
// decides what to undo. The three signals are blocked during the call and
// their pending state restored afterwards minus what the call took.
SerialisedOutcome CallSerialised(const SerialisedWork& work, int64_t deadline);

} // namespace halvane_tool
