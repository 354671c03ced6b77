// The closing rule when the flush before the sync fails: a stream whose
// buffered bytes cannot be written (a full device) is flushed first on a
// real-time kernel, on an ordinary one by fclose; either way the owner's
// Close reports the failure with ENOSPC and the stream is closed exactly
// once. /dev/full takes the part of the full disk: every write fails with
// ENOSPC.
#include "brx/osdep/UniqueFile.h"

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
using qo::brx::osdep::UniqueFile;

namespace {

class CloseRuleTest : public IsolatedTest {};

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
