// Times past January 2038 that no clock of today produces: the library's
// files and the tool's lock directory with times set by utimensat beyond
// the signed 32-bit seconds since 1970 (and beyond the unsigned ones since
// 1904 and since 1970). A stat call of a 32-bit time_t fails there with
// EOVERFLOW, and a count kept in 32 bits wraps. (The clock itself past 2038
// is the guest's: tests/armguest/run-guest runs the whole suite with it.)
#include "support/Emulation.h"
#include "support/IsolatedView.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;

struct LateTime {
    int64_t seconds; // since 1970-01-01 00:00:00 UTC
    const char* iso; // the same in UTC, as the tool's JSON gives it
};

// The first second that a signed 32-bit count since 1970 cannot hold; the
// first that an unsigned 32-bit count since 1904 cannot; the first that an
// unsigned 32-bit count since 1970 cannot.
const LateTime kLateTimes[] = {
    {2147483648LL, "2038-01-19T03:14:08+00:00"},
    {2212122496LL, "2040-02-06T06:28:16+00:00"},
    {4294967296LL, "2106-02-07T06:28:16+00:00"},
};

void PrintTo(const LateTime& time, std::ostream* out) { *out << time.iso; }

std::string Narrow(const WideString& text) { return NarrowString(text).CStr(); }

// Sets the access and modification times of `path` itself (a link is not
// followed).
void SetTimes(const std::string& path, int64_t seconds)
{
    static_assert(sizeof(time_t) == 8, "the tests are built with 64-bit time_t");
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(static_cast<int64_t>(info.st_mtim.tv_sec), seconds) << path;
}

// Every file and directory under the library's fixed paths gets `seconds`.
void SetTimesOfFixedPaths(int64_t seconds)
{
    for (const std::string& path : ListFixedPaths()) {
        SetTimes(path, seconds);
    }
}

class TimePast2038Test : public IsolatedTest, public ::testing::WithParamInterface<LateTime> {};

// Every export reads the lock directory, the progress record and the request
// mutex's lock file with stat calls; none of them may stumble over the times.
TEST_P(TimePast2038Test, TheExportsWorkOnFilesWithLateTimes)
{
    const int64_t late = GetParam().seconds;
    const NarrowString id("Install-42");
    const NarrowString holder("Updater");
    WideString dir;
    ASSERT_EQ(ObtainActionLock(&id, &holder, &dir), 0u);
    ASSERT_EQ(Narrow(dir), "/.trevix-action/Install-42/");
    WriteFile("/.trevix-action/Install-42/payload", "data\n");
    MakeDirectories("/etc/velmar/share", 0755);
    WriteFile(kRecord, "<Action Id=\"42\" ActionType=\"Install\" Progress=\"100\"/>\n");
    SetTimesOfFixedPaths(late);

    EXPECT_EQ(HasActionLock(&id), 1u);
    NarrowString current;
    EXPECT_EQ(GetCurrentActionId(&current), 0u);
    EXPECT_STREQ(current.CStr(), "Install-42");
    WideString currentDir;
    EXPECT_EQ(GetCurrentActionDir(&currentDir), 0u);
    EXPECT_EQ(Narrow(currentDir), "/.trevix-action/Install-42/");
    NarrowString other("Other");
    WideString otherDir(L"unchanged");
    EXPECT_EQ(ObtainActionLock(&other, nullptr, &otherDir), HALVANE_E_ACTION_LOCK_HELD) << "the held lock was not seen";

    NarrowString type;
    EXPECT_EQ(ConvertCurrentActionProgress(&type), 0u);
    EXPECT_STREQ(type.CStr(), "Install");
    EXPECT_FALSE(Exists(kRecord));
    EXPECT_TRUE(Exists(kSummary));

    SetTimesOfFixedPaths(late);
    EXPECT_EQ(RemoveActionContents(&id), 0u);
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/payload"));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/CustomActionLockHolder"));
    EXPECT_EQ(HasActionLock(&id), 1u);

    SetTimesOfFixedPaths(late);
    EXPECT_EQ(RemoveActionLock(&id), 0u);
    EXPECT_FALSE(Exists("/.trevix-action/Install-42"));
    EXPECT_EQ(GetCurrentActionId(&current), 1u);

    // A lock again, in a lock directory and beside a summary that carry the
    // late times, and taken away by force.
    SetTimesOfFixedPaths(late);
    EXPECT_EQ(ObtainActionLock(&other, nullptr, &otherDir), 0u);
    EXPECT_EQ(Narrow(otherDir), "/.trevix-action/Other/");
    SetTimesOfFixedPaths(late);
    EXPECT_EQ(ForceRemoveActionLock(), 0u);
    EXPECT_FALSE(Exists("/.trevix-action/Other"));
}

// The program file of the tool beside this test program's build directory.
std::string ToolPath()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string path(self, static_cast<size_t>(length));
    path.erase(path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/tools/halvane";
}

// Runs the tool with `args` in UTC and returns its standard output; `status`
// gets its exit status.
std::string RunTool(const std::vector<std::string>& args, int& status)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::string();
    }
    const std::string tool = ToolPath();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        setenv("TZ", "UTC0", 1);
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        text.append(buffer, static_cast<size_t>(got > 0 ? got : 0));
    }
    close(out[0]);
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return text;
}

// The time as the tool's JSON gives it in UTC.
std::string IsoInUtc(int64_t seconds)
{
    const time_t clock = static_cast<time_t>(seconds);
    struct tm fields {};
    char text[64] = "";
    if (gmtime_r(&clock, &fields) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &fields) == 0) {
        return "(no time)";
    }
    return text;
}

// The tool's "since" is the lock directory's birth time where the file
// system records one, else its modification time. The lock directory is put
// on a ramfs, which records no birth time, so that the modification time set
// past 2038 is what the tool must show as it is.
TEST_P(TimePast2038Test, TheToolShowsTheLockDirectorysLateTime)
{
    if (RunsUnderEmulator()) {
        // An emulated program cannot start another program of its own
        // architecture by itself; check-cli runs the tool there.
        GTEST_SKIP() << "the tool runs only on a kernel of the build's own architecture";
    }
    ASSERT_EQ(access(ToolPath().c_str(), X_OK), 0) << ToolPath() << ": " << std::strerror(errno);
    MakeDirectories("/.trevix-action", 0755);
    ASSERT_EQ(mount("halvane-late", "/.trevix-action", "ramfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const NarrowString id("Install-42");
    WideString dir;
    EXPECT_EQ(ObtainActionLock(&id, nullptr, &dir), 0u);
    SetTimes("/.trevix-action/Install-42", GetParam().seconds);
    struct statx info {};
    EXPECT_EQ(statx(AT_FDCWD, "/.trevix-action/Install-42", 0, STATX_BTIME | STATX_MTIME, &info), 0);
    // Where a kernel's ramfs records a birth time after all, that is the
    // time the tool shows.
    const std::string since = (info.stx_mask & STATX_BTIME) ? IsoInUtc(info.stx_btime.tv_sec) : GetParam().iso;

    int status = -1;
    const std::string json = RunTool({"status", "--json"}, status);
    EXPECT_EQ(status, 0) << json;
    EXPECT_NE(json.find("\"since\":\"" + since + "\""), std::string::npos) << "want " << since << ": " << json;

    EXPECT_EQ(RemoveActionLock(&id), 0u);
    EXPECT_EQ(umount2("/.trevix-action", MNT_DETACH), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Late, TimePast2038Test, ::testing::ValuesIn(kLateTimes),
                         [](const ::testing::TestParamInfo<LateTime>& info) {
                             return "Year" + std::string(info.param.iso, 4);
                         });

} // namespace
