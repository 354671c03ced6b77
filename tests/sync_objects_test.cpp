// Tests of the tracer's lock classes: time-outs that are not honoured, the
// attribute, recursion, the replacement name of null and empty names, the
// initially-owned flag and its failure, used through the base class.
#include "trace/SyncObjects.h"

#include "brx/osdep/Mutex.h"
#include "brx/osdep/PosixError.h"
#include "support/BlockedCall.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace halvane::test;
using qo::brx::WideString;
using qo::brx::osdep::QueryMutexEntry;
using Toolyard::CqoCS;
using Toolyard::CqoMutex;
using Toolyard::CqoSyncObject;

namespace {

// While this thread holds `held`, another thread's Lock(0) on `contender`
// must wait; after Unlock it must get the lock and answer 1.
void ExpectZeroTimeOutWaits(CqoSyncObject& held, CqoSyncObject& contender)
{
    EXPECT_EQ(held.Lock(0xFFFFFFFFu), 1);
    std::atomic<bool> acquired{false};
    std::atomic<int> answer{-1};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = ThreadId();
        answer = contender.Lock(0);
        acquired = true;
        contender.Unlock();
    });
    // Asleep on the held lock, not given up or through.
    EXPECT_TRUE(WaitUntilBlockedIn(otherTid, BlockingCall::kFutex)) << "a time-out of 0 gave up or got a held lock";
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(held.Unlock(), 0);
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    other.join();
    EXPECT_EQ(answer.load(), 1);
}

class SyncObjectsTest : public BoundedIsolatedTest {};

} // namespace

TEST_F(SyncObjectsTest, CriticalSectionWaitsRecursesAndIgnoresStrangers)
{
    std::unique_ptr<CqoSyncObject> section(new CqoCS);
    EXPECT_EQ(static_cast<CqoCS&>(*section).Attribute(), 0);
    section->SetAttribute(7);
    EXPECT_EQ(static_cast<CqoCS&>(*section).Attribute(), 7);

    ExpectZeroTimeOutWaits(*section, *section);

    EXPECT_EQ(section->Lock(0), 1);
    EXPECT_EQ(section->Lock(0), 1) << "the owner locks again";
    int strangerAnswer = -1;
    std::thread stranger([&] { strangerAnswer = section->Unlock(); });
    stranger.join();
    EXPECT_EQ(strangerAnswer, 0);
    EXPECT_EQ(section->Unlock(), 0);
    // Still held once: another thread must wait for the second Unlock.
    std::atomic<bool> acquired{false};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = ThreadId();
        section->Lock(0);
        acquired = true;
        section->Unlock();
    });
    EXPECT_TRUE(WaitUntilBlockedIn(otherTid, BlockingCall::kFutex));
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(section->Unlock(), 0);
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    other.join();
}

TEST_F(SyncObjectsTest, NullAndEmptyNamesAreOneUnnamedMutex)
{
    std::unique_ptr<CqoSyncObject> fromNull(new CqoMutex(nullptr, 0));
    std::unique_ptr<CqoSyncObject> fromEmpty(new CqoMutex(L"", 0));
    EXPECT_EQ(static_cast<CqoMutex&>(*fromNull).Attribute(), 0);
    EXPECT_TRUE(Exists("/var/tmp/velmar/shared/mutex/UNNAMED_MUTEX"));
    EXPECT_EQ(QueryMutexEntry(WideString(L"UNNAMED_MUTEX")).openCount, 2u);
    EXPECT_TRUE(FileLockIsFree("/var/tmp/velmar/shared/mutex/UNNAMED_MUTEX")) << "constructing does not lock";

    ExpectZeroTimeOutWaits(*fromNull, *fromEmpty);
    ExpectZeroTimeOutWaits(*fromEmpty, *fromNull);

    fromNull.reset();
    fromEmpty.reset();
    EXPECT_FALSE(QueryMutexEntry(WideString(L"UNNAMED_MUTEX")).present);
    EXPECT_TRUE(Exists("/var/tmp/velmar/shared/mutex/UNNAMED_MUTEX")) << "the lock file stays";
}

TEST_F(SyncObjectsTest, InitiallyOwnedMutexIsHeldWhenConstructed)
{
    const std::string file = "/var/tmp/velmar/shared/mutex/trace.log";
    for (int32_t flag : {1, -1}) {
        CqoMutex mutex(L"trace.log", flag);
        EXPECT_EQ(QueryMutexEntry(WideString(L"trace.log")).holdCount, 1u) << "flag " << flag;
        EXPECT_FALSE(FileLockIsFree(file)) << "flag " << flag;
        EXPECT_EQ(mutex.Lock(0xFFFFFFFFu), 1) << "the owner locks again";
        EXPECT_EQ(mutex.Unlock(), 0);
        EXPECT_EQ(mutex.Unlock(), 0);
        EXPECT_TRUE(FileLockIsFree(file));
    }
    CqoMutex notOwned(L"trace.log", 0);
    EXPECT_EQ(QueryMutexEntry(WideString(L"trace.log")).holdCount, 0u);
    EXPECT_TRUE(FileLockIsFree(file));
}

TEST_F(SyncObjectsTest, FailedInitialLockDestroysTheMutexAgain)
{
    // This thread already holds the name through another object, so the
    // initial Lock is refused; the half-built object must leave no trace.
    CqoMutex holder(L"Contended", 1);
    try {
        CqoMutex second(L"Contended", 1);
        ADD_FAILURE() << "constructed and locked a name its thread holds";
    } catch (const qo::brx::osdep::PosixError& error) {
        EXPECT_EQ(error.GetOSError(), EDEADLK);
    }
    EXPECT_EQ(QueryMutexEntry(WideString(L"Contended")).openCount, 1u);
    EXPECT_EQ(QueryMutexEntry(WideString(L"Contended")).holdCount, 1u);
    EXPECT_EQ(holder.Unlock(), 0);
    EXPECT_TRUE(FileLockIsFree("/var/tmp/velmar/shared/mutex/Contended"));
}
