// Tests of the real-time kernel test and of SleepMilliseconds. Every marker
// case runs in a forked child that has not asked yet (the answer is cached
// per process) and that gives itself a private tmpfs over /sys/kernel, so the
// marker can be absent, a file with any content, or a FIFO.
#include "brx/osdep/RealtimeKernel.h"

#include "support/BlockedCall.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using halvane::test::kRealtimeMarker;
using halvane::test::PrivateSysKernel;
using halvane::test::RunInChild;
using halvane::test::SignalCounter;
using halvane::test::WriteRealtimeMarker;
using qo::brx::osdep::IsRealtimeKernel;
using qo::brx::osdep::SleepMilliseconds;

namespace {

// Child exit codes: 0 false, 1 true, 90+ setup failures.
constexpr int kSetupFailed = 90;

struct MarkerCase {
    const char* label;
    bool present;
    const char* content;
    bool expected;
};

const MarkerCase kMarkerCases[] = {
    {"missing", false, "", false},
    {"one", true, "1", true},
    {"one and line end", true, "1\n", true},
    {"one followed by more", true, "1 preempt", true},
    {"zero", true, "0", false},
    {"zero and line end", true, "0\n", false},
    {"empty", true, "", false},
    {"other first byte", true, "y", false},
    {"blank before one", true, " 1", false},
};

double MonotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}


} // namespace

TEST(RealtimeKernelTest, AnswerFollowsTheFirstByteOfTheMarker)
{
    for (const MarkerCase& markerCase : kMarkerCases) {
        const int status = RunInChild([&] {
            if (!CHILD_CHECK(PrivateSysKernel()) ||
                (markerCase.present && !CHILD_CHECK(WriteRealtimeMarker(markerCase.content)))) {
                return kSetupFailed;
            }
            // The answer is the status.
            return IsRealtimeKernel() ? 1 : 0;
        });
        EXPECT_EQ(status, markerCase.expected ? 1 : 0) << markerCase.label;
    }
}

TEST(RealtimeKernelTest, MarkerIsReadOnlyByTheFirstCall)
{
    // First answer true, then the file changes and disappears: still true.
    EXPECT_EQ(RunInChild([] {
                  if (!CHILD_CHECK(PrivateSysKernel()) || !CHILD_CHECK(WriteRealtimeMarker("1"))) {
                      return kSetupFailed;
                  }
                  CHILD_CHECK(IsRealtimeKernel());
                  CHILD_CHECK(WriteRealtimeMarker("0"));
                  CHILD_CHECK(IsRealtimeKernel() == true);
                  unlink(kRealtimeMarker);
                  CHILD_CHECK(IsRealtimeKernel());
                  return 0;
              }),
              0);
    // First answer false (missing), then a "1" appears: still false.
    EXPECT_EQ(RunInChild([] {
                  if (!CHILD_CHECK(PrivateSysKernel())) {
                      return kSetupFailed;
                  }
                  CHILD_CHECK(!IsRealtimeKernel());
                  if (!CHILD_CHECK(WriteRealtimeMarker("1"))) {
                      return kSetupFailed;
                  }
                  CHILD_CHECK(!IsRealtimeKernel());
                  return 0;
              }),
              0);
}

TEST(RealtimeKernelTest, ConcurrentFirstCallersShareOneReading)
{
    // Eight threads ask at once, then the process asks again: every answer
    // is the one reading's, and the marker is opened once (counted by
    // inotify's open events on it).
    const int status = RunInChild([] {
        alarm(5);
        if (!CHILD_CHECK(PrivateSysKernel()) || !CHILD_CHECK(WriteRealtimeMarker("1"))) {
            return kSetupFailed;
        }
        const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (!CHILD_CHECK(watcher >= 0) || !CHILD_CHECK(inotify_add_watch(watcher, kRealtimeMarker, IN_OPEN) >= 0)) {
            return kSetupFailed + 1;
        }
        std::atomic<int> trueAnswers{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&] {
                if (IsRealtimeKernel()) {
                    trueAnswers.fetch_add(1);
                }
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        CHILD_CHECK(IsRealtimeKernel());
        CHILD_CHECK_EQ(8, trueAnswers.load());
        alignas(struct inotify_event) char events[4096];
        const ssize_t got = read(watcher, events, sizeof events);
        int opens = 0;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof *event + event->len);
        }
        CHILD_CHECK_EQ(1, opens);
        close(watcher);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(SleepMillisecondsTest, SleepsAtLeastTheTimeAsked)
{
    for (uint32_t milliseconds : {0u, 1u, 20u, 120u}) {
        const double start = MonotonicSeconds();
        SleepMilliseconds(milliseconds);
        const double elapsed = MonotonicSeconds() - start;
        EXPECT_GE(elapsed, milliseconds / 1000.0) << milliseconds << " ms";
        // Far below any unit mix-up (1000 times too long), far above load.
        EXPECT_LT(elapsed, milliseconds / 1000.0 + 2.0) << milliseconds << " ms";
    }
}

TEST(SleepMillisecondsTest, SignalsDoNotShortenTheSleep)
{
    // 1500 ms is one whole second plus 500000000 ns; two signals arrive on
    // the way, through a handler installed without SA_RESTART, so nanosleep
    // really returns EINTR each time. A sleep that started the whole time
    // again after the second signal (at 1.3 s) would last 2.8 s at least;
    // the bound below leaves a loaded machine more than a second of delay.
    // The first signal is sent once the sleep has begun; the second a fixed
    // 1.2 s later, as the bound reckons, to a sleep resumed after the first.
    SignalCounter signals(SIGUSR1);
    const pthread_t sleeper = pthread_self();
    const pid_t sleeperTid = halvane::test::ThreadId();
    std::thread interrupter([sleeper, sleeperTid] {
        if (!halvane::test::WaitUntilBlockedIn(getpid(), sleeperTid, halvane::test::BlockingCall::kSleep)) {
            return;
        }
        pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        if (halvane::test::WaitUntilBlockedIn(getpid(), sleeperTid, halvane::test::BlockingCall::kSleep, 1)) {
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const double start = MonotonicSeconds();
    SleepMilliseconds(1500);
    const double elapsed = MonotonicSeconds() - start;
    interrupter.join();
    EXPECT_EQ(signals.Count(), 2);
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LT(elapsed, 2.7);
}
