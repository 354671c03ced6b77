// Tests of RetryOnEintr with a real interruption: a blocking read on a pipe
// that a signal handler installed without SA_RESTART breaks off with EINTR.
#include "brx/osdep/RetryOnEintr.h"

#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

using qo::brx::osdep::RetryOnEintr;

namespace {

class InterruptibleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }

    // Interrupts the reading thread once its first read has started, waits
    // until that read has returned and only then writes one byte.
    std::thread InterruptThenWrite(pthread_t reader, const std::atomic<int>& readCalls)
    {
        return std::thread([this, reader, &readCalls] {
            while (readCalls.load() < 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (readCalls.load() < 2) {
                // Resent until the read is really broken off: a signal that
                // lands just before read() starts interrupts nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                pthread_kill(reader, SIGALRM);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const char byte = 'x';
            if (write(fds[1], &byte, 1) != 1) {
                std::perror("write");
            }
        });
    }

    // The handler is installed without SA_RESTART: read returns EINTR.
    halvane::test::SignalCounter alarms{SIGALRM};
    int fds[2] = {-1, -1};
};

} // namespace

TEST_F(InterruptibleTest, InterruptedReadIsResumedUntilDataComes)
{
    std::atomic<int> readCalls{0};
    std::vector<int> errors;
    char byte = 0;
    std::thread helper = InterruptThenWrite(pthread_self(), readCalls);
    const ssize_t result = RetryOnEintr([&] {
        readCalls.fetch_add(1);
        const ssize_t got = read(fds[0], &byte, 1);
        errors.push_back(got < 0 ? errno : 0);
        return got;
    });
    helper.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_GE(alarms.Count(), 1);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors.front(), EINTR);
    EXPECT_EQ(errors.back(), 0);
}

TEST_F(InterruptibleTest, WithoutTheHelperTheSameReadFailsWithEintr)
{
    // The condition above is real: the plain call gives up.
    std::atomic<int> readCalls{0};
    char byte = 0;
    std::thread helper = InterruptThenWrite(pthread_self(), readCalls);
    readCalls.fetch_add(1);
    const ssize_t result = read(fds[0], &byte, 1);
    const int error = errno;
    readCalls.fetch_add(1);
    helper.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
}

TEST(RetryOnEintrTest, OtherFailuresAndSuccessesReturnAfterOneCall)
{
    int calls = 0;
    const int fd = RetryOnEintr([&] {
        ++calls;
        return open("/nonexistent-dir/file", O_RDONLY | O_CLOEXEC);
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(calls, 1);

    calls = 0;
    FILE* stream = RetryOnEintr([&] {
        ++calls;
        return std::fopen("/nonexistent-dir/file", "r");
    });
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(calls, 1);

    // A stale EINTR in errno does not make a successful call repeat.
    calls = 0;
    const int devNull = RetryOnEintr([&] {
        ++calls;
        const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
        errno = EINTR;
        return opened;
    });
    EXPECT_GE(devNull, 0);
    EXPECT_EQ(calls, 1);
    close(devNull);
}
