// Storm: several processes of several threads call all eight exports for a
// bounded time, with and without a signal landing in the workers every
// 100 µs. Every new holder and a separate monitor process look at the lock
// directory: there is never a second lock. Every answer must be one that the
// call documents and true for what the caller could know; the run must end
// (no deadlock) and leave a clean state.
//
// HALVANE_STORM_SECONDS sets the length of each variant (CTest sets a shorter
// one under an emulator).
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kExports = 8;
constexpr int kMaxRecorded = 32;

const char* const kExportNames[kExports] = {
    "ObtainActionLock", "GetCurrentActionId",    "GetCurrentActionDir",  "HasActionLock",
    "RemoveActionLock", "ForceRemoveActionLock", "RemoveActionContents", "ConvertCurrentActionProgress"};

// The answers each export may give in the storm. Failure codes are not among
// them: every step is serialised or only reads, so nothing explains a failure.
bool Expected(int which, uint32_t answer)
{
    switch (which) {
    case 0:
        return answer == 0 || answer == 0x800407E2; // obtained, or another holds it
    case 1:
    case 2:
        return answer == 0 || answer == 1; // found, or none
    case 3:
        return answer == 0 || answer == 1; // truth value
    case 4:
    case 6:
        return answer == 0 || answer == 1 || answer == 0x80070057; // done, none, another's
    case 5:
        return answer == 0 || answer == 1; // removed, none
    case 7:
        return answer == 0 || answer == 1; // converted, no record
    }
    return false;
}

struct Unexpected {
    int which;
    uint32_t answer;
};

// Shared by the parent, the workers and the monitor (an anonymous shared
// mapping made before the forks).
struct Shared {
    std::atomic<uint64_t> calls[kExports];
    std::atomic<uint64_t> holders;     // ObtainActionLock answered 0
    std::atomic<uint64_t> conversions; // ConvertCurrentActionProgress answered 0
    std::atomic<uint64_t> signals;     // deliveries counted by the workers' handlers
    std::atomic<uint64_t> secondLock;  // a look that saw two or more lock directories
    std::atomic<uint64_t> monitorLooks;
    std::atomic<uint64_t> unexpectedCount;
    std::atomic<int> recorded;
    Unexpected unexpected[kMaxRecorded];
    std::atomic<int> setupFailures;
};

Shared* shared;

int LockDirectories()
{
    int count = 0;
    if (DIR* dir = opendir(kLockRoot.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

void LookForSecondLock()
{
    if (LockDirectories() > 1) {
        shared->secondLock.fetch_add(1);
    }
}

void Record(int which, uint32_t answer)
{
    shared->calls[which].fetch_add(1, std::memory_order_relaxed);
    if (Expected(which, answer)) {
        return;
    }
    shared->unexpectedCount.fetch_add(1);
    const int slot = shared->recorded.fetch_add(1);
    if (slot < kMaxRecorded) {
        shared->unexpected[slot] = {which, answer};
    }
}

// A complete progress record, put in place at once (rename), as the program
// that performs an action would.
bool PutRecord(const std::string& temporary, int serial)
{
    const std::string content = "<Action Id=\"" + std::to_string(serial) + "\" ActionType=\"Storm\"/>\n";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return written && rename(temporary.c_str(), kRecord.c_str()) == 0;
}

timespec Deadline(double seconds)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long total = now.tv_nsec + static_cast<long long>(seconds * 1e9);
    now.tv_sec += total / 1000000000;
    now.tv_nsec = total % 1000000000;
    return now;
}

bool Before(const timespec& deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
}

void CountSignal(int) { shared->signals.fetch_add(1, std::memory_order_relaxed); }

void WorkerThread(int process, int thread, timespec deadline)
{
    const NarrowString id(("Storm-" + std::to_string(process) + "-" + std::to_string(thread)).c_str());
    const NarrowString holder(thread % 2 == 0 ? "" : "StormHolder");
    const std::string temporary = kShare + "/.storm-record-" + std::to_string(process) + "-" + std::to_string(thread);
    uint32_t random = 2463534242u + 7919u * static_cast<uint32_t>(process * kThreads + thread);
    int serial = 1;
    while (Before(deadline)) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        const unsigned pick = random % 100;
        if (pick < 25) {
            WideString dir;
            const uint32_t answer = ::ObtainActionLock(&id, &holder, &dir);
            Record(0, answer);
            if (answer == 0) {
                shared->holders.fetch_add(1, std::memory_order_relaxed);
                LookForSecondLock();
            }
        } else if (pick < 35) {
            NarrowString found;
            Record(1, ::GetCurrentActionId(&found));
        } else if (pick < 45) {
            WideString found;
            Record(2, ::GetCurrentActionDir(&found));
        } else if (pick < 55) {
            Record(3, ::HasActionLock(&id));
        } else if (pick < 75) {
            Record(4, ::RemoveActionLock(&id));
        } else if (pick < 78) {
            Record(5, ::ForceRemoveActionLock());
        } else if (pick < 88) {
            Record(6, ::RemoveActionContents(&id));
        } else {
            if (!PutRecord(temporary, process * 1000000 + thread * 100000 + serial++)) {
                shared->setupFailures.fetch_add(1);
            }
            NarrowString type;
            const uint32_t answer = ::ConvertCurrentActionProgress(&type);
            Record(7, answer);
            if (answer == 0) {
                shared->conversions.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

// One worker process: its threads, and with `signals` a thread that sends
// SIGUSR1 to them in turn every 100 µs until they have all ended.
int WorkerProcess(int process, timespec deadline, bool signals)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking call that the signal lands in fails with EINTR
    sigaction(SIGUSR1, &action, nullptr);

    std::atomic<int> running(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            WorkerThread(process, thread, deadline);
            running.fetch_sub(1);
        });
    }
    std::thread signaller;
    if (signals) {
        std::vector<pthread_t> targets;
        for (std::thread& thread : threads) {
            targets.push_back(thread.native_handle());
        }
        signaller = std::thread([&running, targets] {
            timespec next;
            clock_gettime(CLOCK_MONOTONIC, &next);
            for (size_t turn = 0; running.load() > 0; ++turn) {
                next.tv_nsec += 100000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
                }
                // A thread that has ended but is not joined yet may still be named.
                pthread_kill(targets[turn % targets.size()], SIGUSR1);
            }
        });
        signaller.join();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

int MonitorProcess(timespec deadline)
{
    while (Before(deadline)) {
        LookForSecondLock();
        shared->monitorLooks.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

double StormSeconds()
{
    const char* text = std::getenv("HALVANE_STORM_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 12;
}

class Storm : public IsolatedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        unsetenv("QOBRXTMPSHAREDFILEDIR");
        MakeDirectories(kShare, 0775);
        void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        shared = new (memory) Shared();
    }
    void TearDown() override
    {
        shared->~Shared();
        munmap(shared, sizeof(Shared));
        shared = nullptr;
    }
};

TEST_P(Storm, NeverTwoHoldersNoDeadlockNoSpuriousFailureCleanEnd)
{
    const bool signals = GetParam();
    const double seconds = StormSeconds();
    const timespec deadline = Deadline(seconds);
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses + 1; ++process) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(process < kProcesses ? WorkerProcess(process, deadline, signals) : MonitorProcess(deadline));
        }
        children.push_back(child);
    }

    // The run must end: a call that waits forever is a deadlock. The grace
    // covers the last calls, also under an emulator.
    const timespec limit = Deadline(seconds + 30 + seconds);
    std::vector<int> statuses(children.size(), -1);
    size_t ended = 0;
    while (ended < children.size() && Before(limit)) {
        for (size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            if (statuses[i] == -1 && waitpid(children[i], &status, WNOHANG) == children[i]) {
                statuses[i] = status;
                ++ended;
            }
        }
        usleep(10000);
    }
    const bool deadlock = ended < children.size();
    for (size_t i = 0; i < children.size(); ++i) {
        if (statuses[i] == -1) {
            kill(children[i], SIGKILL);
            waitpid(children[i], nullptr, 0);
        }
    }
    ASSERT_FALSE(deadlock) << "the storm did not end within " << seconds + 30 + seconds << " s";
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
            << (i < kProcesses ? "worker " : "monitor ") << i << " ended with status " << statuses[i];
    }

    uint64_t total = 0;
    for (int which = 0; which < kExports; ++which) {
        total += shared->calls[which].load();
        std::printf("  %-30s %10llu calls\n", kExportNames[which],
                    static_cast<unsigned long long>(shared->calls[which].load()));
    }
    std::printf("storm (%s): %.0f s, %d processes x %d threads, %llu calls, %llu new holders, %llu conversions, "
                "%llu signals, %llu monitor looks\n",
                signals ? "signal every 100 us" : "no signals", seconds, kProcesses, kThreads,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(shared->holders.load()),
                static_cast<unsigned long long>(shared->conversions.load()),
                static_cast<unsigned long long>(shared->signals.load()),
                static_cast<unsigned long long>(shared->monitorLooks.load()));

    EXPECT_EQ(shared->secondLock.load(), 0u) << "a second lock directory was seen";
    EXPECT_EQ(shared->setupFailures.load(), 0) << "progress records could not be put in place";
    EXPECT_EQ(shared->unexpectedCount.load(), 0u) << "answers that the storm cannot explain";
    for (int i = 0; i < std::min(shared->recorded.load(), kMaxRecorded); ++i) {
        ADD_FAILURE() << kExportNames[shared->unexpected[i].which] << " answered 0x" << std::hex
                      << shared->unexpected[i].answer;
    }
    // Each export was really exercised, holders came and went, and with
    // signals they really landed.
    for (int which = 0; which < kExports; ++which) {
        EXPECT_GT(shared->calls[which].load(), 0u) << kExportNames[which];
    }
    EXPECT_GT(shared->holders.load(), 1u);
    EXPECT_GT(shared->conversions.load(), 0u);
    EXPECT_GT(shared->monitorLooks.load(), 0u);
    if (signals) {
        EXPECT_GT(shared->signals.load(), 100u);
    }

    // A clean end: the request mutex is free, at most the last holder's lock
    // remains and goes, the cycle works again, and nothing else was left.
    EXPECT_TRUE(FileLockIsFree(kRequestMutexFile));
    EXPECT_LE(LockDirectories(), 1);
    const uint32_t forced = ::ForceRemoveActionLock();
    EXPECT_TRUE(forced == 0 || forced == 1) << std::hex << forced;
    EXPECT_EQ(LockDirectories(), 0);
    const NarrowString id("After-Storm");
    const NarrowString noHolder("");
    WideString dir;
    EXPECT_EQ(::ObtainActionLock(&id, &noHolder, &dir), 0u);
    EXPECT_EQ(::RemoveActionLock(&id), 0u);
    EXPECT_EQ(LockDirectories(), 0);
    EXPECT_EQ(EntriesOf(kMutexDirectory), std::vector<std::string>{"HalvaneRequestReady"});
    for (const std::string& name : EntriesOf(kShare)) {
        EXPECT_TRUE(name == "lastAction.xml" || name == "currentAction.xml") << "left in the share: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Storm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SignalEvery100us" : "NoSignals";
                         });

} // namespace
