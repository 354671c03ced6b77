#include "ChildCommand.h"

#include "SystemCall.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace halvane_tool {


namespace {
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
} // namespace

ForwardedSignals::ForwardedSignals()
{
    sigemptyset(&blocked);
    for (const int signal : kForwarded) {
        sigaddset(&blocked, signal);
    }
    sigaddset(&blocked, SIGCHLD);
    // An ignored SIGCHLD, inherited from the caller, would have the kernel reap
    // the child by itself, and its status would be lost.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, &originalChild);
    ::sigprocmask(SIG_BLOCK, &blocked, &original);
}

ForwardedSignals::~ForwardedSignals()
{
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::sigaction(SIGCHLD, &originalChild, nullptr);
}

ChildOutcome RunChild(const std::vector<std::string>& argv, const std::string& variable, const std::string& value,
                      const ForwardedSignals& signals)
{
    ChildOutcome outcome;
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Set before the fork: between fork and exec only async-signal-safe calls.
    if (::setenv(variable.c_str(), value.c_str(), 1) != 0) {
        outcome.error = errno;
        return outcome;
    }
    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec), which the parent reads as end of file.
    ForkedWithPipe forked = ForkWithPipe();
    const pid_t child = forked.pid;
    if (child < 0) {
        outcome.error = forked.error;
        return outcome;
    }
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &signals.OriginalMask(), nullptr);
        ::execvp(args[0], args.data());
        const int error = errno;
        const ssize_t ignored = ::write(forked.writer.Get(), &error, sizeof error);
        (void)ignored;
        ::_exit(error == ENOENT ? 127 : 126);
    }
    int execError = 0;
    const ssize_t got = RetryOnEintr([&] { return ::read(forked.reader.Get(), &execError, sizeof execError); });
    for (;;) {
        siginfo_t info;
        const int signal = RetryOnEintr([&] { return ::sigwaitinfo(&signals.Blocked(), &info); });
        if (signal == SIGCHLD) {
            int status = 0;
            const pid_t reaped = RetryOnEintr([&] { return ::waitpid(child, &status, WNOHANG); });
            if (reaped == child) {
                if (got == static_cast<ssize_t>(sizeof execError)) {
                    outcome.error = execError;
                    return outcome;
                }
                outcome.started = true;
                outcome.exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                return outcome;
            }
        } else if (signal > 0 && info.si_code != SI_KERNEL) {
            ::kill(child, signal);
        }
    }
}

} // namespace halvane_tool
