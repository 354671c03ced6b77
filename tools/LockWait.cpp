#include "LockWait.h"

#include "Locations.h"
#include "LockFacts.h"
#include "SystemCall.h"
#include "TextForms.h"
#include "TimeText.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace halvane_tool {

using qo::brx::NarrowString;
using qo::brx::WideString;

namespace {

constexpr int64_t kRecheckNanoseconds = 1000000000; // a missed event costs at most this
constexpr uint32_t kEntryChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The directory itself when it exists, else its nearest existing ancestor:
// the lock directory and /etc/velmar may not exist yet, and their creation is
// a change worth waking for.
std::string WatchableDirectory(std::string path)
{
    struct stat info;
    while (path.size() > 1 && RetryOnEintr([&] { return ::stat(path.c_str(), &info); }) != 0) {
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return path;
}

// A fresh set of watches for each attempt, set up before the attempt, so that
// a change between the attempt and the wait still wakes the wait.
class ChangeWatch {
public:
    void Arm()
    {
        fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd.IsValid()) {
            return; // the re-check alone
        }
        // The marker decides which root is in force; its directory's entries.
        ::inotify_add_watch(fd.Get(), WatchableDirectory(kSafeModeMarkerDirectory).c_str(), kEntryChanges);
        // The lock directory of the root in force: a lock removed, renamed, replaced.
        ::inotify_add_watch(fd.Get(), WatchableDirectory(LockDirectory()).c_str(), kEntryChanges);
    }

    // Returns when something changed or the timeout passed.
    void Wait(int64_t timeoutNanoseconds, const sigset_t* mask)
    {
        struct timespec timeout;
        timeout.tv_sec = static_cast<time_t>(timeoutNanoseconds / 1000000000);
        timeout.tv_nsec = static_cast<long>(timeoutNanoseconds % 1000000000);
        struct pollfd poller = {fd.Get(), POLLIN, 0};
        // A negative descriptor is ignored by ppoll: then this only sleeps.
        // An interrupted wait simply ends early; the caller tries again.
        ::ppoll(&poller, 1, &timeout, mask);
        if (fd.IsValid()) {
            alignas(struct inotify_event) char events[4096];
            while (RetryOnEintr([&] { return ::read(fd.Get(), events, sizeof events); }) > 0) {
            }
        }
    }

private:
    UniqueFd fd;
};

// The status line on a terminal: written again only when its text changes,
// wiped when the wait ends so that the next output starts on a clean line.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled(enabled) {}
    ~ProgressLine()
    {
        if (shown) {
            Put("\r\033[K");
        }
    }

    void Show(const LockFacts& facts)
    {
        if (!enabled) {
            return;
        }
        std::string text = "halvane: waiting for the action lock";
        if (facts.held) {
            text += ", held by " + MessageForm(NarrowString(facts.id).CStr());
            if (facts.haveSince) {
                text += " since " + LocalTime(facts.since);
            }
        }
        if (text != current) {
            current = text;
            Put("\r" + text + "\033[K");
            shown = true;
        }
    }

private:
    static void Put(const std::string& text)
    {
        // A status line that cannot be written is not worth failing for.
        const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
    }

    bool enabled;
    bool shown = false;
    std::string current;
};

} // namespace

SerialisedOutcome ObtainWaiting(const std::string& id, const std::string& holder, const WaitRequest& request)
{
    const auto attempt = [&](std::string& directory) {
        const NarrowString idText(id.data(), static_cast<uint32_t>(id.size()));
        const NarrowString holderText(holder.data(), static_cast<uint32_t>(holder.size()));
        WideString actionDir;
        const uint32_t result = ObtainActionLock(&idText, &holderText, &actionDir);
        const NarrowString narrow(actionDir);
        directory.assign(narrow.CStr(), narrow.Length());
        return result;
    };
    // Without a wait the deadline is now: the call is abandoned as soon as
    // it is seen waiting for the request mutex.
    const int64_t deadline = MonotonicNanoseconds() + static_cast<int64_t>(std::max(request.seconds, 0.0) * 1e9);
    ChangeWatch watch;
    ProgressLine progress(request.showProgress && request.seconds > 0);
    for (;;) {
        watch.Arm();
        SerialisedOutcome outcome = CallSerialised(attempt, deadline);
        const int64_t left = deadline - MonotonicNanoseconds();
        if (outcome.end != SerialisedOutcome::End::Done || outcome.signal != 0 ||
            outcome.result != HALVANE_E_ACTION_LOCK_HELD || left <= 0) {
            return outcome;
        }
        progress.Show(ReadLockFacts());
        watch.Wait(std::min(left, kRecheckNanoseconds), request.waitMask);
    }
}

} // namespace halvane_tool
