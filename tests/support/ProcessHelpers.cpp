// Bounded waits, the file-lock probe, the private real-time marker, signal
// counting and the tracer helpers for forked children.
#include "support/ProcessHelpers.h"

#include "brx/osdep/RealtimeKernel.h"
#include "support/IsolatedView.h"
#include "support/TraceCapture.h"
#include "trace/TraceSwitch.h"
#include "trace/TraceWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvane {
namespace test {

namespace {

// Indexed by signal number and global, because a handler is given nothing but that number. Two
// counters for one signal would share a slot and reset each other's count.
std::atomic<int> deliveries[NSIG];

void CountDelivery(int signal) { deliveries[signal].fetch_add(1); }

} // namespace

void BoundedIsolatedTest::SetUp()
{
    IsolatedTest::SetUp();
    unsetenv("QOBRXTMPSHAREDFILEDIR");
    // SIGALRM keeps its default action, which ends the program. A forked child does not inherit
    // the alarm; when a child hangs, it is the parent waiting for it that gets ended.
    alarm(20);
}

// Cancels the pending alarm, so that it cannot strike during the leftover check in the fixture's
// destructor or in a later case.
void BoundedIsolatedTest::TearDown() { alarm(0); }

int RunProgram(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv.data());
        // _exit instead of exit: the child must not run the test program's exit handlers or flush
        // its copy of the parent's stdio buffers.
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool BecomesTrue(const std::atomic<bool>& flag, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 2) {
        if (flag.load()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Catches a flag set during the last sleep. With `milliseconds` 0 the loop is skipped and this
    // is the only look.
    return flag.load();
}

namespace {

// Reads the TracerPid line of /proc/<pid>/status: "TracerPid:\t0" gives false, "TracerPid:\t4242"
// gives true, as atoi skips the tab. A process that is already gone has no such file and counts as
// untraced.
bool IsTraced(pid_t pid)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            traced = std::atoi(line + 10) != 0;
        }
    }
    std::fclose(status);
    return traced;
}

} // namespace

bool WaitUntilTraced(pid_t pid, int milliseconds)
{
    for (int waited = 0; !IsTraced(pid); waited += 10) {
        if (waited >= milliseconds) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return kill(pid, SIGCONT) == 0;
}

void ExecStrace(pid_t target, const std::vector<std::string>& options, const std::string& log)
{
    std::vector<std::string> words = {"strace", "-qq", "-o", log};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("-p");
    words.push_back(std::to_string(target));
    std::vector<char*> argv;
    for (std::string& word : words) {
        // `words` must be complete before this loop: a later push_back could move the strings and
        // leave the pointers in argv dangling.
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
}

pid_t StartStrace(pid_t target, const std::vector<std::string>& options, const std::string& log)
{
    std::fflush(nullptr);
    const pid_t tracer = fork();
    if (tracer == 0) {
        ExecStrace(target, options, log);
        _exit(127);
    }
    if (tracer < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    return tracer;
}

// The pipe is a starting gate: the child blocks on it while the parent attaches strace, and the
// parent's one byte then lets `body` run. For a body that returns 3 under a strace that ends
// normally, the result is traced true, status 3 and tracerStatus 0.
TracedRun RunTraced(const std::function<int()>& body, const std::vector<std::string>& options, const std::string& log)
{
    TracedRun run;
    int go[2];
    if (pipe(go) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    // Output still buffered at the fork would exist in both processes and appear twice if `body`
    // flushes it.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char byte = 0;
        // A signal that interrupts the read must not open the gate, or `body` would start before
        // the tracer is attached.
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(body());
    }
    close(go[0]);
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(go[1]);
        return run;
    }
    const pid_t tracer = StartStrace(child, options, log);
    run.traced = tracer > 0 && WaitUntilTraced(child);
    EXPECT_TRUE(run.traced) << "strace did not attach";
    // Started in any case, so that it ends and the case sees what it did.
    if (write(go[1], "g", 1) != 1) {
        ADD_FAILURE() << "the child was not started: " << std::strerror(errno);
    }
    close(go[1]);
    run.status = WaitFor(child);
    // Waited for after the child, because strace attached with -p ends once its target has gone.
    run.tracerStatus = tracer > 0 ? WaitFor(tracer) : -1;
    return run;
}

std::vector<std::string> SystemCallsOf(const std::function<int()>& body, const std::string& calls, int& status)
{
    const std::string log = "/tmp/system-calls-" + std::to_string(getpid()) + ".strace";
    // `calls` becomes part of a single option word: "openat,close" is passed as
    // "trace=openat,close".
    const TracedRun run = RunTraced(body, {"-y", "-e", "trace=" + calls}, log);
    status = run.status;
    const bool traced = run.traced;
    EXPECT_EQ(run.tracerStatus, 0) << "strace failed";
    std::vector<std::string> lines;
    std::FILE* file = std::fopen(log.c_str(), "r");
    if (traced && file != nullptr) {
        char line[1024];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            lines.emplace_back(line);
        }
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    std::remove(log.c_str());
    return lines;
}

// A flock belongs to the open file description, so a lock held by the calling test also counts as
// taken. LOCK_NB makes the probe answer at once, and a lock it obtains is released when the child
// exits. A path that cannot be opened for reading and writing answers false.
bool FileLockIsFree(const std::string& path)
{
    return RunInChild([&] {
               const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
               return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
           }) == 0;
}

int WaitFor(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid " << child << ": " << std::strerror(errno);
            return -1;
        }
    }
    // Without WUNTRACED an ordinary child is reported only once it has ended, by a signal or by an
    // exit. Signal 9 gives 137, exit status 3 gives 3.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool PrivateSysKernel()
{
    // The order matters: the new mount table starts with the propagation settings of the old one,
    // so everything is made private before the tmpfs is mounted. Otherwise that mount could spread
    // to the parent's view and hide its /sys/kernel.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/sys/kernel", "tmpfs", 0, "mode=0755") == 0;
}

bool WriteRealtimeMarker(const std::string& content)
{
    const int fd = open(kRealtimeMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return written;
}

bool UseKernel(bool realtime)
{
    // The child inherits the cached answer through fork; without this the check at the end could
    // report the parent's kernel instead of the marker prepared here.
    qo::brx::osdep::detail::ForgetRealtimeKernelAnswer();
    // For `realtime` false nothing is written, as the fresh tmpfs holds no marker.
    if (!PrivateSysKernel() || (realtime && !WriteRealtimeMarker("1\n"))) {
        return false;
    }
    return qo::brx::osdep::IsRealtimeKernel() == realtime;
}

SignalCounter::SignalCounter(int signalNumber) : signal(signalNumber)
{
    // Zeroed before the handler is installed, so that a delivery right after sigaction is not
    // wiped out.
    deliveries[signal].store(0);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = CountDelivery; // no SA_RESTART
    sigemptyset(&action.sa_mask);
    installed = sigaction(signal, &action, &previous) == 0;
    if (!installed) {
        ADD_FAILURE() << "sigaction " << signal << ": " << std::strerror(errno);
    }
}

SignalCounter::~SignalCounter()
{
    // `previous` is filled only by a successful sigaction, so after a failed one there is nothing
    // to put back.
    if (installed) {
        sigaction(signal, &previous, nullptr);
    }
}

int SignalCounter::Count() const { return deliveries[signal].load(); }

void SignalCounter::Reset() { deliveries[signal].store(0); }

// exchange reads the old flags and sets the new ones in one atomic step, so a change by another
// thread cannot slip in between and be missing from `saved`.
AllTraceBits::AllTraceBits() : saved(qo::trace::traceFlags.exchange(0xFFFFFFFFu)) {}

AllTraceBits::~AllTraceBits() { qo::trace::traceFlags.store(saved); }

void RestartTracer()
{
    qo::trace::CloseTracer();
    qo::trace::tracerState.logFilePath[0] = '\0';
}

std::vector<std::string> TracedMessages()
{
    std::vector<std::string> messages;
    for (const std::string& message : SplitTraceMessages(ReadSingleTraceLog())) {
        // Compares the whole text, leading blanks included, and drops the message wherever it
        // occurs, not just at the start of the log.
        if (message != "  Halvane: Tracer Initialized") {
            messages.push_back(message);
        }
    }
    return messages;
}

} // namespace test
} // namespace halvane
