// The closing rule and the owners that apply it: a stream whose buffered
// bytes cannot be written (a full device) is flushed first on a real-time
// kernel, on an ordinary one by fclose, and either way the owner's Close
// reports ENOSPC and closes exactly once (/dev/full takes the part of the full
// disk); the access-mode test that decides the sync; and descriptor and stream
// owners on pipes, where fsync fails with EINVAL and so makes the sync visible.
#include "brx/osdep/UniqueFile.h"

#include "brx/osdep/CloseRule.h"
#include "brx/osdep/UniqueFd.h"

#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

using halvane::test::IsolatedTest;
using halvane::test::RunInChild;
using halvane::test::UseKernel;
using halvane::test::WriteFile;
using qo::brx::osdep::IsOpenForWriting;
using qo::brx::osdep::UniqueFd;
using qo::brx::osdep::UniqueFile;

namespace {

class CloseRuleTest : public IsolatedTest {};

const std::string kWrittenFile = "/tmp/close-rule-file";

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct FullDeviceCase {
    const char* label;
    bool realtime;
};

const FullDeviceCase kFullDeviceCases[] = {
    {"real-time kernel: the flush before the sync fails", true},
    {"ordinary kernel: fclose's own flush fails", false},
};

} // namespace

TEST_F(CloseRuleTest, AFlushThatFailsOnAFullDeviceIsReported)
{
    for (const FullDeviceCase& c : kFullDeviceCases) {
        SCOPED_TRACE(c.label);
        const int status = RunInChild([&] {
            if (!CHILD_CHECK(UseKernel(c.realtime))) {
                return 90;
            }
            UniqueFile stream(std::fopen("/dev/full", "we"));
            if (!CHILD_CHECK(stream.IsValid())) {
                return 91;
            }
            const int fd = fileno(stream.Get());
            // Buffered, not yet written: the write happens at the flush.
            CHILD_CHECK(std::fputs("a line for a full disk\n", stream.Get()) >= 0);
            errno = 0;
            CHILD_CHECK(stream.Close() == -1);
            CHILD_CHECK(errno == ENOSPC);
            CHILD_CHECK(!stream.IsValid());
            CHILD_CHECK(fcntl(fd, F_GETFD) == -1);
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST_F(CloseRuleTest, IsOpenForWritingFollowsTheAccessMode)
{
    const struct {
        int flags;
        bool expected;
    } cases[] = {{O_RDONLY, false}, {O_WRONLY, true}, {O_RDWR, true}, {O_WRONLY | O_APPEND, true}};
    WriteFile(kWrittenFile, "x");
    for (const auto& c : cases) {
        const int fd = open(kWrittenFile.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(IsOpenForWriting(fd), c.expected) << "flags " << c.flags;
        close(fd);
    }
    // Not knowing means: assume writing, so that a sync is not skipped.
    EXPECT_TRUE(IsOpenForWriting(-1));
}

namespace {

// The closing cases: a kernel, an end of a pipe and a descriptor or a stream
// on it. fsync on a pipe fails with EINVAL, which makes the sync visible: a
// close that syncs fails. Expected: 1 when closing fails, else 0.
struct CloseCase {
    bool realtime;
    bool writeEnd;
    bool stream;
    int expected;
};
const CloseCase kCloseCases[] = {
    {false, true, false, 0}, {false, false, false, 0}, {true, false, false, 0}, {true, true, false, 1},
    {false, true, true, 0},  {false, false, true, 0},  {true, false, true, 0},  {true, true, true, 1},
};

// Runs `close` on the case's end of a fresh pipe in a child that has the
// case's kernel: its answer, or 90 and up when the child could not be set up.
int CloseInChild(const CloseCase& c, const std::function<int(int fd)>& close)
{
    return RunInChild([&] {
        if (!CHILD_CHECK(UseKernel(c.realtime))) {
            return 90;
        }
        int fds[2];
        if (!CHILD_CHECK(pipe(fds) == 0)) {
            return 91;
        }
        return close(fds[c.writeEnd ? 1 : 0]);
    });
}

} // namespace

TEST_F(CloseRuleTest, OwnersCloseByTheRuleAndReleaseWhateverHappens)
{
    // Close of either owner syncs a file open for writing on a real-time
    // kernel (and nothing else), and the descriptor or stream is gone
    // afterwards even when the sync failed.
    for (const CloseCase& c : kCloseCases) {
        const int status = CloseInChild(c, [&](int fd) {
            int result;
            int again;
            bool stillHeld;
            if (c.stream) {
                UniqueFile owner(fdopen(fd, c.writeEnd ? "w" : "r"));
                if (!CHILD_CHECK(owner.IsValid())) {
                    return 92;
                }
                result = owner.Close();
                stillHeld = owner.IsValid();
                again = owner.Close();
            } else {
                UniqueFd owner(fd);
                result = owner.Close();
                stillHeld = owner.IsValid();
                again = owner.Close();
            }
            CHILD_CHECK(!stillHeld);
            CHILD_CHECK(!IsOpenDescriptor(fd));
            CHILD_CHECK_EQ(-1, again);
            // The answer is the status.
            return result == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, c.expected) << "realtime " << c.realtime << " writeEnd " << c.writeEnd << " stream "
                                      << c.stream;
    }
}

TEST_F(CloseRuleTest, StreamOwnerClosesOnceAndHandsOver)
{
    FILE* first = std::fopen("/dev/null", "r");
    ASSERT_NE(first, nullptr);
    const int firstFd = fileno(first);
    UniqueFile owner(first);
    UniqueFile moved(std::move(owner));
    EXPECT_FALSE(owner.IsValid());
    EXPECT_EQ(moved.Get(), first);
    EXPECT_TRUE(IsOpenDescriptor(firstFd)) << "a move closes nothing";

    FILE* second = std::fopen("/dev/null", "r");
    ASSERT_NE(second, nullptr);
    const int secondFd = fileno(second);
    moved.Reset(second);
    EXPECT_FALSE(IsOpenDescriptor(firstFd)) << "Reset closes what was held";
    EXPECT_EQ(moved.Get(), second);

    owner = std::move(moved);
    EXPECT_EQ(owner.Get(), second);
    EXPECT_EQ(owner.Release(), second);
    EXPECT_FALSE(owner.IsValid());
    EXPECT_TRUE(IsOpenDescriptor(secondFd)) << "Release hands the stream over open";
    {
        const UniqueFile last(second);
    }
    EXPECT_FALSE(IsOpenDescriptor(secondFd)) << "the destructor closes";
}
