// Writes that the kernel carries out only in part. A regular file takes part
// of a write when its file system runs full in the middle of it, or when a
// signal lands in a long write; the writer must then write the rest, or,
// when the rest finds no room, report the failure and keep what it was about
// to replace.
//
// Two fixtures make such writes for real:
//  - a tracer (ptrace) that, at the entry of the first write to a chosen
//    file, halves the count the child asks for: the kernel writes the first
//    half and answers that much, and the child's next write goes through
//    untouched. The written bytes are the kernel's, not a faked answer;
//  - a tiny tmpfs over the share directory with one page left: a summary
//    line longer than a page gets its first page written and then ENOSPC.
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/SummaryLine.h"
#include "support/TraceCapture.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__aarch64__)
#include <elf.h>
#endif

namespace {

using halvane::test::Exists;
using halvane::test::GroupOf;
using halvane::test::kGxUserId;
using halvane::test::kQoGroupId;
using halvane::test::kRecord;
using halvane::test::kShare;
using halvane::test::kSummary;
using halvane::test::MakeDirectories;
using halvane::test::ModeOf;
using halvane::test::OwnerOf;
using halvane::test::ReadFile;
using halvane::test::WriteFile;
using qo::brx::NarrowString;


// The summary line of the action with `id` and type Install.
bool IsSummaryOf(const std::string& text, const std::string& id)
{
    return halvane::test::IsSuccessSummaryOf(text, id, "Install");
}

std::string Record(const std::string& id) { return "<Action Id=\"" + id + "\" ActionType=\"Install\"/>\n"; }

uint32_t Convert()
{
    NarrowString type;
    return ::ConvertCurrentActionProgress(&type);
}

// --- The tracer that halves one write ------------------------------------------

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kCanHalveWrites = true;

// What RunWithFirstWriteHalved saw.
struct Halved {
    int status = -1;         // the child's exit status, or 128 + its signal
    bool done = false;       // a write to the chosen file was halved
    unsigned long asked = 0; // the count the child asked for
    long written = 0;        // what the kernel answered to the halved write
    std::string path;        // the file it went to
    long nextWrite = 0;      // the answer to the child's next write to that descriptor
};

bool SetThirdArgument(pid_t child, unsigned long value)
{
#if defined(__x86_64__)
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) {
        return false;
    }
    regs.rdx = value;
    return ptrace(PTRACE_SETREGS, child, nullptr, &regs) == 0;
#else
    struct user_pt_regs regs;
    struct iovec io = {&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, child, NT_PRSTATUS, &io) != 0) {
        return false;
    }
    regs.regs[2] = value;
    return ptrace(PTRACE_SETREGSET, child, NT_PRSTATUS, &io) == 0;
#endif
}

std::string DescriptorPath(pid_t child, unsigned long fd)
{
    char target[512];
    const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Runs `body` in a forked, traced child. At the entry of the child's first
// write(2) or pwrite64(2) of two bytes or more to a descriptor whose file
// `chosen` accepts, the count is halved; every other call runs untouched.
Halved RunWithFirstWriteHalved(const std::function<int()>& body, const std::function<bool(const std::string&)>& chosen)
{
    Halved seen;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return seen;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(120);
        }
        raise(SIGSTOP);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ADD_FAILURE() << "the child could not be traced";
        kill(child, SIGKILL);
        seen.status = halvane::test::WaitFor(child);
        return seen;
    }
    enum class Watch { kNone, kHalvedExit, kNextWrite, kNextExit, kOver } watch = Watch::kNone;
    unsigned long fd = 0;
    int pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, pass) != 0) {
            break;
        }
        pass = 0;
        if (waitpid(child, &status, 0) != child) {
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            seen.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return seen;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(status); // a signal of the child's own
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) {
            continue;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            const bool write = info.entry.nr == SYS_write || info.entry.nr == SYS_pwrite64;
            if (watch == Watch::kNone && write && info.entry.args[2] >= 2) {
                const std::string path = DescriptorPath(child, info.entry.args[0]);
                if (chosen(path) && SetThirdArgument(child, info.entry.args[2] / 2)) {
                    fd = info.entry.args[0];
                    seen.done = true;
                    seen.asked = info.entry.args[2];
                    seen.path = path;
                    watch = Watch::kHalvedExit;
                }
            } else if (watch == Watch::kNextWrite && write && info.entry.args[0] == fd) {
                watch = Watch::kNextExit;
            }
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            if (watch == Watch::kHalvedExit) {
                seen.written = info.exit.rval;
                watch = Watch::kNextWrite;
            } else if (watch == Watch::kNextExit) {
                seen.nextWrite = info.exit.rval;
                watch = Watch::kOver;
            }
        }
    }
    kill(child, SIGKILL);
    seen.status = halvane::test::WaitFor(child);
    ADD_FAILURE() << "tracing the child failed: " << std::strerror(errno);
    return seen;
}
#else
constexpr bool kCanHalveWrites = false;
#endif

class PartialWriteTest : public halvane::test::IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        MakeDirectories(kShare, 0755);
        if (!kCanHalveWrites) {
            GTEST_SKIP() << "no tracer for writes on this architecture";
        }
    }
};

#if defined(__x86_64__) || defined(__aarch64__)

// The summary and a trace line each get a write that the kernel takes only
// half of; the next write carries the rest, and the file holds it all once.
TEST_F(PartialWriteTest, AHalfDoneWriteIsFollowedByTheRest)
{
    // The summary: first conversion (the file is new) and a replacing one.
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a summary" : "the first summary");
        if (replacing) {
            WriteFile(kRecord, Record("16"));
            ASSERT_EQ(Convert(), 0u);
        }
        WriteFile(kRecord, Record("17"));
        const Halved seen = RunWithFirstWriteHalved(
            [] { return Convert() == 0 ? 0 : 1; },
            [](const std::string& path) { return path.compare(0, kShare.size() + 1, kShare + "/") == 0; });
        EXPECT_EQ(seen.status, 0) << "the conversion did not answer 0";
        ASSERT_TRUE(seen.done) << "no write into the share directory";
        EXPECT_EQ(seen.written, static_cast<long>(seen.asked / 2)) << seen.path;
        EXPECT_EQ(seen.nextWrite, static_cast<long>(seen.asked - seen.asked / 2))
            << "the rest of the line was not written next";
        const std::string summary = ReadFile(kSummary);
        EXPECT_TRUE(IsSummaryOf(summary, "17")) << summary;
        EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
        EXPECT_EQ(GroupOf(kSummary), kQoGroupId);
        EXPECT_EQ(ModeOf(kSummary), 0664u);
        EXPECT_FALSE(Exists(kRecord));
    }

    // A trace line: the tracer's first line in a new log file.
    halvane::test::EnableTracing(0x10);
    const Halved seen = RunWithFirstWriteHalved(
        [] {
            halvane::test::RestartTracer();
            NarrowString id;
            return ::GetCurrentActionId(&id) == 1 ? 0 : 1;
        },
        [](const std::string& path) {
            return path.find("/qosyslog/") != std::string::npos && path.size() > 4 &&
                   path.compare(path.size() - 4, 4, ".log") == 0;
        });
    EXPECT_EQ(seen.status, 0);
    ASSERT_TRUE(seen.done) << "no write into a log file";
    EXPECT_EQ(seen.written, static_cast<long>(seen.asked / 2)) << seen.path;
    EXPECT_EQ(seen.nextWrite, static_cast<long>(seen.asked - seen.asked / 2))
        << "the rest of the line was not written next";
    // The message whole, with its thread-and-time line (checked by the reader).
    EXPECT_EQ(halvane::test::TracedMessages(), std::vector<std::string>({"  GetCurrentActionId()"}));
}

#endif

// --- A file system that runs full in the middle of the summary -----------------

class NearlyFullShareTest : public halvane::test::IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        MakeDirectories(kShare, 0755);
        ASSERT_EQ(mount("tmpfs", kShare.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(umount2(kShare.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    // Fills the file system, then gives back one page: a write of more than
    // a page into a new file then gets its first page and ENOSPC after it.
    static void LeaveOnePage()
    {
        const std::string filler = kShare + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string page(4096, 'f');
        off_t size = 0;
        ssize_t n;
        while ((n = write(fd, page.data(), page.size())) > 0) {
            size += n;
        }
        const int error = errno;
        ASSERT_EQ(error, ENOSPC);
        ASSERT_EQ(ftruncate(fd, size - 4096), 0) << std::strerror(errno);
        close(fd);
    }

private:
    bool mounted = false;
};

TEST_F(NearlyFullShareTest, ASummaryCutShortByAFullDiskFailsAndKeepsTheRecordAndTheOldSummary)
{
    // An id of 9000 characters makes a summary line of three pages: more
    // than the free page and the old summary's page together (which a
    // summary truncated in place gives back).
    const std::string longId(9000, '7');
    WriteFile(kRecord, Record("16"));
    ASSERT_EQ(Convert(), 0u);
    const std::string oldSummary = ReadFile(kSummary);
    ASSERT_TRUE(IsSummaryOf(oldSummary, "16"));
    WriteFile(kRecord, Record(longId));
    LeaveOnePage();

    EXPECT_EQ(Convert(), HALVANE_E_FAIL);
    // Nothing is lost: the old summary and the record both stay as they were.
    const std::string left = ReadFile(kSummary);
    EXPECT_TRUE(left == oldSummary) << "the summary is now " << left.size() << " bytes: " << left.substr(0, 40);
    EXPECT_EQ(ModeOf(kSummary), 0664u);
    EXPECT_TRUE(Exists(kRecord) && ReadFile(kRecord) == Record(longId)) << "the record is lost";

    // With room again the same record converts in full.
    ASSERT_EQ(unlink((kShare + "/filler").c_str()), 0);
    EXPECT_EQ(Convert(), 0u);
    const std::string summary = ReadFile(kSummary);
    EXPECT_TRUE(IsSummaryOf(summary, longId)) << summary.size() << " bytes";
    EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
    EXPECT_EQ(ModeOf(kSummary), 0664u);
    EXPECT_FALSE(Exists(kRecord));
}

} // namespace
