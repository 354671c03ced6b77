// Tests of the request mutex with real processes and threads: a holder makes
// the serialised calls wait while the queries answer, racing processes and
// threads get exactly one lock, a killed holder blocks nobody, and the lock
// file stays on disk.
//
// Every serialised call runs in a forked child, never in the test process
// itself, as the call of another program on the machine would.
#include "action/ExportFrame.h"
#include "brx/osdep/Mutex.h"
#include "brx/osdep/PathTests.h"
#include "brx/osdep/SharedFiles.h"
#include "brx/osdep/TreeRemoval.h"
#include "brx/osdep/path.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;
namespace action = qo::action;

// No child may outlive this; a child that hangs is ended by its alarm.
constexpr unsigned kChildAlarmSeconds = 20;
constexpr int kAnswerTimeoutMs = 5000;

uint32_t Obtain(const std::string& id)
{
    const NarrowString idText(id.c_str());
    const NarrowString holder;
    WideString actionDir;
    return ObtainActionLock(&idText, &holder, &actionDir);
}

std::string CurrentActionId()
{
    NarrowString id;
    GetCurrentActionId(&id);
    return id.CStr();
}

long long MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Clears the lock directory without a serialised call (see the top).
void ClearLocks()
{
    const WideString lockDirectory(L"/.trevix-action");
    if (qo::brx::osdep::IsDirectory(lockDirectory)) {
        qo::brx::osdep::RemoveDirectoryTree(lockDirectory);
    }
}

// A forked child with a pipe each way, and the pipe for its CHILD_CHECK
// reports, which fail the running case once the child has ended. The child
// ends by its own alarm if the parent never answers; the parent's reads and
// waits are bounded, and a child still alive when the object goes is killed
// and reaped.
class Child {
public:
    using Body = std::function<int(Child&)>;

    explicit Child(const Body& body)
    {
        int up[2];
        int down[2];
        int report[2];
        if (pipe(up) != 0 || pipe(down) != 0 || pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::fflush(nullptr);
        pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return;
        }
        if (pid == 0) {
            alarm(kChildAlarmSeconds);
            close(up[0]);
            close(down[1]);
            close(report[0]);
            toParent = up[1];
            fromParent = down[0];
            halvane::test::detail::RunChildBody(report[1], [&] { return body(*this); });
        }
        close(up[1]);
        close(down[0]);
        close(report[1]);
        fromChild = up[0];
        toChild = down[1];
        reports = report[0];
        fcntl(reports, F_SETFL, O_NONBLOCK);
    }

    ~Child()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        PassOnReports();
        for (const int fd : {fromChild, toChild, reports}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // In the child.
    void Send(char c) { (void)!write(toParent, &c, 1); }
    char Receive()
    {
        char c = 0;
        while (read(fromParent, &c, 1) < 0 && errno == EINTR) {
        }
        return c;
    }

    // In the parent. Answers 0 when nothing came within the time.
    char ReadWithin(int timeoutMs)
    {
        struct pollfd poller = {fromChild, POLLIN, 0};
        if (poll(&poller, 1, timeoutMs) != 1) {
            return 0;
        }
        char c = 0;
        return read(fromChild, &c, 1) == 1 ? c : 0;
    }
    void Tell(char c) { (void)!write(toChild, &c, 1); }

    // The child's exit status, 128 + signal, or -1 when it did not end in time.
    int WaitWithin(int timeoutMs)
    {
        const long long deadline = MonotonicMs() + timeoutMs;
        int status = 0;
        while (true) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                PassOnReports();
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            if (done < 0 && errno != EINTR) {
                return -1;
            }
            if (MonotonicMs() > deadline) {
                return -1;
            }
            usleep(1000);
        }
    }

    pid_t Pid() const { return pid; }

private:
    // In the parent, once the child has ended: what its checks reported.
    void PassOnReports()
    {
        if (reports < 0) {
            return;
        }
        halvane::test::detail::CollectChildReport(reports);
        close(reports);
        reports = -1;
    }

    pid_t pid = -1;
    bool reaped = false;
    int fromChild = -1;
    int toChild = -1;
    int toParent = -1;
    int fromParent = -1;
    int reports = -1;
};

// Holds the request mutex as another program of the machine would, creates
// the lock of "First" while holding it, and on the parent's word removes that
// lock again and lets go.
int HoldRequestMutex(Child& self)
{
    qo::brx::osdep::Mutex mutex(WideString(L"HalvaneRequestReady"));
    mutex.Lock();
    CHILD_CHECK(mkdir("/.trevix-action", 0775) == 0 && mkdir("/.trevix-action/First", 0775) == 0);
    self.Send('L');
    self.Receive();
    rmdir("/.trevix-action/First");
    mutex.Unlock();
    return 0;
}

// Holds the request mutex, says 'L', and lets go on the parent's word.
int HoldRequestMutexUntilTold(Child& self)
{
    qo::brx::osdep::Mutex mutex(WideString(L"HalvaneRequestReady"));
    mutex.Lock();
    self.Send('L');
    self.Receive();
    mutex.Unlock();
    return 0;
}

// Another program's query ('q' when it sees "First") and then its obtain of
// "Second" ('0' obtained, 'h' refused as held).
int QueryThenObtain(Child& self)
{
    self.Send(CurrentActionId() == "First" ? 'q' : 'x');
    const uint32_t result = Obtain("Second");
    self.Send(result == action::kOk ? '0' : result == action::kActionLockHeld ? 'h' : 'x');
    return 0;
}

class RequestSerialisationTest : public IsolatedTest {};

TEST_F(RequestSerialisationTest, CallersWaitForTheHolderWhileQueriesAnswer)
{
    ExpectLeftover("/.trevix-action/Second"); // obtained once the holder let go
    Child holder(HoldRequestMutex);
    ASSERT_EQ('L', holder.ReadWithin(kAnswerTimeoutMs));

    Child caller(QueryThenObtain);
    // The query takes no mutex: it answers while the holder holds it.
    EXPECT_EQ('q', caller.ReadWithin(kAnswerTimeoutMs));
    // The obtain waits for the holder.
    EXPECT_EQ(0, caller.ReadWithin(300));
    holder.Tell('r');
    // Once the holder has removed its lock and let go, the waiting obtain
    // looks for a lock afresh and finds none.
    EXPECT_EQ('0', caller.ReadWithin(kAnswerTimeoutMs));
    EXPECT_EQ(0, holder.WaitWithin(kAnswerTimeoutMs));
    EXPECT_EQ(0, caller.WaitWithin(kAnswerTimeoutMs));
    EXPECT_EQ("Second", CurrentActionId());
}

TEST_F(RequestSerialisationTest, EverySerialisedCallWaitsForTheHolder)
{
    struct Case {
        const char* name;
        std::function<bool()> call; // true when the call answered as expected
    };
    const std::vector<Case> cases = {
        {"ObtainActionLock", [] { return Obtain("Second") == action::kActionLockHeld; }},
        {"RemoveActionLock",
         [] {
             const NarrowString id("First");
             return RemoveActionLock(&id) == action::kOk;
         }},
        {"ForceRemoveActionLock", [] { return ForceRemoveActionLock() == action::kOk; }},
        {"RemoveActionContents",
         [] {
             const NarrowString id("First");
             return RemoveActionContents(&id) == action::kOk;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFixedPaths();
        MakeDirectories("/.trevix-action/First");
        WriteFile("/.trevix-action/First/work", "x");
        Child holder(HoldRequestMutexUntilTold);
        ASSERT_EQ('L', holder.ReadWithin(kAnswerTimeoutMs));
        Child caller([&](Child& self) {
            self.Send(c.call() ? 'y' : 'n');
            return 0;
        });
        EXPECT_EQ(0, caller.ReadWithin(300));
        // Nothing was touched while the holder held the mutex.
        EXPECT_TRUE(Exists("/.trevix-action/First/work"));
        holder.Tell('r');
        EXPECT_EQ('y', caller.ReadWithin(kAnswerTimeoutMs));
        EXPECT_EQ(0, holder.WaitWithin(kAnswerTimeoutMs));
        EXPECT_EQ(0, caller.WaitWithin(kAnswerTimeoutMs));
    }
}

// The entries of `directory` but "." and "..".
int EntryCount(const char* directory)
{
    DIR* listed = opendir(directory);
    if (listed == nullptr) {
        return -1;
    }
    int count = 0;
    while (const struct dirent* entry = readdir(listed)) {
        count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 ? 1 : 0;
    }
    closedir(listed);
    return count;
}

// A caller stopped in the middle of RemoveActionLock holds the request mutex:
// another caller's obtain waits while its query answers. Resumed, the removal
// ends and the obtain gets the lock; killed, the mutex is free at once and
// the half-removed lock is still found.
TEST_F(RequestSerialisationTest, CallerStoppedInsideARemovalHoldsTheMutex)
{
    constexpr int kFiles = 10000;
    auto fileName = [](int i) {
        char name[64];
        std::snprintf(name, sizeof name, "/.trevix-action/First/f%05d", i);
        return std::string(name);
    };
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resumed" : "killed");
        ResetFixedPaths();
        MakeDirectories("/.trevix-action/First");
        for (int i = 0; i < kFiles; ++i) {
            WriteFile(fileName(i), "");
        }
        Child remover([](Child&) {
            const NarrowString id("First");
            CHILD_CHECK_EQ(action::kOk, RemoveActionLock(&id));
            return 0;
        });
        // Stop it once the walk has begun, which is inside the mutex (the
        // files go in no order that the test could rely on).
        const long long deadline = MonotonicMs() + kAnswerTimeoutMs;
        while (EntryCount("/.trevix-action/First") == kFiles && MonotonicMs() < deadline) {
        }
        ASSERT_EQ(0, kill(remover.Pid(), SIGSTOP));
        const int left = EntryCount("/.trevix-action/First");
        ASSERT_LT(left, kFiles) << "the removal never began";
        ASSERT_GT(left, 0) << "the removal ended before it could be stopped";

        Child caller(QueryThenObtain);
        EXPECT_EQ('q', caller.ReadWithin(kAnswerTimeoutMs));
        EXPECT_EQ(0, caller.ReadWithin(300));
        if (resume) {
            ASSERT_EQ(0, kill(remover.Pid(), SIGCONT));
            EXPECT_EQ(0, remover.WaitWithin(kAnswerTimeoutMs));
            EXPECT_EQ('0', caller.ReadWithin(kAnswerTimeoutMs));
            EXPECT_EQ("Second", CurrentActionId());
        } else {
            ASSERT_EQ(0, kill(remover.Pid(), SIGKILL));
            EXPECT_EQ(128 + SIGKILL, remover.WaitWithin(kAnswerTimeoutMs));
            EXPECT_EQ('h', caller.ReadWithin(kAnswerTimeoutMs));
            EXPECT_GT(EntryCount("/.trevix-action/First"), 0) << "the half-removed lock is gone";
        }
        EXPECT_EQ(0, caller.WaitWithin(kAnswerTimeoutMs));
    }
}

TEST_F(RequestSerialisationTest, RacingProcessesGetExactlyOneLockPerRound)
{
    ExpectLeftover("/.trevix-action"); // the last round's winner
    constexpr int kProcesses = 6;
    constexpr int kRounds = 30;
    // The first round also races to create the shared directory of the
    // request mutex, which every racer must survive.
    ASSERT_FALSE(Exists("/var/tmp/velmar"));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ClearLocks();
        int start[2];
        ASSERT_EQ(0, pipe(start));
        std::vector<std::unique_ptr<Child>> racers;
        for (int i = 0; i < kProcesses; ++i) {
            racers.emplace_back(new Child([&, i](Child&) {
                close(start[1]);
                char c;
                // Every racer starts when the parent closes the pipe.
                while (read(start[0], &c, 1) < 0 && errno == EINTR) {
                }
                const uint32_t result = Obtain("Racer-" + std::to_string(i));
                // The answer is the status: 0 won, 1 refused as held.
                if (result == action::kOk) {
                    return 0;
                }
                if (result == action::kActionLockHeld) {
                    return 1;
                }
                ChildFailure("racer " + std::to_string(i) + ": Obtain answered " + std::to_string(result));
                return 2;
            }));
        }
        close(start[0]);
        close(start[1]);
        int winner = -1;
        int winners = 0;
        int losers = 0;
        for (int i = 0; i < kProcesses; ++i) {
            const int status = racers[i]->WaitWithin(kAnswerTimeoutMs);
            if (status == 0) {
                ++winners;
                winner = i;
            } else if (status == 1) {
                ++losers;
            } else {
                ADD_FAILURE() << "racer " << i << " ended with " << status;
            }
        }
        ASSERT_EQ(1, winners);
        EXPECT_EQ(kProcesses - 1, losers);
        EXPECT_EQ("Racer-" + std::to_string(winner), CurrentActionId());
        for (int i = 0; i < kProcesses; ++i) {
            EXPECT_EQ(i == winner, Exists("/.trevix-action/Racer-" + std::to_string(i))) << i;
        }
    }
}

TEST_F(RequestSerialisationTest, KilledHolderDoesNotBlockTheNextCaller)
{
    ExpectLeftover("/.trevix-action/After"); // obtained by the next caller
    Child holder(HoldRequestMutexUntilTold);
    ASSERT_EQ('L', holder.ReadWithin(kAnswerTimeoutMs));
    ASSERT_EQ(0, kill(holder.Pid(), SIGKILL));
    EXPECT_EQ(128 + SIGKILL, holder.WaitWithin(kAnswerTimeoutMs));

    Child next([](Child&) {
        CHILD_CHECK_EQ(action::kOk, Obtain("After"));
        return 0;
    });
    EXPECT_EQ(0, next.WaitWithin(kAnswerTimeoutMs));
    EXPECT_EQ("After", CurrentActionId());
}

TEST_F(RequestSerialisationTest, TwoThreadsGetExactlyOneLock)
{
    Child process([](Child&) {
        constexpr int kRounds = 50;
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> ready{0};
            uint32_t results[2] = {};
            auto race = [&](int i) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                results[i] = Obtain(i == 0 ? "Thread-A" : "Thread-B");
            };
            std::thread first(race, 0);
            std::thread second(race, 1);
            first.join();
            second.join();
            const bool oneWinner = (results[0] == action::kOk && results[1] == action::kActionLockHeld) ||
                                   (results[1] == action::kOk && results[0] == action::kActionLockHeld);
            if (!oneWinner) {
                ChildFailure("round " + std::to_string(round) + ": the threads' obtains answered " +
                             std::to_string(results[0]) + " and " + std::to_string(results[1]) +
                             ", not one success and one refusal as held");
                return 0;
            }
            if (!CHILD_CHECK_EQ(action::kOk, ForceRemoveActionLock())) {
                return 0;
            }
        }
        return 0;
    });
    EXPECT_EQ(0, process.WaitWithin(4 * kAnswerTimeoutMs));
}

TEST_F(RequestSerialisationTest, LockFileOutlivesTheProcess)
{
    const std::string lockFile = kRequestMutexFile;
    ASSERT_FALSE(Exists(lockFile));
    Child process([](Child&) {
        CHILD_CHECK_EQ(action::kFalse, ForceRemoveActionLock());
        return 0;
    });
    EXPECT_EQ(0, process.WaitWithin(kAnswerTimeoutMs));
    EXPECT_TRUE(Exists(lockFile));
}

} // namespace

// The request lock file made by another user's first call. Root's first
// holder makes it a file of its own, which that user can then neither unlink
// nor rename (before, the owner's unlink let a later process make and lock a
// new file beside the holder, and two obtains could both succeed). A caller
// that opened the old file and a later caller both wait for the holder, and
// of their two obtains exactly one gets the lock.
TEST_F(RequestSerialisationTest, LockFileOfAnotherUserCannotBeUnlinkedUnderTheHolder)
{
    // Whichever of the two obtains once the holder lets go keeps its lock.
    ExpectLeftover("/.trevix-action/Waiter");
    ExpectLeftover("/.trevix-action/Later");
    const std::string lockFile = kRequestMutexFile;
    for (const uid_t user : {kTestUserId, kGxUserId}) {
        SCOPED_TRACE(user);
        ResetFixedPaths();
        qo::brx::osdep::CreateSharedUnixDir(WideString(L"/var/tmp/velmar/shared/mutex/"));
        ASSERT_EQ(0, RunAsUser(user, [] {
                      ForceRemoveActionLock();
                      return 0;
                  }));
        ASSERT_EQ(user, OwnerOf(lockFile));

        // A caller that obtains `id` on the parent's word, having built the
        // request mutex (and so opened the lock file of that moment) first
        // when `buildFirst`.
        const auto obtainOnWord = [](const char* id, bool buildFirst) {
            return [id, buildFirst](Child& self) {
                if (buildFirst) {
                    ForceRemoveActionLock();
                }
                self.Send('c');
                self.Receive();
                const uint32_t result = Obtain(id);
                self.Send(result == action::kOk ? '0' : result == action::kActionLockHeld ? 'h' : 'x');
                return 0;
            };
        };
        Child waiter(obtainOnWord("Waiter", /*buildFirst=*/true)); // has the old file open
        ASSERT_EQ('c', waiter.ReadWithin(kAnswerTimeoutMs));
        Child holder(HoldRequestMutexUntilTold);
        ASSERT_EQ('L', holder.ReadWithin(kAnswerTimeoutMs));
        EXPECT_EQ(0u, OwnerOf(lockFile));
        EXPECT_EQ(0666u, ModeOf(lockFile));
        EXPECT_EQ(0, RunAsUser(user, [&] {
                      CHILD_CHECK(unlink(lockFile.c_str()) != 0 && errno == EPERM);
                      CHILD_CHECK(rename(lockFile.c_str(), "/var/tmp/velmar/shared/mutex/moved") != 0 &&
                                  errno == EPERM);
                      return 0;
                  }));

        Child later(obtainOnWord("Later", /*buildFirst=*/false)); // will open root's file
        ASSERT_EQ('c', later.ReadWithin(kAnswerTimeoutMs));
        waiter.Tell('g');
        later.Tell('g');
        EXPECT_EQ(0, waiter.ReadWithin(300)) << "the waiter's obtain ran while the holder held the mutex";
        EXPECT_EQ(0, later.ReadWithin(1)) << "the later obtain ran while the holder held the mutex";
        holder.Tell('r');
        EXPECT_EQ(0, holder.WaitWithin(kAnswerTimeoutMs));
        const char waiterAnswer = waiter.ReadWithin(kAnswerTimeoutMs);
        const char laterAnswer = later.ReadWithin(kAnswerTimeoutMs);
        EXPECT_TRUE((waiterAnswer == '0' && laterAnswer == 'h') || (waiterAnswer == 'h' && laterAnswer == '0'))
            << "waiter answered '" << waiterAnswer << "', later '" << laterAnswer << "'";
        EXPECT_EQ(0, waiter.WaitWithin(kAnswerTimeoutMs));
        EXPECT_EQ(0, later.WaitWithin(kAnswerTimeoutMs));
        EXPECT_EQ(waiterAnswer == '0' ? "Waiter" : "Later", CurrentActionId());
        EXPECT_EQ(0u, OwnerOf(lockFile));
    }
}

namespace {


// The deployment's tmpfiles.d snippet, in the source tree (which the view
// shows at its own path).
std::string SnippetPath()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/")) + "/data/tmpfiles.d/halvane.conf";
}

struct TmpfilesLine {
    std::string type;
    std::string path;
    std::string mode;
    std::string user;
    std::string group;
    std::string age;
};

std::vector<TmpfilesLine> ReadSnippet()
{
    std::vector<TmpfilesLine> lines;
    std::ifstream in(SnippetPath());
    if (!in) {
        ADD_FAILURE() << "cannot read " << SnippetPath();
    }
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        TmpfilesLine line;
        if (!(fields >> line.type) || line.type[0] == '#') {
            continue;
        }
        fields >> line.path >> line.mode >> line.user >> line.group >> line.age;
        lines.push_back(line);
    }
    return lines;
}

// Whether systemd-tmpfiles is on PATH.
bool HaveSystemdTmpfiles()
{
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (!directory.empty() && access((directory + "/systemd-tmpfiles").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Applies the snippet as the boot would: with systemd-tmpfiles where it is
// installed, else its d and f lines by hand (made when missing, then given
// the line's owner and mode without following a link).
void ApplySnippet()
{
    if (HaveSystemdTmpfiles()) {
        ASSERT_EQ(RunProgram({"systemd-tmpfiles", "--create", "--root=/", SnippetPath()}), 0);
        return;
    }
    for (const TmpfilesLine& line : ReadSnippet()) {
        if (line.type != "d" && line.type != "f") {
            continue; // x: ageing only
        }
        const mode_t mode = static_cast<mode_t>(std::stoul(line.mode, nullptr, 8));
        int fd = -1;
        if (line.type == "d") {
            ASSERT_TRUE(mkdir(line.path.c_str(), mode) == 0 || errno == EEXIST) << line.path;
            fd = open(line.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else if (line.type == "f") {
            // An existing file is opened without O_CREAT: with
            // fs.protected_regular set, even root may not O_CREAT-open
            // another user's file in a sticky world-writable directory.
            fd = open(line.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                fd = open(line.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
            }
        }
        ASSERT_GE(fd, 0) << line.path << ": " << std::strerror(errno);
        EXPECT_EQ(fchown(fd, 0, 0), 0) << line.path;
        EXPECT_EQ(fchmod(fd, mode), 0) << line.path;
        close(fd);
    }
}

// In a forked child: becomes gxuser (with its group qo) or halvanetest.
bool SwitchTo(uid_t user)
{
    const gid_t groups[] = {kQoGroupId};
    return user == kTestUserId ? setgroups(0, nullptr) == 0 && setgid(kTestGroupId) == 0 && setuid(kTestUserId) == 0
                               : setgroups(1, groups) == 0 && setgid(kGxUserId) == 0 && setuid(kGxUserId) == 0;
}

} // namespace

// The snippet names the three shared directories and the request lock file,
// root's, with exactly the modes the library gives them, and keeps them out
// of ageing. Applied over a tree that an unprivileged first caller made, it
// makes all four root's; the ageing of /var/tmp (here: everything older than
// nothing) then removes an old file beside them but none of them.
TEST_F(RequestSerialisationTest, TmpfilesSnippetMakesTheSharedTreeRootsAndKeepsItFromAgeing)
{
    const std::vector<std::string> shared = {kSharedTop, kSharedDirectory, kMutexDirectory, kRequestMutexFile};
    std::vector<std::string> made;
    bool excluded = false;
    for (const TmpfilesLine& line : ReadSnippet()) {
        SCOPED_TRACE(line.type + " " + line.path);
        if (line.type == "x") {
            excluded = excluded || line.path == "/var/tmp/velmar";
            continue;
        }
        made.push_back(line.path);
        const mode_t expected =
            line.type == "d" ? qo::brx::osdep::kSharedDirectoryMode : qo::brx::osdep::kSharedFileMode;
        EXPECT_EQ(std::stoul(line.mode, nullptr, 8), expected);
        EXPECT_EQ(line.user, "root");
        EXPECT_EQ(line.group, "root");
        EXPECT_EQ(line.age, "-");
    }
    EXPECT_EQ(made, shared);
    EXPECT_TRUE(excluded) << "the shared tree is not excluded from ageing";

    ASSERT_EQ(0, RunAsUser(kTestUserId, [] {
                  CHILD_CHECK_EQ(action::kFalse, ForceRemoveActionLock());
                  return 0;
              }));
    ASSERT_EQ(kTestUserId, OwnerOf(kRequestMutexFile));
    ApplySnippet();
    for (const std::string& path : shared) {
        EXPECT_EQ(0u, OwnerOf(path)) << path;
        EXPECT_EQ(0u, GroupOf(path)) << path;
        EXPECT_EQ(path == kRequestMutexFile ? 0666u : 01777u, ModeOf(path)) << path;
    }

    if (!HaveSystemdTmpfiles()) {
        std::printf("systemd-tmpfiles is not installed: the ageing is not tried\n");
        return;
    }
    const std::string aged = "/var/tmp/halvane-aged";
    WriteFile(aged, "");
    WriteFile("/tmp/ageing.conf", "d /var/tmp 1777 root root 0\n");
    ASSERT_EQ(RunProgram({"systemd-tmpfiles", "--clean", "/tmp/ageing.conf", SnippetPath()}), 0);
    EXPECT_FALSE(Exists(aged)) << "the ageing did not run";
    for (const std::string& path : shared) {
        EXPECT_TRUE(Exists(path)) << path << " was aged away";
    }
}

// An unprivileged caller's first call owns what it makes; while another
// unprivileged caller holds the request mutex, the first can unlink the lock
// file, and the next caller (here root's) then makes and locks a new file
// beside the holder: its obtain runs at once. With the snippet applied first
// (as at boot) the tree and the file are root's, the unlink is refused, and
// the next caller waits for the holder.
TEST_F(RequestSerialisationTest, TmpfilesSnippetKeepsTheFirstCallerFromUnlinkingTheLockFile)
{
    ExpectLeftover("/.trevix-action/Beside");
    for (const bool applied : {false, true}) {
        SCOPED_TRACE(applied ? "with the snippet" : "without the snippet");
        ResetFixedPaths();
        if (applied) {
            ApplySnippet();
        }
        ASSERT_EQ(0, RunAsUser(kTestUserId, [] {
                      CHILD_CHECK_EQ(action::kFalse, ForceRemoveActionLock());
                      return 0;
                  }));
        EXPECT_EQ(applied ? 0u : kTestUserId, OwnerOf(kRequestMutexFile));

        Child holder([](Child& self) {
            if (!CHILD_CHECK(SwitchTo(kGxUserId))) {
                return 2;
            }
            return HoldRequestMutexUntilTold(self);
        });
        ASSERT_EQ('L', holder.ReadWithin(kAnswerTimeoutMs));
        const int unlinked = RunAsUser(kTestUserId, [] { return unlink(kRequestMutexFile.c_str()) == 0 ? 0 : errno; });
        EXPECT_EQ(applied ? EPERM : 0, unlinked);

        // An installer (root) that comes now.
        Child beside([](Child& self) {
            const uint32_t result = Obtain("Beside");
            self.Send(result == action::kOk ? '0' : 'x');
            return 0;
        });
        if (applied) {
            EXPECT_EQ(0, beside.ReadWithin(300)) << "an obtain ran beside the holder";
            holder.Tell('r');
            EXPECT_EQ('0', beside.ReadWithin(kAnswerTimeoutMs));
        } else {
            // The hole that the snippet closes.
            EXPECT_EQ('0', beside.ReadWithin(kAnswerTimeoutMs)) << "the unlink did not break exclusion";
            holder.Tell('r');
        }
        EXPECT_EQ(0, holder.WaitWithin(kAnswerTimeoutMs));
        EXPECT_EQ(0, beside.WaitWithin(kAnswerTimeoutMs));
        EXPECT_EQ("Beside", CurrentActionId());
    }
}
