// ChildCommand: runs the command of "halvane run" as a child process and
// waits for it, passing SIGINT, SIGTERM, SIGHUP and SIGQUIT on to it.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace halvane_tool {

// Blocks the forwarded signals and SIGCHLD for the calling process, so that
// none of them is lost between obtaining the lock and starting the command;
// they are taken with sigwaitinfo. Keeps the mask in force before the call.
class ForwardedSignals {
public:
    ForwardedSignals();
    ~ForwardedSignals();
    ForwardedSignals(const ForwardedSignals&) = delete;
    ForwardedSignals& operator=(const ForwardedSignals&) = delete;

    // The mask the tool started with: the child gets it back, and a wait for
    // the lock sleeps under it (so that a signal then ends the tool as usual).
    const sigset_t& OriginalMask() const { return original; }
    const sigset_t& Blocked() const { return blocked; }

private:
    sigset_t original;
    sigset_t blocked;
    struct sigaction originalChild;
};

struct ChildOutcome {
    bool started = false; // false: fork or exec failed, error says why
    int error = 0;        // errno of the failed fork or exec
    int exitStatus = 0;   // the child's status, or 128 + its signal
};

// Starts argv[0] (searched in PATH) with `environment` added to the tool's
// environment, forwards the four signals until the child ends, and reaps it.
// A signal the kernel sent to the whole foreground process group (a key on
// the terminal) has reached the child already and is not sent again.
ChildOutcome RunChild(const std::vector<std::string>& argv, const std::string& variable, const std::string& value,
                      const ForwardedSignals& signals);

} // namespace halvane_tool
