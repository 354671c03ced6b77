// Tests of the fork policy: the fork generation, and what a forked child finds
// of a ForkRenewedSection that another thread of its parent held at the fork.
#include "brx/osdep/ForkPolicy.h"

#include "support/BlockedCall.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace halvane::test;
using qo::brx::osdep::ForkCopy;
using qo::brx::osdep::ForkGeneration;
using qo::brx::osdep::ForkRenewedSection;

class ForkPolicyTest : public BoundedIsolatedTest {};

// Forks; the child runs `body` under a time limit and ends with its result.
// Returns the child's exit status, 128 + signal when it was killed.
template <typename Body>
int ForkAndRun(Body body)
{
    return RunInChild([&] {
        alarm(10);
        return body();
    });
}

TEST_F(ForkPolicyTest, EachForkAddsOneGenerationInTheChildOnly)
{
    const uint32_t parent = ForkGeneration();
    EXPECT_EQ(ForkAndRun([parent] {
                  CHILD_CHECK_EQ(parent + 1, ForkGeneration());
                  CHILD_CHECK_EQ(0, ForkAndRun([parent] {
                                     CHILD_CHECK_EQ(parent + 2, ForkGeneration());
                                     return 0;
                                 }));
                  return 0;
              }),
              0);
    EXPECT_EQ(ForkGeneration(), parent);
}

// Another thread holds the section from before the fork until the fork
// waits for it (ForkCopy::Whole: the forking thread asleep on the section) or
// is over (ForkCopy::AsLeft: the child says it runs, on a pipe that the
// holder waits on asleep, not looking meanwhile). The child must find it
// free either way; with ForkCopy::Whole the fork itself waits until the
// holder has given it back.
TEST_F(ForkPolicyTest, AChildFindsASectionHeldByAnotherThreadFree)
{
    for (const ForkCopy copy : {ForkCopy::AsLeft, ForkCopy::Whole}) {
        SCOPED_TRACE(copy == ForkCopy::Whole ? "Whole" : "AsLeft");
        ForkRenewedSection section(copy);
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        std::atomic<bool> forked{false};
        const pid_t forker = ThreadId();
        int childRuns[2];
        ASSERT_EQ(pipe(childRuns), 0);
        std::thread holder([&] {
            section.Lock();
            held = true;
            if (copy == ForkCopy::Whole) {
                WaitUntilBlockedIn(getpid(), forker, BlockingCall::kFutex);
            } else {
                struct pollfd child = {childRuns[0], POLLIN, 0};
                EXPECT_EQ(poll(&child, 1, kBlockedWaitMilliseconds), 1) << "no child while the section was held";
            }
            released = true;
            section.Unlock();
            // Alive until the fork is over: a thread that ended unjoined in
            // the parent's copy is a leak to ThreadSanitizer in the child.
            while (!forked) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(BecomesTrue(held, 10000));
        const int status = ForkAndRun([&] {
            // What the child saw of the holder when it was made.
            const bool waited = released.load();
            CHILD_CHECK_EQ(1, write(childRuns[1], "c", 1));
            section.Lock();
            section.Lock();
            const bool owned = section.IsOwnedByCurrentThread();
            section.Unlock();
            section.Unlock();
            // The child's section locks as a recursive lock.
            CHILD_CHECK(owned);
            CHILD_CHECK(!section.IsOwnedByCurrentThread());
            // Only ForkCopy::Whole waits for the holder.
            CHILD_CHECK_EQ(copy == ForkCopy::Whole, waited);
            return 0;
        });
        forked = true;
        holder.join();
        close(childRuns[0]);
        close(childRuns[1]);
        EXPECT_EQ(status, 0);
        // The parent's section is the same lock as before.
        section.Lock();
        EXPECT_TRUE(section.IsOwnedByCurrentThread());
        section.Unlock();
    }
}

// The forking thread itself held the section: in the child it is a fresh
// lock that no thread holds (the old one's owner id is not the child's).
TEST_F(ForkPolicyTest, ASectionTheForkingThreadHeldIsFreeInTheChild)
{
    ForkRenewedSection section(ForkCopy::AsLeft);
    section.Lock();
    EXPECT_EQ(ForkAndRun([&] {
                  CHILD_CHECK(!section.IsOwnedByCurrentThread());
                  std::atomic<bool> locked{false};
                  std::thread other([&] {
                      section.Lock();
                      locked = true;
                      section.Unlock();
                  });
                  other.join();
                  CHILD_CHECK(locked);
                  return 0;
              }),
              0);
    EXPECT_TRUE(section.IsOwnedByCurrentThread());
    section.Unlock();
}

} // namespace
