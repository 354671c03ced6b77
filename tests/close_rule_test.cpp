// The closing rule when the flush before the sync fails: a stream whose
// buffered bytes cannot be written (a full device) is flushed first on a
// real-time kernel, and the failed flush is returned with the stream left
// open, its bytes still buffered, for the caller to deal with; on an ordinary
// kernel fclose flushes, fails and closes the stream as the C library does.
// /dev/full takes the part of the full disk: every write fails with ENOSPC.
#include "brx/osdep/CloseRule.h"

#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using halvane::test::IsolatedTest;
using halvane::test::RunInChild;
using halvane::test::UseKernel;
using qo::brx::osdep::CloseStream;
using qo::brx::osdep::SyncBeforeClose;

namespace {

class CloseRuleTest : public IsolatedTest {};

struct FullDeviceCase {
    const char* label;
    bool realtime;
    bool leftOpen; // after the failed close
};

const FullDeviceCase kFullDeviceCases[] = {
    {"real-time kernel: the flush fails first, the stream stays open", true, true},
    {"ordinary kernel: fclose fails and closes", false, false},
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
            std::FILE* stream = std::fopen("/dev/full", "we");
            if (!CHILD_CHECK(stream != nullptr)) {
                return 91;
            }
            const int fd = fileno(stream);
            // Buffered, not yet written: the write happens at the flush.
            CHILD_CHECK(std::fputs("a line for a full disk\n", stream) >= 0);
            errno = 0;
            CHILD_CHECK(CloseStream(stream) == EOF);
            CHILD_CHECK(errno == ENOSPC);
            const bool open = fcntl(fd, F_GETFD) != -1;
            CHILD_CHECK(open == c.leftOpen);
            if (open) {
                // The caller still owns it: the bytes are still there to be
                // flushed (and fail again), and fclose is the caller's.
                CHILD_CHECK(SyncBeforeClose(stream) == EOF);
                std::fclose(stream);
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}
