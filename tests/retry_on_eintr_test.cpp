// Tests of RetryOnEintr and ResumeInterruptedTransfer with a real
// interruption: a blocking read on a pipe that a signal handler installed
// without SA_RESTART breaks off with EINTR; and scripted transfers for the
// cases a signal cannot be timed into.
#include "brx/osdep/RetryOnEintr.h"

#include "support/BlockedCall.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using qo::brx::osdep::ResumeInterruptedTransfer;
using qo::brx::osdep::RetryOnEintr;

namespace {

class InterruptibleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }

    // Interrupts the calling thread once it is asleep in a read of the pipe
    // (a signal that lands before the read starts interrupts nothing), waits
    // until the read has returned and another try begins (`readCalls` counts
    // the tries) and only then writes one byte.
    std::thread InterruptThenWrite(const std::atomic<int>& readCalls)
    {
        const pthread_t reader = pthread_self();
        const pid_t readerTid = halvane::test::ThreadId();
        return std::thread([this, reader, readerTid, &readCalls] {
            // Without the wait's success the byte comes at once (the case then
            // fails on the errors it saw) rather than never.
            if (halvane::test::WaitUntilBlockedIn(getpid(), readerTid, halvane::test::BlockingCall::kRead)) {
                pthread_kill(reader, SIGALRM);
                while (readCalls.load() < 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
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
    std::thread helper = InterruptThenWrite(readCalls);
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
    std::thread helper = InterruptThenWrite(readCalls);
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

TEST_F(InterruptibleTest, InterruptedFreadIsResumedAfterTheBytesItGot)
{
    // The first byte is waiting; fread blocks for the second until the
    // signal breaks it off with one byte done, and the resumed transfer asks
    // for the rest only.
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    FILE* stream = fdopen(dup(fds[0]), "r");
    ASSERT_NE(stream, nullptr);
    std::atomic<int> readCalls{0};
    std::vector<size_t> offsets;
    char bytes[2] = {};
    std::thread helper = InterruptThenWrite(readCalls);
    const size_t done = ResumeInterruptedTransfer(stream, sizeof bytes, [&](size_t at) {
        readCalls.fetch_add(1);
        offsets.push_back(at);
        return std::fread(bytes + at, 1, sizeof bytes - at, stream);
    });
    helper.join();
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "ax");
    EXPECT_GE(alarms.Count(), 1);
    ASSERT_GE(offsets.size(), 2u);
    EXPECT_EQ(offsets.front(), 0u);
    EXPECT_EQ(offsets.back(), 1u);
    // The error indicator the interruption set is gone: ferror tells of real
    // failures only.
    EXPECT_EQ(std::ferror(stream), 0);
    std::fclose(stream);
}

TEST(ResumeInterruptedTransferTest, GoesOnOnlyAfterAnInterruption)
{
    // Each step moves some units and leaves errno, and on a failed short
    // transfer the stream's error indicator, as fread does.
    struct Step {
        size_t moved;
        int error;
    };
    struct Case {
        const char* name;
        size_t count;
        std::vector<Step> steps;
        size_t expectedDone;
        bool errorIndicatorLeft;
    };
    const Case cases[] = {
        {"whole at once", 5, {{5, 0}}, 5, false},
        {"interrupted before any unit", 5, {{0, EINTR}, {0, EINTR}, {5, 0}}, 5, false},
        {"interrupted part-way", 5, {{2, EINTR}, {1, EINTR}, {2, 0}}, 5, false},
        {"end of file", 5, {{3, 0}}, 3, false},
        {"another failure after an interruption", 5, {{1, EINTR}, {1, EIO}}, 2, true},
        {"a stale EINTR after a whole transfer", 4, {{4, EINTR}}, 4, false},
        {"nothing asked", 0, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Write-only: a read from it raises the error indicator (EBADF).
        FILE* stream = std::fopen("/dev/null", "w");
        ASSERT_NE(stream, nullptr);
        std::vector<size_t> offsets;
        const size_t done = ResumeInterruptedTransfer(stream, c.count, [&](size_t at) -> size_t {
            EXPECT_EQ(errno, 0) << "errno is cleared before each try";
            offsets.push_back(at);
            if (offsets.size() > c.steps.size()) {
                ADD_FAILURE() << "called after the last step";
                return 0;
            }
            const Step& step = c.steps[offsets.size() - 1];
            if (step.error != 0 && step.moved < c.count - at) {
                (void)std::fgetc(stream);
            }
            errno = step.error;
            return step.moved;
        });
        EXPECT_EQ(done, c.expectedDone);
        ASSERT_EQ(offsets.size(), c.steps.size());
        size_t expectedAt = 0;
        for (size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_EQ(offsets[i], expectedAt) << "try " << i;
            expectedAt += c.steps[i].moved;
        }
        EXPECT_EQ(std::ferror(stream) != 0, c.errorIndicatorLeft);
        std::fclose(stream);
    }
}

TEST(ResumeInterruptedTransferTest, AStreamAtItsEndKeepsItsEndOfFileIndicator)
{
    // clearerr would also forget the end of the file; a stream that reached
    // it keeps the indicator through an interruption.
    FILE* stream = std::fopen("/dev/null", "r");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fgetc(stream), EOF);
    ASSERT_NE(std::feof(stream), 0);
    int calls = 0;
    const size_t done = ResumeInterruptedTransfer(stream, 3, [&](size_t) -> size_t {
        errno = ++calls == 1 ? EINTR : 0;
        return calls == 1 ? 1 : 2;
    });
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(std::feof(stream), 0);
    std::fclose(stream);
}
