// Tests of the fork policy: the fork generation, and what a forked child finds
// of a ForkRenewedSection that another thread of its parent held at the fork.
#include "brx/osdep/ForkPolicy.h"

#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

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
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(body());
    }
    return WaitFor(child);
}

TEST_F(ForkPolicyTest, EachForkAddsOneGenerationInTheChildOnly)
{
    const uint32_t parent = ForkGeneration();
    EXPECT_EQ(ForkAndRun([parent] {
                  if (ForkGeneration() != parent + 1) {
                      return 1;
                  }
                  return ForkAndRun([parent] { return ForkGeneration() == parent + 2 ? 0 : 1; }) == 0 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(ForkGeneration(), parent);
}

// Another thread holds the section, from before the fork until well after
// it. The child must find it free either way; with ForkCopy::Whole the fork
// itself waits until the holder has given it back.
TEST_F(ForkPolicyTest, AChildFindsASectionHeldByAnotherThreadFree)
{
    for (const ForkCopy copy : {ForkCopy::AsLeft, ForkCopy::Whole}) {
        SCOPED_TRACE(copy == ForkCopy::Whole ? "Whole" : "AsLeft");
        ForkRenewedSection section(copy);
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        std::atomic<bool> forked{false};
        std::thread holder([&] {
            section.Lock();
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            released = true;
            section.Unlock();
            // Alive until the fork is over: a thread that ended unjoined in
            // the parent's copy is a leak to ThreadSanitizer in the child.
            while (!forked) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(BecomesTrue(held, 10000));
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            // What the child saw of the holder when it was made.
            const bool waited = released.load();
            section.Lock();
            section.Lock();
            const bool owned = section.IsOwnedByCurrentThread();
            section.Unlock();
            section.Unlock();
            if (!owned || section.IsOwnedByCurrentThread()) {
                _exit(1);
            }
            _exit(waited == (copy == ForkCopy::Whole) ? 0 : 2);
        }
        forked = true;
        const int status = WaitFor(child);
        holder.join();
        EXPECT_EQ(status, 0) << "1: the child's section does not lock as a recursive lock; 2: the fork did "
                             << (copy == ForkCopy::Whole ? "not wait for" : "wait for") << " the holder";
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
                  if (section.IsOwnedByCurrentThread()) {
                      return 1;
                  }
                  std::atomic<bool> locked{false};
                  std::thread other([&] {
                      section.Lock();
                      locked = true;
                      section.Unlock();
                  });
                  other.join();
                  return locked ? 0 : 2;
              }),
              0);
    EXPECT_TRUE(section.IsOwnedByCurrentThread());
    section.Unlock();
}

} // namespace
