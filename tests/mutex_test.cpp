// Tests of the named mutex and its building blocks: CriticalSection
// recursion and ownership, the counted reference, and Mutex within a process
// (recursion, threads, names differing in case, the registry, the refused
// second object) and across real processes (a waiting process, a holder killed
// with SIGKILL, a program exec'd by a holder). Every wait is bounded: waiting
// children carry alarms, and the fixture arms one for the whole case.
#include "brx/osdep/CriticalSection.h"
#include "brx/osdep/Mutex.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/RefCounted.h"
#include "brx/osdep/SharedFiles.h"
#include "support/BlockedCall.h"
#include "support/Emulation.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "trace/SyncObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvane::test;
using qo::brx::WideString;
using qo::brx::osdep::CountedRef;
using qo::brx::osdep::CriticalSection;
using qo::brx::osdep::Mutex;
using qo::brx::osdep::PosixError;
using qo::brx::osdep::QueryMutexEntry;
using qo::brx::osdep::RefCountedThreadSafePolicy;

namespace {

// The lock files' directory, with the slash a name is put after.
const std::string kLockDirectory = std::string(kMutexDirectory) + "/";

std::string LockFile(const char* name) { return kLockDirectory + name; }

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits up to `milliseconds` for one byte on the descriptor.
bool ByteArrives(int fd, int milliseconds)
{
    struct pollfd waiting = {fd, POLLIN, 0};
    char byte;
    return poll(&waiting, 1, milliseconds) == 1 && read(fd, &byte, 1) == 1;
}

// A child that runs alongside the case (a holder, a waiting locker, a process
// that stops to be traced), where RunInChild waits for its child at once. The
// body reports failed conditions with CHILD_CHECK through a pipe of the
// child's own, as in RunInChild; the parent passes them on when it has seen
// the child end, in Wait or, for a child still running at the end of its
// scope (a case that stopped early), after killing it there. A body that
// never returns is ended by the parent with a signal.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<int()>& body)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        std::fflush(nullptr);
        pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            close(report[0]);
            close(report[1]);
            return;
        }
        if (pid == 0) {
            close(report[0]);
            detail::RunChildBody(report[1], body);
        }
        close(report[1]);
        reports = report[0];
    }

    ~ForkedChild()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            WaitFor(pid);
            PassOnReports();
        }
        if (reports >= 0) {
            close(reports);
        }
    }

    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t Pid() const { return pid; }

    // Waits for the end of the child: its exit status, or 128 + the signal
    // that ended it (-1 when there is no child to wait for).
    int Wait()
    {
        if (pid <= 0 || reaped) {
            ADD_FAILURE() << "no child to wait for";
            return -1;
        }
        const int status = WaitFor(pid);
        reaped = true;
        PassOnReports();
        return status;
    }

private:
    void PassOnReports() { detail::CollectChildReport(reports); }

    pid_t pid = -1;
    bool reaped = false;
    int reports = -1;
};

// In a forked child: switches to `user` (root stays root; gxuser gets its
// group qo), or ends the child.
void BecomeUser(uid_t user)
{
    if (user == 0) {
        return;
    }
    const gid_t groups[] = {kQoGroupId};
    const bool switched = user == kTestUserId
                              ? setgroups(0, nullptr) == 0 && setgid(kTestGroupId) == 0 && setuid(kTestUserId) == 0
                              : setgroups(1, groups) == 0 && setgid(kGxUserId) == 0 && setuid(kGxUserId) == 0;
    if (!switched) {
        ChildFailure("switching to user " + std::to_string(user) + " failed: " + std::strerror(errno));
        _exit(97);
    }
}

// The file name of a lock name (ASCII).
std::string NarrowName(const wchar_t* name)
{
    std::string narrow;
    for (; *name != L'\0'; ++name) {
        narrow += static_cast<char>(*name);
    }
    return narrow;
}

// A process of `user` that constructs the named mutex, locks it (giving up
// after `alarmSeconds`), reports 'L' on `reportFd`, and then holds it until a
// byte arrives on `releaseFd` (or forever when releaseFd is -1).
ForkedChild StartHolder(const wchar_t* name, int reportFd, int releaseFd, unsigned alarmSeconds, uid_t user = 0)
{
    return ForkedChild([&] {
        BecomeUser(user);
        alarm(alarmSeconds);
        Mutex mutex{WideString(name)};
        mutex.Lock();
        alarm(0);
        if (!CHILD_CHECK_EQ(1, write(reportFd, "L", 1))) {
            return 2;
        }
        if (releaseFd < 0) {
            for (;;) {
                pause();
            }
        }
        char byte;
        if (!CHILD_CHECK_EQ(1, read(releaseFd, &byte, 1))) {
            return 3;
        }
        mutex.Unlock();
        return 0;
    });
}

// Whether another process that locks the name has to wait: a child that
// locks it is seen asleep in flock, and then killed. (A fixed time given to
// the child instead could pass on a slow machine before it reached the lock.)
bool LockerWaits(const wchar_t* name)
{
    ForkedChild locker([name] {
        alarm(20);
        Mutex mutex{WideString(name)};
        mutex.Lock();
        mutex.Unlock();
        return 0;
    });
    return WaitUntilBlockedIn(locker.Pid(), BlockingCall::kFlock);
}

// Runs in a child: locks the name within `milliseconds`, else the timer's
// SIGALRM ends the child (status 128 + SIGALRM).
int LockInChild(const wchar_t* name, int milliseconds)
{
    return RunInChild([&] {
        struct itimerval deadline = {};
        deadline.it_value.tv_sec = milliseconds / 1000;
        deadline.it_value.tv_usec = (milliseconds % 1000) * 1000;
        setitimer(ITIMER_REAL, &deadline, nullptr);
        Mutex mutex{WideString(name)};
        mutex.Lock();
        mutex.Unlock();
        return 0;
    });
}

// The kernel's current (possibly boosted) priority of a thread: field 18 of
// its stat line; for SCHED_FIFO priority p it is -1 - p.
long CurrentPriorityOf(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int index = 3; index <= 18 && fields >> field; ++index) {
    }
    return std::stol(field);
}

bool RunAtFifoPriority(int priority)
{
    struct sched_param parameters = {};
    parameters.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

void SendByte(int fd)
{
    // From either thread of the child: its partner would wait for the byte.
    if (!CHILD_CHECK_EQ(1, write(fd, "x", 1))) {
        _exit(95);
    }
}

void AwaitByte(int fd)
{
    char byte;
    if (!CHILD_CHECK_EQ(1, read(fd, &byte, 1))) {
        _exit(96);
    }
}

// In a child: a low-priority thread holds a CriticalSection while a
// high-priority thread waits for it. Exit 1 when the holder's priority was
// raised to the waiter's (inheritance), 0 when it was not, 77 when real-time
// priorities are not available here.
int HolderIsBoosted(bool realtime)
{
    return RunInChild([realtime] {
        alarm(5);
        if (!CHILD_CHECK(UseKernel(realtime))) {
            return 90;
        }
        CriticalSection section;
        int locked[2], read[2], done[2];
        if (!CHILD_CHECK(pipe(locked) == 0 && pipe(read) == 0 && pipe(done) == 0)) {
            return 91;
        }
        std::atomic<long> holderTid{0};
        std::atomic<long> boosted{0};
        std::atomic<bool> permitted{true};
        // Both threads only ever block (never spin) while they run at a
        // real-time priority.
        std::thread holder([&] {
            if (!RunAtFifoPriority(10)) {
                permitted = false;
            }
            holderTid = static_cast<long>(syscall(SYS_gettid));
            section.Lock();
            SendByte(locked[1]);
            AwaitByte(read[0]);
            boosted = CurrentPriorityOf(holderTid);
            section.Unlock();
        });
        AwaitByte(locked[0]);
        if (!permitted) {
            SendByte(read[1]);
            holder.join();
            return 77;
        }
        std::atomic<pid_t> waiterTid{0};
        std::thread waiter([&] {
            RunAtFifoPriority(30);
            waiterTid = ThreadId();
            section.Lock();
            section.Unlock();
            SendByte(done[1]);
        });
        WaitUntilBlockedIn(waiterTid, BlockingCall::kFutex); // asleep in Lock
        SendByte(read[1]);
        holder.join();
        AwaitByte(done[0]);
        waiter.join();
        // The answer is the status.
        if (boosted.load() == -1 - 30) {
            return 1;
        }
        if (boosted.load() == -1 - 10) {
            return 0;
        }
        ChildFailure("the holder ran at priority " + std::to_string(boosted.load()) +
                     ", neither its own (-11) nor the waiter's (-31)");
        return 92;
    });
}

class MutexTest : public BoundedIsolatedTest {};

struct Counted : RefCountedThreadSafePolicy {
    explicit Counted(std::atomic<int>& destroyedCount) : destroyed(destroyedCount) {}
    ~Counted() override { destroyed.fetch_add(1); }
    std::atomic<int>& destroyed;
};

} // namespace

TEST(CriticalSectionTest, OwnerLocksRecursivelyAndOthersWaitForTheLastUnlock)
{
    CriticalSection section;
    EXPECT_FALSE(section.IsOwnedByCurrentThread());
    section.Lock();
    section.Lock();
    EXPECT_TRUE(section.IsOwnedByCurrentThread());

    std::atomic<bool> acquired{false};
    std::atomic<bool> release{false};
    std::atomic<int> strangerUnlock{-1};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = ThreadId();
        EXPECT_FALSE(section.IsOwnedByCurrentThread());
        strangerUnlock = section.Unlock(); // not the owner: nothing happens
        section.Lock();
        acquired = true;
        EXPECT_TRUE(section.IsOwnedByCurrentThread());
        while (!release.load()) {
            Pause(1);
        }
        section.Unlock();
    });
    // Asleep on the held lock: the case sees the wait itself, not a moment
    // in which the other thread may not have reached it yet.
    EXPECT_TRUE(WaitUntilBlockedIn(otherTid, BlockingCall::kFutex));
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(strangerUnlock.load(), 0);
    EXPECT_TRUE(section.IsOwnedByCurrentThread()) << "a stranger's Unlock took nothing away";
    EXPECT_EQ(section.Unlock(), 0);
    EXPECT_FALSE(BecomesTrue(acquired, 40)) << "one Lock is still held";
    EXPECT_EQ(section.Unlock(), 0);
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    EXPECT_FALSE(section.IsOwnedByCurrentThread());
    EXPECT_EQ(section.Unlock(), 0) << "no longer the owner";
    release = true;
    other.join();
}

TEST(CriticalSectionTest, PriorityInheritanceExactlyOnARealtimeKernel)
{
    const int ordinary = HolderIsBoosted(/*realtime=*/false);
    if (ordinary == 77) {
        GTEST_SKIP() << "SCHED_FIFO is not permitted here";
    }
    EXPECT_EQ(ordinary, 0) << "the default protocol boosted the holder";
    EXPECT_EQ(HolderIsBoosted(/*realtime=*/true), 1) << "no priority inheritance on a real-time kernel";
}

TEST(RefCountedTest, LastReleaseDestroysOnceAcrossThreads)
{
    std::atomic<int> destroyed{0};
    Counted* object = new Counted(destroyed);
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    {
        CountedRef<Counted> first(object);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([first] {
                for (int i = 0; i < 2000; ++i) {
                    CountedRef<Counted> copy(first);
                    CountedRef<Counted> moved(std::move(copy));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(destroyed.load(), 0);
        CountedRef<Counted> empty;
        empty.Reset();
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(MutexTest, RecursionInOneThreadGivesTheFileLockBackOnce)
{
    Mutex mutex{WideString(L"Recursive")};
    const std::string file = LockFile("Recursive");
    EXPECT_TRUE(Exists(file));
    EXPECT_TRUE(FileLockIsFree(file)) << "constructing does not lock";
    mutex.Lock();
    mutex.Lock();
    EXPECT_EQ(QueryMutexEntry(WideString(L"Recursive")).holdCount, 2u);
    EXPECT_FALSE(FileLockIsFree(file));
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_FALSE(FileLockIsFree(file)) << "one Lock is still held";
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_TRUE(FileLockIsFree(file));
    EXPECT_EQ(QueryMutexEntry(WideString(L"Recursive")).holdCount, 0u);
    EXPECT_EQ(mutex.Unlock(), 0) << "an Unlock too many changes nothing";
    EXPECT_EQ(QueryMutexEntry(WideString(L"Recursive")).holdCount, 0u);
}

TEST_F(MutexTest, SecondThreadWaitsUntilTheFirstHasUnlockedCompletely)
{
    Mutex first{WideString(L"Threads")};
    first.Lock();
    first.Lock();
    std::atomic<bool> acquired{false};
    std::atomic<int> strangerUnlock{-1};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = ThreadId();
        Mutex second{WideString(L"Threads")};
        // This thread does not hold the name: its Unlock must not release it.
        strangerUnlock = second.Unlock();
        second.Lock();
        acquired = true;
        second.Unlock();
    });
    // Asleep on the held lock: the case sees the wait itself, not a moment
    // in which the other thread may not have reached it yet.
    EXPECT_TRUE(WaitUntilBlockedIn(otherTid, BlockingCall::kFutex));
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(strangerUnlock.load(), 0);
    EXPECT_FALSE(FileLockIsFree(LockFile("Threads")));
    first.Unlock();
    EXPECT_FALSE(BecomesTrue(acquired, 40));
    first.Unlock();
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    other.join();
    EXPECT_EQ(QueryMutexEntry(WideString(L"Threads")).openCount, 1u);
}

TEST_F(MutexTest, StrangerUnlockOfTheHoldersOwnObjectTakesNothing)
{
    // One object shared by two threads: while one locks and unlocks it, the
    // other keeps calling Unlock on it. The stranger must never give the
    // holder's hold away, and its test of "do I hold this?" must not read
    // the holder's bookkeeping unsynchronised.
    Mutex shared{WideString(L"SharedObject")};
    std::atomic<bool> stop{false};
    std::atomic<int> strangerResults{0};
    std::thread stranger([&] {
        while (!stop.load()) {
            strangerResults.fetch_add(shared.Unlock() == 0 ? 0 : 1);
        }
    });
    for (int round = 0; round < 1000; ++round) {
        shared.Lock();
        shared.Lock();
        ASSERT_EQ(QueryMutexEntry(WideString(L"SharedObject")).holdCount, 2u) << "round " << round;
        shared.Unlock();
        ASSERT_EQ(QueryMutexEntry(WideString(L"SharedObject")).holdCount, 1u) << "round " << round;
        shared.Unlock();
    }
    stop = true;
    stranger.join();
    EXPECT_EQ(strangerResults.load(), 0);
    EXPECT_EQ(QueryMutexEntry(WideString(L"SharedObject")).holdCount, 0u);
    EXPECT_TRUE(FileLockIsFree(LockFile("SharedObject")));
}

TEST_F(MutexTest, RegistryEntryLivesWithTheObjectsOfTheName)
{
    const WideString name(L"Registered");
    EXPECT_FALSE(QueryMutexEntry(name).present);
    {
        Mutex one{name};
        EXPECT_EQ(QueryMutexEntry(name).openCount, 1u);
        {
            Mutex two{name};
            EXPECT_EQ(QueryMutexEntry(name).openCount, 2u);
        }
        EXPECT_EQ(QueryMutexEntry(name).openCount, 1u);
        {
            // Dropped while it holds the name twice: both holds go with it,
            // so that the object left can lock the name.
            Mutex nested{name};
            nested.Lock();
            nested.Lock();
        }
        EXPECT_EQ(QueryMutexEntry(name).holdCount, 0u);
        EXPECT_TRUE(FileLockIsFree(LockFile("Registered")));
        one.Lock();
        EXPECT_EQ(QueryMutexEntry(name).holdCount, 1u);
        // Dropped while held: its holds go with it.
    }
    EXPECT_FALSE(QueryMutexEntry(name).present);
    EXPECT_TRUE(Exists(LockFile("Registered"))) << "the lock file stays";
    EXPECT_TRUE(FileLockIsFree(LockFile("Registered")));
    // A new object of the name starts afresh.
    Mutex again{name};
    again.Lock();
    EXPECT_EQ(QueryMutexEntry(name).holdCount, 1u);
    again.Unlock();
}

TEST_F(MutexTest, NamesDifferingInCaseShareTheEntryButNotTheFile)
{
    Mutex lower{WideString(L"CaseName")};
    Mutex upper{WideString(L"CASENAME")};
    EXPECT_EQ(QueryMutexEntry(WideString(L"casename")).openCount, 2u);
    EXPECT_TRUE(Exists(LockFile("CaseName")));
    EXPECT_TRUE(Exists(LockFile("CASENAME")));

    lower.Lock();
    // Other processes see two mutexes.
    EXPECT_TRUE(FileLockIsFree(LockFile("CASENAME")));
    EXPECT_FALSE(FileLockIsFree(LockFile("CaseName")));
    // In this process one thread lock: another thread waits.
    std::atomic<bool> acquired{false};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = ThreadId();
        upper.Lock();
        acquired = true;
        upper.Unlock();
    });
    // Asleep on the held lock: the case sees the wait itself, not a moment
    // in which the other thread may not have reached it yet.
    EXPECT_TRUE(WaitUntilBlockedIn(otherTid, BlockingCall::kFutex));
    EXPECT_FALSE(acquired.load());
    lower.Unlock();
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    other.join();
}

TEST_F(MutexTest, SecondObjectOfANameHeldByTheSameThreadIsRefused)
{
    Mutex holder{WideString(L"SameThread")};
    Mutex second{WideString(L"SameThread")};
    Mutex otherCase{WideString(L"samethread")};
    holder.Lock();
    for (Mutex* refused : {&second, &otherCase}) {
        try {
            refused->Lock();
            ADD_FAILURE() << "a second object locked a name its thread holds";
            refused->Unlock();
        } catch (const PosixError& error) {
            EXPECT_EQ(error.GetOSError(), EDEADLK);
            EXPECT_STREQ(error.SourceFile(), "qo/brx/osdep/Mutex");
        }
        EXPECT_EQ(refused->Unlock(), 0);
    }
    // The refusals took nothing: the holder still holds exactly once.
    EXPECT_EQ(QueryMutexEntry(WideString(L"SameThread")).holdCount, 1u);
    EXPECT_FALSE(FileLockIsFree(LockFile("SameThread")));
    holder.Lock();
    holder.Unlock();
    holder.Unlock();
    EXPECT_TRUE(FileLockIsFree(LockFile("SameThread")));

    // Once the name is free, the second object works, also for other threads.
    second.Lock();
    EXPECT_FALSE(FileLockIsFree(LockFile("SameThread")));
    std::atomic<bool> acquired{false};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = ThreadId();
        holder.Lock();
        acquired = true;
        holder.Unlock();
    });
    // Asleep on the held lock: the case sees the wait itself, not a moment
    // in which the other thread may not have reached it yet.
    EXPECT_TRUE(WaitUntilBlockedIn(otherTid, BlockingCall::kFutex));
    EXPECT_FALSE(acquired.load());
    second.Unlock();
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    other.join();
}

TEST_F(MutexTest, AnotherProcessWaitsWhileAChildHoldsTheName)
{
    int report[2], release[2], waiterReport[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(waiterReport), 0);
    ForkedChild holder = StartHolder(L"AcrossProcesses", report[1], release[0], 5);
    ASSERT_TRUE(ByteArrives(report[0], 5000)) << "the holder did not lock";
    ForkedChild waiter = StartHolder(L"AcrossProcesses", waiterReport[1], release[0], 5);
    EXPECT_TRUE(WaitUntilBlockedIn(waiter.Pid(), BlockingCall::kFlock));
    EXPECT_FALSE(ByteArrives(waiterReport[0], 60)) << "the waiter locked while the holder held";
    ASSERT_EQ(write(release[1], "H", 1), 1); // one byte: only the holder can take it
    EXPECT_TRUE(ByteArrives(waiterReport[0], 5000)) << "the waiter never got the name";
    ASSERT_EQ(write(release[1], "W", 1), 1);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(waiter.Wait(), 0);
    for (int fd : {report[0], report[1], release[0], release[1], waiterReport[0], waiterReport[1]}) {
        close(fd);
    }
}

TEST_F(MutexTest, HolderKilledWithSigkillDoesNotBlockTheNext)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ForkedChild holder = StartHolder(L"Killed", report[1], -1, 5);
    ASSERT_TRUE(ByteArrives(report[0], 5000));
    EXPECT_TRUE(LockerWaits(L"Killed")) << "the name was free while held";
    kill(holder.Pid(), SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_EQ(LockInChild(L"Killed", 10000), 0);
    close(report[0]);
    close(report[1]);
}

TEST_F(MutexTest, ProgramExecdByAHolderDoesNotKeepTheNameAfterItDies)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ForkedChild holder([&] {
        alarm(5);
        Mutex mutex{WideString(L"Execd")};
        mutex.Lock();
        alarm(0);
        const pid_t program = fork();
        if (program == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            // The report pipe is still open here: only exec closes it.
            ChildFailure(std::string("/bin/sleep: ") + std::strerror(errno));
            _exit(127);
        }
        if (!CHILD_CHECK(write(report[1], &program, sizeof program) == static_cast<ssize_t>(sizeof program))) {
            return 2;
        }
        for (;;) {
            pause();
        }
    });
    pid_t program = -1;
    struct pollfd waiting = {report[0], POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1);
    ASSERT_EQ(read(report[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    // Asleep in the exec'd program, not in the holder's copy before exec.
    ASSERT_TRUE(WaitUntilBlockedIn(program, BlockingCall::kSleep));
    EXPECT_TRUE(LockerWaits(L"Execd")) << "the holder did not hold the name";
    kill(holder.Pid(), SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    EXPECT_EQ(kill(program, 0), 0) << "the exec'd program is still running";
    EXPECT_EQ(LockInChild(L"Execd", 10000), 0) << "the exec'd program kept the lock";
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0); // reaped here only if it is our child; harmless otherwise
    close(report[0]);
    close(report[1]);
}

TEST_F(MutexTest, ChildForkedDuringAHoldLeavesTheParentsLockAlone)
{
    // The child shares the held description and inherits the registry that
    // says "held": it must neither give the lock away nor wait forever.
    Mutex* inherited = new Mutex(WideString(L"Forked"));
    inherited->Lock();
    const int status = RunInChild([&] {
        alarm(2);
        if (!CHILD_CHECK_EQ(0, inherited->Unlock())) {
            return 1;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0) {
                    Mutex own{WideString(L"Forked")};
                    own.Lock();
                } else {
                    inherited->Lock();
                }
                ChildFailure(attempt == 0 ? "a new object locked the name that the parent holds"
                                          : "the inherited object locked the name that the parent holds");
                return 2;
            } catch (const PosixError& error) {
                if (!CHILD_CHECK_EQ(EDEADLK, error.GetOSError())) {
                    return 3;
                }
            }
        }
        delete inherited; // the destructor, too, leaves the parent's hold alone
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(FileLockIsFree(LockFile("Forked")));
    EXPECT_EQ(QueryMutexEntry(WideString(L"Forked")).holdCount, 1u);
    EXPECT_EQ(inherited->Unlock(), 0);
    EXPECT_TRUE(FileLockIsFree(LockFile("Forked")));
    delete inherited;
}

TEST_F(MutexTest, ObjectInheritedAcrossForkExcludesTheParent)
{
    // Built before the fork, as a function-local static of a program that
    // forks workers is: the child's copy must not share the parent's flock.
    Mutex shared{WideString(L"Inherited")};
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    const std::string released = "/tmp/inherited-released";
    unlink(released.c_str());
    ForkedChild child([&] {
        close(locked[1]);
        alarm(5);
        char byte;
        if (!CHILD_CHECK_EQ(1, read(locked[0], &byte, 1))) {
            return 3;
        }
        shared.Lock(); // must wait for the parent's Unlock
        const bool afterParent = access(released.c_str(), F_OK) == 0;
        shared.Unlock();
        return afterParent ? 0 : 1; // the answer is the status
    });
    close(locked[0]);
    shared.Lock();
    ASSERT_EQ(write(locked[1], "L", 1), 1);
    ASSERT_TRUE(WaitUntilBlockedIn(child.Pid(), BlockingCall::kFlock));
    WriteFile(released, "");
    shared.Unlock();
    close(locked[1]);
    EXPECT_EQ(child.Wait(), 0) << "the child got the name while the parent held it";
}

TEST_F(MutexTest, ObjectInheritedAcrossForkKeepsItsLockFile)
{
    // The child's first Lock opens the lock file anew. It must be the file the
    // object was built with, even when the shared directory named by the
    // environment has changed since: otherwise parent and child would lock
    // two different files under one name.
    Mutex shared{WideString(L"KeptFile")};
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    ForkedChild child([&] {
        close(locked[1]);
        setenv("QOBRXTMPSHAREDFILEDIR", "/tmp/moved-shared", 1);
        alarm(5);
        char byte;
        if (!CHILD_CHECK_EQ(1, read(locked[0], &byte, 1))) {
            return 3;
        }
        struct itimerval deadline = {};
        deadline.it_value.tv_usec = 300 * 1000;
        setitimer(ITIMER_REAL, &deadline, nullptr);
        shared.Lock(); // must wait for the parent: the timer ends the child
        return 1;      // locked beside the parent: the timer's SIGALRM was the answer
    });
    close(locked[0]);
    shared.Lock();
    ASSERT_EQ(write(locked[1], "L", 1), 1);
    EXPECT_EQ(child.Wait(), 128 + SIGALRM) << "the child locked while the parent held the name";
    shared.Unlock();
    close(locked[1]);
    EXPECT_FALSE(Exists("/tmp/moved-shared/mutex/KeptFile"));

    // A shared directory removed since the construction is made again by
    // the child's reopening, as a construction would make it.
    ResetFixedPaths();
    EXPECT_EQ(RunInChild([&] {
                  shared.Lock();
                  shared.Unlock();
                  return 0;
              }),
              0);
    EXPECT_TRUE(Exists(LockFile("KeptFile")));
}

// One object locked and unlocked in turn by a process, its child and that
// child's child: in each, the hold is that process's own, and its Unlock
// gives the file lock back, whichever fork generation held the name before.
TEST_F(MutexTest, EveryForkGenerationGivesItsOwnHoldBack)
{
    const std::string file = LockFile("Generations");
    Mutex shared{WideString(L"Generations")};
    const auto locksAndGivesBack = [&] {
        shared.Lock();
        const bool held = !FileLockIsFree(file);
        shared.Unlock();
        return held && FileLockIsFree(file) && QueryMutexEntry(WideString(L"Generations")).holdCount == 0;
    };
    ASSERT_TRUE(locksAndGivesBack());
    EXPECT_EQ(RunInChild([&] {
                  CHILD_CHECK(locksAndGivesBack());
                  CHILD_CHECK_EQ(0, RunInChild([&] {
                                     CHILD_CHECK(locksAndGivesBack());
                                     return 0;
                                 }));
                  return 0;
              }),
              0);
    EXPECT_TRUE(locksAndGivesBack());
}

TEST_F(MutexTest, FailedFileLockGivesTheThreadLockBack)
{
    // flock refuses a descriptor opened with O_PATH (EBADF). Putting one in
    // place of the object's own descriptor makes its Lock fail for real.
    Mutex failing{WideString(L"Failing")};
    const std::string file = LockFile("Failing");
    int own = -1;
    for (int fd = 0; fd < 1024 && own < 0; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && file == target) {
            own = fd;
        }
    }
    ASSERT_GE(own, 0) << "the object's descriptor of " << file;
    const int pathOnly = open(file.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(pathOnly, 0);
    ASSERT_EQ(dup3(pathOnly, own, O_CLOEXEC), own);
    close(pathOnly);
    try {
        failing.Lock();
        ADD_FAILURE() << "locked through a descriptor flock refuses";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.GetOSError(), EBADF);
        EXPECT_STREQ(error.SourceFile(), "qo/brx/osdep/Mutex");
    }
    EXPECT_EQ(QueryMutexEntry(WideString(L"Failing")).holdCount, 0u);
    // The thread lock was given back: another thread gets the name at once.
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        Mutex working{WideString(L"Failing")};
        working.Lock();
        acquired = true;
        working.Unlock();
    });
    EXPECT_TRUE(BecomesTrue(acquired, 10000));
    other.join();
    EXPECT_TRUE(FileLockIsFree(file));
}

TEST_F(MutexTest, ChildForkedDuringAnotherThreadsBookkeepingCanUseMutexes)
{
    // Another thread keeps the registry busy (Lock and Unlock take its lock
    // for their bookkeeping); children forked meanwhile must find it free and
    // use any mutex at once. The busy thread does nothing else: the child of
    // a threaded process may meet other locks held at the fork (the C
    // library's converter lock, for one) that are not the library's to free.
    Mutex busyMutex{WideString(L"ForkBusy")};
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            busyMutex.Lock();
            busyMutex.Unlock();
        }
    });
    int hung = 0;
    for (int i = 0; i < 300 && hung == 0; ++i) {
        ForkedChild child([] {
            alarm(10);
            Mutex own{WideString(L"ForkChild")};
            own.Lock();
            own.Unlock();
            return 0;
        });
        hung += child.Wait() != 0;
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0) << "children stuck on a registry lock held by a thread they do not have";
}

namespace {


// A process of `user` that constructs the named mutex (reporting 'C': its
// descriptor now holds the file that the name named then), waits for a byte
// on `goFd`, locks (reporting 'L') and unlocks after one more byte on `goFd`.
ForkedChild StartLocker(const wchar_t* name, int reportFd, int goFd, uid_t user = 0)
{
    return ForkedChild([&] {
        BecomeUser(user);
        alarm(10);
        Mutex mutex{WideString(name)};
        char byte;
        if (!CHILD_CHECK_EQ(1, write(reportFd, "C", 1)) || !CHILD_CHECK_EQ(1, read(goFd, &byte, 1))) {
            return 2;
        }
        mutex.Lock();
        if (!CHILD_CHECK_EQ(1, write(reportFd, "L", 1)) || !CHILD_CHECK_EQ(1, read(goFd, &byte, 1))) {
            return 3;
        }
        mutex.Unlock();
        return 0;
    });
}

struct Pipe {
    Pipe()
    {
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        }
    }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int Read() const { return fds[0]; }
    int Write() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

} // namespace

namespace {

// Waits up to five seconds for a tracer to hold the stopped `pid`: attached
// (TracerPid) and the child in a tracing stop, from which only the tracer
// lets it go on, so that none of its system calls escapes the tracer.
bool TracerAttached(pid_t pid)
{
    for (int waited = 0; waited < 5000; waited += 2) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool tracingStop = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) {
                tracingStop = line.find("t (tracing stop)") != std::string::npos;
            } else if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) != 0 && tracingStop) {
                return true;
            }
        }
        Pause(2);
    }
    return false;
}

// strace, attached to the child `pid` that has stopped itself with SIGSTOP,
// with `options` (its log goes to `log`). The tracer ends with the child.
ForkedChild TraceStoppedChild(pid_t pid, const std::vector<std::string>& options, const std::string& log)
{
    return ForkedChild([pid, options, log] {
        ExecStrace(pid, options, log);
        ChildFailure(std::string("strace: ") + std::strerror(errno));
        return 127;
    });
}

// Waits for the child to stop itself (raise(SIGSTOP)): the tracer is started
// only then, so that it sees nothing of what the child did before.
bool StoppedItself(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Waits for the tracer to hold the stopped child, and resumes it.
bool ResumeUnderTracer(pid_t pid) { return TracerAttached(pid) && kill(pid, SIGCONT) == 0; }

// Whether a line of the strace log holds both texts.
bool LogHasCall(const std::string& log, const std::string& call, const std::string& outcome)
{
    std::ifstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(call) != std::string::npos && line.find(outcome) != std::string::npos) {
            return true;
        }
    }
    ADD_FAILURE() << "no call with " << call << " and " << outcome << " in " << log;
    return false;
}

} // namespace

namespace {

// The entries of the lock directory, sorted.
std::vector<std::string> LockDirectoryEntries()
{
    std::vector<std::string> names;
    if (DIR* listing = opendir(kLockDirectory.c_str())) {
        while (const struct dirent* entry = readdir(listing)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..") {
                names.push_back(entryName);
            }
        }
        closedir(listing);
    } else {
        ADD_FAILURE() << kLockDirectory << ": " << std::strerror(errno);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Makes the lock file of `name` as `user`'s first use of it (the lock
// directory itself is root's).
void MakeLockFileAs(uid_t user, const wchar_t* name)
{
    ResetFixedPaths();
    qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
    ASSERT_EQ(RunInChild([user, name] {
                  BecomeUser(user);
                  Mutex first{WideString(name)};
                  return 0;
              }),
              0);
    ASSERT_EQ(OwnerOf(kLockDirectory + NarrowName(name)), user);
}

// What `user` tries against another user's lock file at `file`: unlinking
// it, renaming it away, and renaming a file of its own over it. 0 when each
// is refused with EPERM (the child reports each that was not).
int FormerOwnerAttempts(uid_t user, const std::string& file)
{
    return RunAsUser(user, [&] {
        const std::string own = kLockDirectory + "own";
        const int made = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!CHILD_CHECK(made >= 0)) {
            return 10;
        }
        close(made);
        CHILD_CHECK(unlink(file.c_str()) != 0 && errno == EPERM);
        CHILD_CHECK(rename(file.c_str(), (kLockDirectory + "moved").c_str()) != 0 && errno == EPERM);
        CHILD_CHECK(rename(own.c_str(), file.c_str()) != 0 && errno == EPERM);
        unlink(own.c_str());
        return 0;
    });
}

} // namespace

// The lock file made by an unprivileged user's first use: root's first Lock
// makes it a file of its own (mode 0666), which the former owner can no
// longer unlink or rename (the sticky bit does not stop an owner, so it could
// before, and a new locker then made and locked a new file beside the
// holder). A root process that opened the old file before the replacement,
// and a root process that comes later, both wait for the holder.
TEST_F(MutexTest, LockFileOfAnotherUserBecomesTheHoldersOwn)
{
    for (const uid_t user : {kTestUserId, kGxUserId}) {
        SCOPED_TRACE(user);
        MakeLockFileAs(user, L"Foreign");
        const std::string file = LockFile("Foreign");
        struct stat before;
        ASSERT_EQ(lstat(file.c_str(), &before), 0);

        Pipe holderReport, holderGo, waiterReport, waiterGo;
        ForkedChild waiter = StartLocker(L"Foreign", waiterReport.Write(), waiterGo.Read());
        ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter was not built";
        ForkedChild holder = StartHolder(L"Foreign", holderReport.Write(), holderGo.Read(), 5);
        ASSERT_TRUE(ByteArrives(holderReport.Read(), 5000)) << "the holder did not lock";

        struct stat after;
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "the name still names the old file";
        EXPECT_EQ(OwnerOf(file), 0u);
        EXPECT_EQ(ModeOf(file), 0666u);
        EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{"Foreign"}) << "a leftover of the replacement";
        EXPECT_FALSE(FileLockIsFree(file)) << "the new file is not the one held";
        EXPECT_EQ(FormerOwnerAttempts(user, file), 0);
        EXPECT_TRUE(Exists(file));

        // The waiter's old file is free now, but the holder still holds the name.
        ASSERT_EQ(write(waiterGo.Write(), "g", 1), 1);
        // Asleep in flock: on the new file, since nobody holds the old one.
        EXPECT_TRUE(WaitUntilBlockedIn(waiter.Pid(), BlockingCall::kFlock));
        EXPECT_FALSE(ByteArrives(waiterReport.Read(), 300)) << "the waiter got the name beside the holder";
        EXPECT_TRUE(LockerWaits(L"Foreign")) << "a later locker got the name beside the holder";
        ASSERT_EQ(write(holderGo.Write(), "r", 1), 1);
        ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter never got the name";
        EXPECT_TRUE(LockerWaits(L"Foreign")) << "a later locker got the name beside the waiter";
        ASSERT_EQ(write(waiterGo.Write(), "r", 1), 1);
        EXPECT_EQ(LockInChild(L"Foreign", 5000), 0);
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_EQ(waiter.Wait(), 0);
        EXPECT_EQ(OwnerOf(file), 0u);
    }
}

// An unprivileged holder cannot exchange another unprivileged user's file in
// the sticky directory: it goes on with that file, and what stays is the
// check after flock. A process that opened the file and waited for it while
// its owner unlinked it opens the name again and holds the new file, so that
// a later locker waits for it.
TEST_F(MutexTest, RefusedReplacementLeavesTheFileAndTheCheckAfterFlock)
{
    MakeLockFileAs(kTestUserId, L"Unlinked");
    const std::string file = LockFile("Unlinked");

    Pipe holderReport, holderGo, waiterReport, waiterGo;
    ForkedChild holder = StartHolder(L"Unlinked", holderReport.Write(), holderGo.Read(), 5, kGxUserId);
    ASSERT_TRUE(ByteArrives(holderReport.Read(), 5000)) << "the holder did not lock";
    EXPECT_EQ(OwnerOf(file), kTestUserId) << "the refused exchange changed the file";
    EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{"Unlinked"}) << "a leftover of the refused exchange";
    ForkedChild waiter = StartLocker(L"Unlinked", waiterReport.Write(), waiterGo.Read(), kGxUserId);
    ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter was not built";
    ASSERT_EQ(write(waiterGo.Write(), "g", 1), 1); // it now waits for the holder

    ASSERT_EQ(RunAsUser(kTestUserId,
                        [&] {
                            CHILD_CHECK(unlink(file.c_str()) == 0);
                            return 0;
                        }),
              0);
    ASSERT_EQ(write(holderGo.Write(), "r", 1), 1);
    ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter never got the name";
    EXPECT_TRUE(Exists(file)) << "the waiter opened the name again";
    EXPECT_EQ(OwnerOf(file), kGxUserId);

    EXPECT_TRUE(LockerWaits(L"Unlinked")) << "a new locker got the name while the waiter held it";
    ASSERT_EQ(write(waiterGo.Write(), "r", 1), 1);
    EXPECT_EQ(LockInChild(L"Unlinked", 5000), 0);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(waiter.Wait(), 0);
}

// The replacement races with the former owner: between root's check and its
// exchange, the owner unlinks the old file and another process makes and
// locks a new one. The exchange then displaces that new file, whose holder
// is inside its turn: root must wait for it before its own turn begins. The
// window is widened by delaying root's next system call of the replacement
// (the getrandom that draws its temporary's name) with strace.
TEST_F(MutexTest, ReplacementWaitsForTheHolderOfAFileMadeInItsWindow)
{
    if (RunsUnderEmulator()) {
        // A tracer outside the emulator would delay the emulator's calls.
        GTEST_SKIP() << "delayed only on a kernel of the build's own architecture";
    }
    MakeLockFileAs(kTestUserId, L"Window");
    const std::string file = LockFile("Window");

    Pipe rootReport, rootGo;
    ForkedChild root([&] {
        alarm(10);
        Mutex mutex{WideString(L"Window")};
        raise(SIGSTOP); // until the tracer is attached
        mutex.Lock();
        char byte;
        if (!CHILD_CHECK_EQ(1, write(rootReport.Write(), "L", 1)) ||
            !CHILD_CHECK_EQ(1, read(rootGo.Read(), &byte, 1))) {
            return 2;
        }
        mutex.Unlock();
        return 0;
    });
    ASSERT_TRUE(StoppedItself(root.Pid()));
    ForkedChild tracer = TraceStoppedChild(
        root.Pid(), {"-e", "trace=getrandom", "-e", "inject=getrandom:delay_enter=1000000"}, "/dev/null");
    ASSERT_TRUE(ResumeUnderTracer(root.Pid())) << "strace did not attach";
    // Root holds the old file, has passed its check, and now waits in the
    // delayed call.
    for (int waited = 0; waited < 2000 && FileLockIsFree(file); waited += 10) {
        Pause(10);
    }
    ASSERT_FALSE(FileLockIsFree(file)) << "root did not lock the old file";
    ASSERT_TRUE(WaitUntilBlockedIn(root.Pid(), BlockingCall::kGetrandom));

    ASSERT_EQ(RunAsUser(kTestUserId,
                        [&] {
                            CHILD_CHECK(unlink(file.c_str()) == 0);
                            return 0;
                        }),
              0);
    Pipe otherReport, otherGo;
    ForkedChild other = StartHolder(L"Window", otherReport.Write(), otherGo.Read(), 5);
    ASSERT_TRUE(ByteArrives(otherReport.Read(), 500)) << "the new file's locker did not lock within the window";

    // Past the delayed call, asleep in flock on the new file (root holds the
    // old one already).
    EXPECT_TRUE(WaitUntilBlockedIn(root.Pid(), BlockingCall::kFlock));
    EXPECT_FALSE(ByteArrives(rootReport.Read(), 1500)) << "root got the name beside the new file's holder";
    ASSERT_EQ(write(otherGo.Write(), "r", 1), 1);
    EXPECT_TRUE(ByteArrives(rootReport.Read(), 5000)) << "root never got the name";
    EXPECT_EQ(OwnerOf(file), 0u);
    EXPECT_TRUE(LockerWaits(L"Window")) << "a later locker got the name beside root";
    ASSERT_EQ(write(rootGo.Write(), "r", 1), 1);
    EXPECT_EQ(root.Wait(), 0);
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(tracer.Wait(), 0);
    EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{"Window"});
}

TEST_F(MutexTest, CreatorRemovesItsLockFileOnlyWhenNobodyHoldsIt)
{
    using qo::brx::osdep::LockFileLifetime;
    const std::string file = LockFile("Removed");

    // Held by another process when the creator goes: the file stays.
    auto* creator = new Mutex(WideString(L"Removed"), LockFileLifetime::RemovedByCreator);
    {
        Pipe report, go;
        ForkedChild other = StartLocker(L"Removed", report.Write(), go.Read());
        ASSERT_TRUE(ByteArrives(report.Read(), 5000));
        ASSERT_EQ(write(go.Write(), "g", 1), 1);
        ASSERT_TRUE(ByteArrives(report.Read(), 5000));
        delete creator;
        EXPECT_TRUE(Exists(file)) << "removed while another process held it";
        ASSERT_EQ(write(go.Write(), "r", 1), 1);
        EXPECT_EQ(other.Wait(), 0);
    }
    ASSERT_EQ(unlink(file.c_str()), 0);

    // Replaced under its name by another process's file when the creator
    // goes: that file is not the creator's to remove.
    creator = new Mutex(WideString(L"Removed"), LockFileLifetime::RemovedByCreator);
    WriteFile(kLockDirectory + "other", "other's\n", 0666);
    ASSERT_EQ(rename((kLockDirectory + "other").c_str(), file.c_str()), 0);
    delete creator;
    EXPECT_EQ(ReadFile(file), "other's\n") << "the creator removed a file that was not its own";
    ASSERT_EQ(unlink(file.c_str()), 0);

    // A forked child of the creator does not remove the creator's file.
    creator = new Mutex(WideString(L"Removed"), LockFileLifetime::RemovedByCreator);
    EXPECT_EQ(RunInChild([&] {
                  delete creator;
                  return 0;
              }),
              0);
    EXPECT_TRUE(Exists(file));

    // Free when the creator goes: the file goes. A process that had opened it
    // finds it unlinked after its flock, makes the name anew and holds that,
    // so that a later locker waits for it.
    Pipe report, go;
    ForkedChild waiter = StartLocker(L"Removed", report.Write(), go.Read());
    ASSERT_TRUE(ByteArrives(report.Read(), 5000));
    delete creator;
    EXPECT_FALSE(Exists(file));
    ASSERT_EQ(write(go.Write(), "g", 1), 1);
    ASSERT_TRUE(ByteArrives(report.Read(), 5000)) << "the waiter never got the name";
    EXPECT_TRUE(Exists(file));
    EXPECT_TRUE(LockerWaits(L"Removed")) << "a new locker got the name while the waiter held it";
    ASSERT_EQ(write(go.Write(), "r", 1), 1);
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(LockInChild(L"Removed", 5000), 0);
}

// Fork is told without a system call: a Lock/Unlock pair costs its two flock
// calls and the look-up of the name (one fstatat, compared with what the open
// saw), nothing else, and a nested Lock costs nothing. That holds for a file
// of the locker's own or root's, and after the first Lock has replaced (or
// failed to replace) another user's file: the replacement is made once, not
// per Lock. A RemovedByCreator file that the locker made itself in a sticky
// directory needs no look-up; one it found, or one in a directory that every
// user may change, does.
TEST_F(MutexTest, LockAndUnlockMakeOnlyTheFileLockCallsAndTheCheck)
{
    if (RunsUnderEmulator()) {
        // A tracer outside the emulator would count the emulator's calls.
        GTEST_SKIP() << "counted only on a kernel of the build's own architecture";
    }
    using qo::brx::osdep::LockFileLifetime;
    // The C library's call for fstat and fstatat: newfstatat where the
    // architecture has a stat call with 64-bit times; a 32-bit one built
    // with 64-bit time has none and makes statx.
    const std::string statCall = sizeof(long) == 8 ? "newfstatat" : "statx";
    constexpr uid_t kNobodyMadeIt = static_cast<uid_t>(-1);
    struct Case {
        uid_t creator; // kNobodyMadeIt: the locker's own object makes it
        uid_t locker;
        uid_t ownerAfterFirstLock;
        LockFileLifetime lifetime;
        mode_t directoryMode;
        bool looksUpTheName;
        uid_t directoryOwner = 0;
    };
    const Case cases[] = {
        {0, 0, 0, LockFileLifetime::Kept, 01777, true},                           // the locker's own
        {kTestUserId, 0, 0, LockFileLifetime::Kept, 01777, true},                 // replaced by the first Lock
        {0, kTestUserId, 0, LockFileLifetime::Kept, 01777, true},                 // root's, left alone
        {kGxUserId, kTestUserId, kGxUserId, LockFileLifetime::Kept, 01777, true}, // the exchange is refused once
        {kNobodyMadeIt, kTestUserId, kTestUserId, LockFileLifetime::RemovedByCreator, 01777, false},
        {kNobodyMadeIt, 0, 0, LockFileLifetime::RemovedByCreator, 01777, false},
        {kNobodyMadeIt, 0, 0, LockFileLifetime::RemovedByCreator, 0777, true}, // anybody may rename it
        // Its owner may rename anything in it.
        {kNobodyMadeIt, 0, 0, LockFileLifetime::RemovedByCreator, 0755, true, kGxUserId},
        {0, 0, 0, LockFileLifetime::RemovedByCreator, 01777, true}, // found, not made
    };
    constexpr int kPairs = 10;
    const std::string trace = "/tmp/counted.strace";
    for (const Case& tried : cases) {
        SCOPED_TRACE(std::to_string(tried.creator) + " made it, " + std::to_string(tried.locker) + " locks, " +
                     (tried.lifetime == LockFileLifetime::Kept ? "kept" : "removed by its creator"));
        if (tried.creator == kNobodyMadeIt) {
            ResetFixedPaths();
            qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
            ASSERT_TRUE(unlink(LockFile("Counted").c_str()) == 0 || errno == ENOENT);
        } else {
            MakeLockFileAs(tried.creator, L"Counted");
        }
        ForkedChild child([&] {
            BecomeUser(tried.locker);
            Mutex mutex{WideString(L"Counted"), tried.lifetime};
            // After the construction, which gives the directory its mode
            // (root's cases only).
            if (tried.directoryMode != 01777 && !CHILD_CHECK(chmod(kLockDirectory.c_str(), tried.directoryMode) == 0)) {
                return 1;
            }
            if (tried.directoryOwner != 0 &&
                !CHILD_CHECK(chown(kLockDirectory.c_str(), tried.directoryOwner, -1) == 0)) {
                return 1;
            }
            mutex.Lock();
            mutex.Unlock();
            raise(SIGSTOP);       // until the tracer is attached
            syscall(SYS_getppid); // marks the start
            for (int i = 0; i < kPairs; ++i) {
                mutex.Lock();
                mutex.Lock();
                mutex.Unlock();
                mutex.Unlock();
            }
            syscall(SYS_getppid); // marks the end
            return 0;
        });
        ASSERT_TRUE(StoppedItself(child.Pid()));
        EXPECT_EQ(OwnerOf(LockFile("Counted")), tried.ownerAfterFirstLock);
        ForkedChild tracer = TraceStoppedChild(child.Pid(), {}, trace);
        ASSERT_TRUE(ResumeUnderTracer(child.Pid())) << "strace did not attach";
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_EQ(tracer.Wait(), 0);

        std::ifstream lines(trace);
        std::string line;
        std::map<std::string, int> calls;
        int markers = 0;
        while (std::getline(lines, line)) {
            const std::string name = line.substr(0, line.find('('));
            if (name == "getppid") {
                ++markers;
            } else if (markers == 1) {
                // fstat of a descriptor is the stat call on the empty name
                // on newer C libraries; the look-up of the name is that call
                // too.
                ++calls[name == "fstat" || name == "fstat64" || name == "fstatat64" ? statCall : name];
            }
        }
        ASSERT_EQ(markers, 2) << "no trace of the child";
        std::map<std::string, int> expected = {{"flock", 2 * kPairs}};
        if (tried.looksUpTheName) {
            expected[statCall] = kPairs;
        }
        EXPECT_EQ(calls, expected);
        ASSERT_EQ(chmod(kLockDirectory.c_str(), 01777), 0);
        ASSERT_EQ(chown(kLockDirectory.c_str(), 0, -1), 0);
    }
}

// flock(LOCK_UN) refused (EIO or ENOLCK, which a real unlock on a network or
// overlay file system can answer; injected here by strace, so that the unlock
// does not happen at all): the object closes its descriptor, which drops the
// lock, so another process gets the name while the object lives; its next
// Lock opens the file again and excludes the others as before.
TEST_F(MutexTest, FailedUnlockGivesTheNameBackAndTheNextLockOpensTheFileAgain)
{
    if (RunsUnderEmulator()) {
        // A tracer outside the emulator would see the emulator's calls.
        GTEST_SKIP() << "injected only on a kernel of the build's own architecture";
    }
    const std::string file = LockFile("FailedUnlock");
    for (const char* error : {"ENOLCK", "EIO"}) {
        SCOPED_TRACE(error);
        const std::string log = std::string("/tmp/unlock-") + error + ".strace";
        Pipe report, go;
        ForkedChild locker([&] {
            alarm(10);
            Mutex mutex{WideString(L"FailedUnlock")};
            raise(SIGSTOP); // until the tracer is attached
            mutex.Lock();
            mutex.Unlock(); // the injected failure
            char byte;
            if (!CHILD_CHECK_EQ(1, write(report.Write(), "U", 1)) || !CHILD_CHECK_EQ(1, read(go.Read(), &byte, 1))) {
                return 2;
            }
            mutex.Lock();
            if (!CHILD_CHECK_EQ(1, write(report.Write(), "L", 1)) || !CHILD_CHECK_EQ(1, read(go.Read(), &byte, 1))) {
                return 3;
            }
            mutex.Unlock();
            return 0;
        });
        ASSERT_TRUE(StoppedItself(locker.Pid()));
        ForkedChild tracer = TraceStoppedChild(
            locker.Pid(), {"-e", "trace=flock", "-e", std::string("inject=flock:error=") + error + ":when=2"}, log);
        ASSERT_TRUE(ResumeUnderTracer(locker.Pid())) << "strace did not attach";
        ASSERT_TRUE(ByteArrives(report.Read(), 5000)) << "the locker did not unlock";
        EXPECT_TRUE(FileLockIsFree(file)) << "the failed unlock kept the name";
        EXPECT_EQ(LockInChild(L"FailedUnlock", 5000), 0);

        ASSERT_EQ(write(go.Write(), "g", 1), 1);
        ASSERT_TRUE(ByteArrives(report.Read(), 5000)) << "the locker did not lock again";
        EXPECT_FALSE(FileLockIsFree(file)) << "the second Lock holds no lock on the named file";
        EXPECT_TRUE(LockerWaits(L"FailedUnlock")) << "another process got the name beside it";
        ASSERT_EQ(write(go.Write(), "r", 1), 1);
        EXPECT_EQ(locker.Wait(), 0);
        EXPECT_EQ(tracer.Wait(), 0);
        EXPECT_TRUE(FileLockIsFree(file));
        EXPECT_TRUE(LogHasCall(log, "LOCK_UN", std::string("= -1 ") + error + " ")) << "the unlock was not refused";
    }
}

// A second name of another file planted where a lock file will be made (a
// hard link; the kernel refuses an unprivileged user's link to a file it
// cannot write when fs.protected_hardlinks is 1, so the test makes it as
// root, which leaves the same entry). Root and the file's owner use it for
// locking, and nothing of it changes: its mode, owner and content stay. This
// holds for the request mutex's name and for a tracer lock made through
// Toolyard::CqoMutex.
TEST_F(MutexTest, LockFileWithASecondNameIsOnlyEverLocked)
{
    struct Case {
        const wchar_t* name;
        qo::brx::osdep::LockFileLifetime lifetime;
        uid_t victimOwner;
        uid_t constructor;
    };
    using qo::brx::osdep::LockFileLifetime;
    const Case cases[] = {
        {L"HalvaneRequestReady", LockFileLifetime::Kept, 0, 0},
        {L"HalvaneRequestReady", LockFileLifetime::Kept, kGxUserId, 0},
        {L"tzTracer-1.log", LockFileLifetime::RemovedByCreator, 0, 0},
        {L"tzTracer-2.log", LockFileLifetime::RemovedByCreator, kTestUserId, kTestUserId},
    };
    for (const Case& tried : cases) {
        const std::string name = NarrowName(tried.name);
        SCOPED_TRACE(name + " linked to a file of " + std::to_string(tried.victimOwner) + ", built by " +
                     std::to_string(tried.constructor));
        ResetFixedPaths();
        qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
        MakeDirectories("/etc/velmar");
        const std::string victim = "/etc/velmar/victim";
        WriteFile(victim, "secret\n", 0600);
        ASSERT_EQ(chown(victim.c_str(), tried.victimOwner, tried.victimOwner), 0);
        ASSERT_EQ(link(victim.c_str(), LockFile(name.c_str()).c_str()), 0) << std::strerror(errno);

        EXPECT_EQ(RunInChild([&] {
                      BecomeUser(tried.constructor);
                      if (tried.lifetime == LockFileLifetime::Kept) {
                          Mutex mutex{WideString(tried.name), tried.lifetime};
                          mutex.Lock();
                          mutex.Unlock();
                      } else {
                          Toolyard::CqoMutex mutex(tried.name, 1, tried.lifetime);
                          mutex.lock();
                          mutex.unlock();
                      }
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ModeOf(victim), 0600u);
        EXPECT_EQ(OwnerOf(victim), tried.victimOwner);
        EXPECT_EQ(ReadFile(victim), "secret\n");
        EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{name});
    }
}

// Any user may give the 0666 lock file a second name, even in a folder of
// their own; that stops nobody: root, the request's default account and an
// unprivileged user all still lock and unlock it.
TEST_F(MutexTest, AUsersLinkToTheLockFileStopsNobody)
{
    ResetFixedPaths();
    ASSERT_EQ(RunInChild([] {
                  Mutex mutex{WideString(L"Linked")};
                  return 0;
              }),
              0);
    const std::string file = LockFile("Linked");
    ASSERT_EQ(RunAsUser(kTestUserId,
                        [&] {
                            CHILD_CHECK(mkdir("/var/tmp/mine", 0700) == 0);
                            CHILD_CHECK(link(file.c_str(), "/var/tmp/mine/second") == 0);
                            return 0;
                        }),
              0);
    ExpectedByTheCase("/var/tmp/mine");
    for (const uid_t user : {uid_t{0}, kGxUserId, kTestUserId}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(RunInChild([&] {
                      BecomeUser(user);
                      Mutex mutex{WideString(L"Linked")};
                      mutex.Lock();
                      mutex.Unlock();
                      return 0;
                  }),
                  0);
    }
    EXPECT_EQ(ModeOf(file), 0666u);
    EXPECT_EQ(OwnerOf(file), 0u);
}

// A caller whose real and effective users differ (a set-user-id program, or
// one that has set its effective user aside): the file it makes is its
// effective user's, with the shared mode whatever its umask; an existing file
// keeps its mode, and one the effective user cannot open is refused with
// EACCES.
TEST_F(MutexTest, CallerWithDifferentRealAndEffectiveUsersUsesItsEffectiveUser)
{
    constexpr uid_t kNobody = 65534; // "no file before the call"
    struct Case {
        uid_t real;
        uid_t effective;
        uid_t existingOwner; // kNobody: none
        int expectedError;   // 0: constructed and locked
        uid_t ownerAfter;
        mode_t modeAfter;
    };
    const Case cases[] = {
        {kTestUserId, 0, kNobody, 0, 0, 0666},
        {kTestUserId, 0, 0, 0, 0, 0600},
        {0, kTestUserId, kNobody, 0, kTestUserId, 0666},
        {0, kTestUserId, 0, EACCES, 0, 0600},
        {kGxUserId, kTestUserId, kTestUserId, 0, kTestUserId, 0600},
        {kTestUserId, kGxUserId, kTestUserId, EACCES, kTestUserId, 0600},
    };
    const std::string file = LockFile("SetUser");
    for (const Case& tried : cases) {
        SCOPED_TRACE("real " + std::to_string(tried.real) + ", effective " + std::to_string(tried.effective) +
                     ", existing file of " + std::to_string(tried.existingOwner));
        ResetFixedPaths();
        qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
        if (tried.existingOwner != kNobody) {
            WriteFile(file, "", 0600);
            ASSERT_EQ(chown(file.c_str(), tried.existingOwner, tried.existingOwner), 0);
        }
        EXPECT_EQ(
            RunInChild([&] {
                umask(077);
                const gid_t group = tried.effective == 0 ? 0 : tried.effective;
                if (!CHILD_CHECK(setgroups(0, nullptr) == 0 && setresgid(tried.real, group, group) == 0 &&
                                 setresuid(tried.real, tried.effective, tried.effective == 0 ? 0 : tried.real) == 0)) {
                    return 2;
                }
                try {
                    Mutex mutex{WideString(L"SetUser")};
                    mutex.Lock();
                    CHILD_CHECK(!FileLockIsFree(file));
                    mutex.Unlock();
                    CHILD_CHECK_EQ(0, tried.expectedError);
                } catch (const PosixError& error) {
                    CHILD_CHECK_EQ(tried.expectedError, error.GetOSError());
                }
                return 0;
            }),
            0);
        EXPECT_EQ(OwnerOf(file), tried.ownerAfter);
        EXPECT_EQ(ModeOf(file), tried.modeAfter);
        EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{"SetUser"}) << "a leftover of a replacement";
    }
}

// The name replaced by a third process while a waiter holds a descriptor of
// the old file and waits for its flock: the file's owner renames a new file,
// which it holds locked, over the name. When the holder lets go, the waiter
// gets the old file's flock, finds that the name names another file, opens
// that one and waits for its holder; only then does it get the name, and a
// later locker waits for it in turn.
TEST_F(MutexTest, WaiterOnAFileReplacedByAThirdProcessWaitsForTheNewFile)
{
    MakeLockFileAs(kTestUserId, L"Renamed");
    const std::string file = LockFile("Renamed");

    Pipe holderReport, holderGo, waiterReport, waiterGo, thirdReport, thirdGo;
    ForkedChild holder = StartHolder(L"Renamed", holderReport.Write(), holderGo.Read(), 5, kGxUserId);
    ASSERT_TRUE(ByteArrives(holderReport.Read(), 5000)) << "the holder did not lock";
    ForkedChild waiter = StartLocker(L"Renamed", waiterReport.Write(), waiterGo.Read(), kGxUserId);
    ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter was not built";
    ASSERT_EQ(write(waiterGo.Write(), "g", 1), 1); // it now waits for the holder's file

    ForkedChild third([&] {
        BecomeUser(kTestUserId);
        alarm(10);
        const std::string fresh = kLockDirectory + "fresh";
        const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (!CHILD_CHECK(fd >= 0) || !CHILD_CHECK(fchmod(fd, 0666) == 0 && ::flock(fd, LOCK_EX) == 0) ||
            !CHILD_CHECK(rename(fresh.c_str(), file.c_str()) == 0)) {
            return 2;
        }
        char byte;
        if (!CHILD_CHECK_EQ(1, write(thirdReport.Write(), "R", 1)) ||
            !CHILD_CHECK_EQ(1, read(thirdGo.Read(), &byte, 1))) {
            return 3;
        }
        close(fd);
        return 0;
    });
    ASSERT_TRUE(ByteArrives(thirdReport.Read(), 5000)) << "the third process did not replace the file";
    ASSERT_EQ(write(holderGo.Write(), "r", 1), 1);
    EXPECT_EQ(holder.Wait(), 0);
    // A fixed time: the waiter slept in flock on the holder's file already,
    // so its sleep on the new file cannot be told from that one.
    EXPECT_FALSE(ByteArrives(waiterReport.Read(), 300)) << "the waiter got the name beside the new file's holder";
    ASSERT_EQ(write(thirdGo.Write(), "r", 1), 1);
    EXPECT_EQ(third.Wait(), 0);
    ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter never got the name";
    EXPECT_FALSE(FileLockIsFree(file)) << "the waiter does not hold the file the name names";
    EXPECT_TRUE(LockerWaits(L"Renamed")) << "a later locker got the name beside the waiter";
    ASSERT_EQ(write(waiterGo.Write(), "r", 1), 1);
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(LockInChild(L"Renamed", 5000), 0);
    EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{"Renamed"});
}

// A mount made for one case, taken away (detached) when the case leaves.
struct ScopedMount {
    ScopedMount(const char* source, const std::string& target, const char* type, unsigned long flags,
                const std::string& options)
        : target(target)
    {
        mounted = mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0;
        EXPECT_TRUE(mounted) << "mount on " << target << ": " << std::strerror(errno);
    }
    ~ScopedMount()
    {
        if (mounted) {
            EXPECT_EQ(umount2(target.c_str(), MNT_DETACH), 0) << target << ": " << std::strerror(errno);
        }
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    std::string target;
    bool mounted = false;
};

// The name mounted over, while a waiter holds a descriptor of the old file
// and waits for its flock, by a file of another file system with the same
// inode number (tmpfs numbers its inodes per file system, so a fresh one has
// a file of each small number). When the holder lets go, the waiter finds
// that the name names another file, on another device, opens that one and
// holds it, so that a later locker waits for it.
TEST_F(MutexTest, WaiterOnAFileMountedOverByOneOfTheSameInodeNumberHoldsTheNewFile)
{
    qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
    char options[32];
    std::snprintf(options, sizeof options, "mode=%04o", static_cast<unsigned>(ModeOf(kLockDirectory)));
    const ScopedMount lockFileSystem("tmpfs", kLockDirectory, "tmpfs", 0, options);
    ASSERT_TRUE(lockFileSystem.mounted);
    const std::string file = LockFile("Mounted");

    Pipe holderReport, holderGo, waiterReport, waiterGo;
    ForkedChild holder = StartHolder(L"Mounted", holderReport.Write(), holderGo.Read(), 5);
    ASSERT_TRUE(ByteArrives(holderReport.Read(), 5000)) << "the holder did not lock";
    ForkedChild waiter = StartLocker(L"Mounted", waiterReport.Write(), waiterGo.Read());
    ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter was not built";
    ASSERT_EQ(write(waiterGo.Write(), "g", 1), 1);
    ASSERT_TRUE(WaitUntilBlockedIn(waiter.Pid(), BlockingCall::kFlock));

    MakeDirectories("/tmp/other-fs");
    const ScopedMount otherFileSystem("tmpfs", "/tmp/other-fs", "tmpfs", 0, "");
    ASSERT_TRUE(otherFileSystem.mounted);
    struct stat locked;
    ASSERT_EQ(stat(file.c_str(), &locked), 0);
    std::string twin;
    struct stat made {};
    for (int i = 0; twin.empty() && made.st_ino < locked.st_ino && i < 100; ++i) {
        const std::string candidate = "/tmp/other-fs/" + std::to_string(i);
        WriteFile(candidate, "", 0666);
        ASSERT_EQ(stat(candidate.c_str(), &made), 0);
        twin = made.st_ino == locked.st_ino ? candidate : "";
    }
    if (twin.empty()) {
        ASSERT_EQ(write(holderGo.Write(), "r", 1), 1);
        ASSERT_EQ(write(waiterGo.Write(), "r", 1), 1);
        GTEST_SKIP() << "no file of inode number " << locked.st_ino << " on a fresh tmpfs";
    }
    const ScopedMount over(twin.c_str(), file, nullptr, MS_BIND, "");
    ASSERT_TRUE(over.mounted);

    ASSERT_EQ(write(holderGo.Write(), "r", 1), 1);
    EXPECT_EQ(holder.Wait(), 0);
    ASSERT_TRUE(ByteArrives(waiterReport.Read(), 5000)) << "the waiter never got the name";
    EXPECT_FALSE(FileLockIsFree(file)) << "the waiter holds a file that the name no longer names";
    EXPECT_TRUE(LockerWaits(L"Mounted")) << "a later locker got the name beside the waiter";
    ASSERT_EQ(write(waiterGo.Write(), "r", 1), 1);
    EXPECT_EQ(waiter.Wait(), 0);
}

namespace {

// The system calls that root's construction of the mutex `name` makes, under
// umask 077, from the moment it resumes under strace to its marker call
// (getppid), each with its number among the calls of its name (strace counts
// per name).
std::vector<std::pair<std::string, int>> CallsOfAConstruction(const wchar_t* name, const std::string& log)
{
    ForkedChild child([name] {
        alarm(10);
        umask(077);
        raise(SIGSTOP); // until the tracer is attached
        Mutex mutex{WideString(name)};
        syscall(SYS_getppid); // marks the end
        return 0;
    });
    std::vector<std::pair<std::string, int>> calls;
    if (!StoppedItself(child.Pid())) {
        ADD_FAILURE() << "the child did not stop";
        return calls;
    }
    ForkedChild tracer = TraceStoppedChild(child.Pid(), {}, log);
    if (!ResumeUnderTracer(child.Pid())) {
        ADD_FAILURE() << "strace did not attach";
        return calls;
    }
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(tracer.Wait(), 0);
    std::ifstream lines(log);
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(lines, line)) {
        const size_t open = line.find('(');
        const std::string call = line.substr(0, open);
        if (open == std::string::npos || call.empty() ||
            call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            continue; // signals, the end, the second half of an interrupted call
        }
        if (call == "getppid") {
            return calls;
        }
        // The allocator's calls (a sanitizer's runtime makes them when it
        // likes) are no step of the creation, and may not come again in the
        // killed run.
        static const std::set<std::string> kMemoryCalls = {"mmap", "munmap", "mprotect", "mremap", "madvise", "brk"};
        if (kMemoryCalls.count(call) != 0) {
            continue;
        }
        calls.emplace_back(call, ++seen[call]);
    }
    ADD_FAILURE() << "no marker in " << log;
    return calls;
}

} // namespace

// Root's construction of a mutex whose lock file does not exist yet, killed at
// the entry of each of its system calls in turn (SIGKILL injected by strace),
// under umask 077 so that a file created but not yet given its mode is seen:
// whatever it left, nothing stray is in the lock directory, a lock file there
// is root's, regular, with one name, and the next root construction leaves it
// with the shared mode, so that an unprivileged process can lock it.
TEST_F(MutexTest, KilledAtAnySystemCallOfTheLockFileCreationLeavesNoLastingWrongMode)
{
    if (RunsUnderEmulator()) {
        // A tracer outside the emulator would see the emulator's calls.
        GTEST_SKIP() << "killed only on a kernel of the build's own architecture";
    }
    const std::string file = LockFile("Killed");
    const auto freshState = [] {
        ResetFixedPaths();
        qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
    };
    freshState();
    const std::vector<std::pair<std::string, int>> calls = CallsOfAConstruction(L"Killed", "/tmp/baseline.strace");
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), std::make_pair(std::string("fchmod"), 2)) != calls.end())
        << "the construction gave the new file no mode of its own (the directory's fchmod is the first)";
    std::map<std::string, int> leftModes; // what the kills left, for the failure message
    for (const auto& call : calls) {
        const std::string point = call.first + " #" + std::to_string(call.second);
        SCOPED_TRACE("killed at " + point);
        alarm(20);
        freshState();
        ForkedChild child([] {
            alarm(10);
            umask(077);
            raise(SIGSTOP);
            Mutex mutex{WideString(L"Killed")};
            syscall(SYS_getppid);
            return 0;
        });
        ASSERT_TRUE(StoppedItself(child.Pid()));
        ForkedChild tracer =
            TraceStoppedChild(child.Pid(),
                              {"-e", "trace=" + call.first, "-e",
                               "inject=" + call.first + ":signal=KILL:when=" + std::to_string(call.second)},
                              "/tmp/killed.strace");
        ASSERT_TRUE(ResumeUnderTracer(child.Pid())) << "strace did not attach";
        EXPECT_EQ(child.Wait(), 128 + SIGKILL) << "not killed";
        EXPECT_EQ(tracer.Wait(), 0);

        if (Exists(file)) {
            struct stat left;
            ASSERT_EQ(lstat(file.c_str(), &left), 0);
            EXPECT_TRUE(S_ISREG(left.st_mode));
            EXPECT_EQ(left.st_uid, 0u);
            EXPECT_EQ(left.st_nlink, 1u);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(left.st_mode & 07777));
            ++leftModes[mode];
        }
        EXPECT_EQ(RunInChild([] {
                      Mutex mutex{WideString(L"Killed")};
                      return 0;
                  }),
                  0)
            << "root's next construction failed";
        EXPECT_EQ(OwnerOf(file), 0u);
        EXPECT_EQ(ModeOf(file), 0666u);
        EXPECT_EQ(RunAsUser(kTestUserId,
                            [] {
                                Mutex mutex{WideString(L"Killed")};
                                mutex.Lock();
                                mutex.Unlock();
                                return 0;
                            }),
                  0)
            << "an unprivileged process cannot use the lock file";
        // A maker killed between its temporary's creation and its rename
        // leaves that hidden temporary, which the next construction, making
        // the missing file, removes first: nothing else may be left.
        const std::vector<std::string> entries = LockDirectoryEntries();
        EXPECT_EQ(entries, std::vector<std::string>{"Killed"});
    }
    std::string seen;
    for (const auto& left : leftModes) {
        seen += " " + left.first + " x" + std::to_string(left.second);
    }
    RecordProperty("kill_points", static_cast<int>(calls.size()));
    RecordProperty("modes_left", seen);
}

// Two processes make a missing lock file at once, and the rename of one of
// them finds the name taken (EEXIST, injected here by strace into its first
// rename, so that it makes the file again): its temporary goes at once, not
// only when a later maker finds its maker dead.
TEST_F(MutexTest, AMakerWhoseRenameFindsTheNameTakenLeavesNoTemporary)
{
    if (RunsUnderEmulator()) {
        // A tracer outside the emulator would see the emulator's calls.
        GTEST_SKIP() << "injected only on a kernel of the build's own architecture";
    }
    qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
    const std::string log = "/tmp/taken.strace";
    Pipe report, go;
    ForkedChild maker([&] {
        alarm(10);
        raise(SIGSTOP); // until the tracer is attached
        Mutex mutex{WideString(L"Taken")};
        char byte;
        if (!CHILD_CHECK_EQ(1, write(report.Write(), "C", 1)) || !CHILD_CHECK_EQ(1, read(go.Read(), &byte, 1))) {
            return 2;
        }
        return 0;
    });
    ASSERT_TRUE(StoppedItself(maker.Pid()));
    ForkedChild tracer =
        TraceStoppedChild(maker.Pid(), {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EEXIST:when=1"}, log);
    ASSERT_TRUE(ResumeUnderTracer(maker.Pid())) << "strace did not attach";
    ASSERT_TRUE(ByteArrives(report.Read(), 5000)) << "the maker was not built";
    EXPECT_EQ(LockDirectoryEntries(), std::vector<std::string>{"Taken"}) << "the maker, alive, left its temporary";
    ASSERT_EQ(write(go.Write(), "g", 1), 1);
    EXPECT_EQ(maker.Wait(), 0);
    EXPECT_EQ(tracer.Wait(), 0);
    EXPECT_TRUE(LogHasCall(log, "renameat2", "= -1 EEXIST")) << "the rename was not refused";
}

// An existing lock file is used as it is found: its mode stays, whoever
// owns it and whatever it holds (a deployment may make it root:qo 0660 on
// purpose); one that the caller cannot open is refused with EACCES.
TEST_F(MutexTest, AnExistingLockFileKeepsItsMode)
{
    struct Case {
        uid_t owner;
        mode_t mode;
        const char* content;
        uid_t constructor;
        int expectedError;
        mode_t modeAfter;
    };
    const Case cases[] = {
        {0, 0600, "", 0, 0, 0600},
        {0, 0644, "", 0, 0, 0644},
        {0, 0600, "secret\n", 0, 0, 0600},
        {kGxUserId, 0600, "", 0, 0, 0600},
        {kTestUserId, 0640, "", kTestUserId, 0, 0640},
        {0, 0644, "", kTestUserId, EACCES, 0644},
    };
    const std::string file = LockFile("Existing");
    for (const Case& tried : cases) {
        SCOPED_TRACE("a " + std::to_string(tried.mode) + " file of " + std::to_string(tried.owner) + " holding '" +
                     tried.content + "', built by " + std::to_string(tried.constructor));
        ResetFixedPaths();
        qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
        WriteFile(file, tried.content, tried.mode);
        ASSERT_EQ(chown(file.c_str(), tried.owner, tried.owner), 0);
        ASSERT_EQ(chmod(file.c_str(), tried.mode), 0);
        EXPECT_EQ(RunInChild([&] {
                      BecomeUser(tried.constructor);
                      try {
                          Mutex mutex{WideString(L"Existing")};
                          CHILD_CHECK_EQ(0, tried.expectedError);
                      } catch (const PosixError& error) {
                          CHILD_CHECK_EQ(tried.expectedError, error.GetOSError());
                      }
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ModeOf(file), tried.modeAfter);
        EXPECT_EQ(OwnerOf(file), tried.owner);
        EXPECT_EQ(ReadFile(file), tried.content);
    }
}

// Something else than a regular file at the lock file's name: a FIFO (with a
// reader holding it open), a directory, a link to a root-only file. Root's
// construction refuses each at once, without waiting and without changing
// the thing or a link's target.
TEST_F(MutexTest, LockFileNameHoldingNoRegularFileIsRefusedAtOnce)
{
    struct Case {
        const char* what;
        int expectedError;
    };
    const Case cases[] = {{"fifo", ENXIO}, {"directory", EISDIR}, {"link", ELOOP}};
    const std::string file = LockFile("Odd");
    const std::string target = "/etc/velmar/target";
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.what);
        ResetFixedPaths();
        qo::brx::osdep::CreateSharedUnixDir(WideString(kLockDirectory.c_str()));
        MakeDirectories("/etc/velmar");
        WriteFile(target, "root only\n", 0600);
        int reader = -1;
        if (std::string(tried.what) == "fifo") {
            ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
            reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        } else if (std::string(tried.what) == "directory") {
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        } else {
            MakeSymlink(target, file);
        }
        EXPECT_EQ(RunInChild([&] {
                      alarm(5);
                      try {
                          Mutex mutex{WideString(L"Odd")};
                          ChildFailure("took it for a lock file");
                      } catch (const PosixError& error) {
                          CHILD_CHECK_EQ(tried.expectedError, error.GetOSError());
                      }
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ModeOf(target), 0600u);
        EXPECT_EQ(ReadFile(target), "root only\n");
        if (reader >= 0) {
            close(reader);
        }
    }
}
