// Tests of the waits for a thread blocked in a system call: each call is
// seen while a thread or process really sleeps in it, and a wait for the
// wrong call, or for a thread that has ended, fails the case saying so.
#include "support/BlockedCall.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace halvane::test;

namespace {

// A forked child that runs `body` until it is killed.
pid_t StartChild(const std::function<void()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        body();
        _exit(0);
    }
    return child;
}

void Kill(pid_t child)
{
    kill(child, SIGKILL);
    WaitFor(child);
}

} // namespace

TEST(BlockedCallTest, ThreadAsleepInAReadOrALockIsSeenThere)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::mutex held;
    held.lock();
    // A priority-inheriting mutex waits in the kernel by another way.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_t inheriting;
    pthread_mutex_init(&inheriting, &attributes);
    pthread_mutexattr_destroy(&attributes);
    pthread_mutex_lock(&inheriting);
    std::atomic<pid_t> reader{0};
    std::atomic<pid_t> locker{0};
    std::atomic<pid_t> inheritingLocker{0};
    std::thread reading([&] {
        reader = ThreadId();
        char byte;
        EXPECT_EQ(read(fds[0], &byte, 1), 1);
    });
    std::thread locking([&] {
        locker = ThreadId();
        std::lock_guard<std::mutex> lock(held);
    });
    std::thread inheritingLocking([&] {
        inheritingLocker = ThreadId();
        pthread_mutex_lock(&inheriting);
        pthread_mutex_unlock(&inheriting);
    });
    EXPECT_TRUE(WaitUntilBlockedIn(reader, BlockingCall::kRead));
    EXPECT_TRUE(WaitUntilBlockedIn(locker, BlockingCall::kFutex));
    EXPECT_TRUE(WaitUntilBlockedIn(inheritingLocker, BlockingCall::kFutex));
    // Each is asleep in its own call only.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(WaitUntilBlockedIn(reader, BlockingCall::kFutex, 200)),
                            "blocked in futex; last seen");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(WaitUntilBlockedIn(locker, BlockingCall::kRead, 200)),
                            "blocked in read; last seen");
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    held.unlock();
    pthread_mutex_unlock(&inheriting);
    reading.join();
    locking.join();
    inheritingLocking.join();
    pthread_mutex_destroy(&inheriting);
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(WaitUntilBlockedIn(getpid(), reader.load(), BlockingCall::kRead, 200)),
                            "the thread has ended");
    close(fds[0]);
    close(fds[1]);
}

TEST(BlockedCallTest, ProcessAsleepInAFileLockASleepOrAWaitIsSeenThere)
{
    const std::string path = "/tmp/blocked-call-lock";
    const int holder = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const pid_t locker = StartChild([&] {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
    });
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t sleeper = StartChild([&] {
        char byte;
        if (read(go[0], &byte, 1) == 1) {
            sleep(60);
        }
    });
    const pid_t waiter = StartChild([] {
        const pid_t grandchild = StartChild([] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pause();
        });
        waitpid(grandchild, nullptr, 0);
    });
    EXPECT_TRUE(WaitUntilBlockedIn(locker, BlockingCall::kFlock));
    EXPECT_TRUE(WaitUntilBlockedIn(waiter, BlockingCall::kWait));
    // A read first: asleep, but not in a sleep of a given time.
    EXPECT_TRUE(WaitUntilBlockedIn(sleeper, BlockingCall::kRead));
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(WaitUntilBlockedIn(sleeper, BlockingCall::kSleep, 200)),
                            "blocked in nanosleep; last seen");
    ASSERT_EQ(write(go[1], "x", 1), 1);
    EXPECT_TRUE(WaitUntilBlockedIn(sleeper, BlockingCall::kSleep));
    for (const pid_t child : {locker, sleeper, waiter}) {
        Kill(child);
    }
    // A child that ended and is not reaped yet is no longer waited for.
    const pid_t ended = StartChild([] {});
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(WaitUntilBlockedIn(ended, BlockingCall::kFlock)), "the thread has ended");
    WaitFor(ended);
    close(go[0]);
    close(go[1]);
    close(holder);
    unlink(path.c_str());
}
