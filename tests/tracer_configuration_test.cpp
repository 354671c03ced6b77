// Tests of the tracer configuration: what "swdiag.ini" in the shared
// configuration directory sets, where the log goes, and that the tracer
// starts once per process. The tracer starts once per process, so each case
// starts it in a forked child, which reports what it saw through a pipe.
#include "trace/TracerConfiguration.h"

#include "support/Emulation.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/TraceCapture.h"
#include "trace/SyncObjects.h"
#include "trace/TraceSwitch.h"
#include "trace/TraceWriter.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvane::test;
using qo::trace::GetTraceFlags;
using qo::trace::tracerState;

class TracerConfigurationTest : public IsolatedTest {};

// Runs `body` in a child and returns what it wrote; a failed child fails the test.
std::string ReportFromChild(const std::function<std::string()>& body)
{
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return std::string();
    }
    const int status = RunInChild([&] {
        close(ends[0]);
        const std::string report = body();
        CHILD_CHECK(write(ends[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()));
        close(ends[1]);
        return 0;
    });
    close(ends[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    EXPECT_EQ(status, 0);
    return report;
}

// "flags targets threshold" after starting the tracer.
std::string StartAndDescribe()
{
    const uint32_t flags = GetTraceFlags();
    return std::to_string(flags) + " " + std::to_string(tracerState.traceTargets) + " " +
           std::to_string(tracerState.lowDiskThreshold);
}

TEST_F(TracerConfigurationTest, AConfigurationWithoutSettingsTakesTheDefaults)
{
    MakeDirectories("/etc/velmar/share/qosyslog", 01777);
    WriteTraceConfig("; nothing set\n");
    const std::string report = ReportFromChild([] {
        const uint32_t before = qo::trace::traceFlags.load();
        std::string description = StartAndDescribe();
        // Every statement of the library tests bit 2, 16 or 32.
        qo::trace::TraceIfEnabled("failure",
                                  qo::trace::kTraceFailure | qo::trace::kTraceEntry | qo::trace::kTraceDetail);
        // A configuration written now is not read: the tracer started once.
        WriteTraceConfig("[hvn]\nSeverity=48\n");
        return std::to_string(before) + " " + description + " " + std::to_string(GetTraceFlags()) + " " +
               (tracerState.writerOpen.load() ? "open" : "closed") + " " + tracerState.logDirectory;
    });
    EXPECT_EQ(report, "0 1 1 0 1 open /etc/velmar/share/qosyslog/");
    EXPECT_TRUE(TraceLogFiles().empty());
}

// Names in a directory, sorted; "(none)" when it cannot be opened.
std::string EntriesOf(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return "(none)";
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& name : names) {
        all += (all.empty() ? "" : " ") + name;
    }
    return all;
}

constexpr char kFreshHome[] = "/tmp/fresh-home";

// An empty home directory of the unprivileged test user.
void MakeFreshHome()
{
    RemoveTree(kFreshHome);
    MakeDirectories(kFreshHome, 0755);
    EXPECT_EQ(chown(kFreshHome, kTestUserId, kTestGroupId), 0);
}

// In a child as the unprivileged user with the fresh home: "flags open|closed"
// after an export.
std::string ExportAsTestUser()
{
    unsetenv("QOUSRAPPDATADIR");
    setenv("HOME", kFreshHome, 1);
    RestartTracer();
    qo::brx::NarrowString id;
    const uint32_t result = GetCurrentActionId(&id);
    return std::to_string(result) + " " + std::to_string(qo::trace::traceFlags.load()) + " " +
           (tracerState.writerOpen.load() ? "open" : "closed");
}

// Runs `body` as the unprivileged test user and returns what it wrote.
std::string ReportFromTestUser(const std::function<std::string()>& body)
{
    return ReportFromChild([&] {
        // A start that opened a FIFO would wait for a writer forever.
        alarm(10);
        if (setgroups(0, nullptr) != 0 || setgid(kTestGroupId) != 0 || setuid(kTestUserId) != 0) {
            return std::string("cannot become the test user");
        }
        return body();
    });
}

TEST_F(TracerConfigurationTest, WithoutAConfigurationFileNothingIsWrittenUntilOneAppears)
{
    // The share directory is the test user's here, so that the child itself
    // can make the configuration appear between two exports.
    MakeDirectories("/etc/velmar/share", 0755);
    ASSERT_EQ(chown("/etc/velmar/share", kTestUserId, kTestGroupId), 0);
    MakeFreshHome();
    const std::string report = ReportFromTestUser([] {
        std::string seen = ExportAsTestUser();
        qo::brx::NarrowString id;
        GetCurrentActionId(&id);
        seen += " | " + std::to_string(qo::trace::traceFlags.load()) + " home [" + EntriesOf(kFreshHome) + "] share [" +
                EntriesOf("/etc/velmar/share") + "]";
        WriteFile("/etc/velmar/share/swdiag.ini", "[hvn]\nSeverity=48\n");
        GetCurrentActionId(&id);
        seen += " | " + std::to_string(qo::trace::traceFlags.load()) + " " +
                (tracerState.writerOpen.load() ? "open " : "closed ") + tracerState.logDirectory;
        return seen;
    });
    // Two exports without the file: no tracer, nothing made in the home
    // directory or the share directory. The third export finds the file.
    EXPECT_EQ(report, std::string("1 0 closed | 0 home [] share [] | 48 open ") + kFreshHome + "/velmar/qosyslog/");
    EXPECT_EQ(ModeOf(std::string(kFreshHome) + "/velmar/qosyslog"), 01777u);
}

TEST_F(TracerConfigurationTest, OnlyARegularFileCountsAsAConfiguration)
{
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const char* const config = "/etc/velmar/share/swdiag.ini";
    const Case cases[] = {
        {"no file", [] { MakeDirectories("/etc/velmar/share"); }},
        {"a directory", [&] { MakeDirectories(config); }},
        {"a FIFO",
         [&] {
             MakeDirectories("/etc/velmar/share");
             EXPECT_EQ(mkfifo(config, 0666), 0);
         }},
        {"a dangling link",
         [&] {
             MakeDirectories("/etc/velmar/share");
             MakeSymlink("/tmp/missing.ini", config);
         }},
        {"a link to a directory",
         [&] {
             MakeDirectories("/etc/velmar/share");
             MakeDirectories("/tmp/somewhere");
             MakeSymlink("/tmp/somewhere", config);
         }},
        // The file exists, but this user cannot reach it.
        {"an unsearchable directory",
         [&] {
             MakeDirectories("/etc/velmar/share", 0700);
             WriteFile(config, "[hvn]\nSeverity=48\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFixedPaths();
        c.plant();
        MakeFreshHome();
        EXPECT_EQ(ReportFromTestUser(ExportAsTestUser), "1 0 closed");
        EXPECT_EQ(EntriesOf(kFreshHome), "");
        EXPECT_FALSE(Exists("/etc/velmar/share/qosyslog"));
    }
}

TEST_F(TracerConfigurationTest, ALinkToARegularFileIsAConfiguration)
{
    MakeDirectories("/etc/velmar/share/qosyslog", 01777);
    WriteFile("/tmp/real.ini", "[hvn]\nSeverity=16\n");
    MakeSymlink("/tmp/real.ini", "/etc/velmar/share/swdiag.ini");
    MakeFreshHome();
    EXPECT_EQ(ReportFromTestUser(ExportAsTestUser), "1 16 open");
}

TEST_F(TracerConfigurationTest, SettingsComeFromHvnThenAllComponentsThenTheDefaults)
{
    struct Case {
        std::string content;
        std::string expected; // flags targets threshold
    };
    const Case cases[] = {
        {"[AllComponents]\nSeverity=48\n", "48 1 0"},
        {"[hvn]\nTarget=-4\n[AllComponents]\nTarget=4\n", "1 4 0"},
        {"[AllComponents]\nSeverity=2\nTarget=2\n[hvn]\nSeverity=16\n", "16 2 0"},
        {"[hvn]\nSeverity=abc\nTarget=\n[AllComponents]\nSeverity=\"34\"\n", "34 1 0"},
        {"[HVN]\n Severity = 4294967295 \nLowDiskThreshold=1048576\n", "4294967295 1 1048576"},
        // The threshold is compared as a signed number.
        {"[hvn]\nLowDiskThreshold=2147483648\n", "1 1 -2147483648"},
        {"[hvn]\nLowDiskThreshold=4294967295\n[AllComponents]\nLowDiskThreshold=5\n", "1 1 -1"},
        {"[hvn]\nSeverity=-0\nTarget=4294967296\n[Other]\nSeverity=8\n", "1 1 0"},
        // A UTF-16 file is not read at all.
        {"\xFF\xFE[hvn]\nSeverity=48\n", "1 1 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ResetFixedPaths();
        WriteTraceConfig(c.content);
        EXPECT_EQ(ReportFromChild(StartAndDescribe), c.expected);
    }
}

TEST_F(TracerConfigurationTest, TheInitialisationLineComesFirst)
{
    WriteTraceConfig("[AllComponents]\nSeverity=48\n");
    MakeDirectories("/etc/velmar/share/qosyslog", 01777);
    const std::string report = ReportFromChild([] {
        GetTraceFlags();
        qo::trace::TraceLine(qo::trace::kTraceEntry, "Entry()");
        return std::string(tracerState.logFilePath);
    });
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  Halvane: Tracer Initialized");
    EXPECT_EQ(lines[1], "  Entry()");
    EXPECT_TRUE(IsThreadAndTimeLine(lines[2])) << lines[2];
    EXPECT_EQ(report.substr(0, sizeof kSharedLogDirectory - 1), kSharedLogDirectory);
}

TEST_F(TracerConfigurationTest, WithoutTheSharedLogDirectoryThePerUserOneIsCreated)
{
    WriteTraceConfig("[hvn]\nSeverity=32\n");
    const std::string appData = "/tmp/appdata";
    const std::string report = ReportFromChild([&] {
        setenv("QOUSRAPPDATADIR", appData.c_str(), 1);
        GetTraceFlags();
        return std::string(tracerState.logDirectory);
    });
    EXPECT_EQ(report, appData + "/qosyslog/");
    // World-writable for every user's log, sticky so that no user can remove
    // or replace another's file.
    EXPECT_EQ(ModeOf(appData + "/qosyslog"), 01777u);
    EXPECT_EQ(ReadSingleTraceLog(appData + "/qosyslog"), "  Halvane: Tracer Initialized\n");
    EXPECT_FALSE(Exists("/etc/velmar/share/qosyslog"));
}

// A shared log directory that is another user's link counts as missing: the
// per-user one is taken, and nothing is made or written in the link's target.
// Root's own link there is still followed.
TEST_F(TracerConfigurationTest, ASharedLogDirectoryBehindAnotherUsersLinkIsNotUsed)
{
    WriteTraceConfig("[hvn]\nSeverity=32\n");
    MakeDirectories("/tmp/elsewhere", 0777);
    for (const uid_t owner : {kGxUserId, static_cast<uid_t>(0)}) {
        SCOPED_TRACE(owner);
        ExpectLeftover("/etc/velmar/share/qosyslog");
        MakeSymlink("/tmp/elsewhere", "/etc/velmar/share/qosyslog");
        ASSERT_EQ(lchown("/etc/velmar/share/qosyslog", owner, owner), 0);
        const std::string appData = "/tmp/appdata-" + std::to_string(owner);
        const std::string report = ReportFromChild([&] {
            setenv("QOUSRAPPDATADIR", appData.c_str(), 1);
            GetTraceFlags();
            return std::string(tracerState.logDirectory);
        });
        if (owner == 0) {
            EXPECT_EQ(report, "/etc/velmar/share/qosyslog/");
            EXPECT_EQ(ReadSingleTraceLog("/tmp/elsewhere"), "  Halvane: Tracer Initialized\n");
        } else {
            EXPECT_EQ(report, appData + "/qosyslog/");
            EXPECT_EQ(ReadSingleTraceLog(appData + "/qosyslog"), "  Halvane: Tracer Initialized\n");
            EXPECT_FALSE(Exists("/tmp/elsewhere/qosyslog"));
        }
        ASSERT_EQ(unlink("/etc/velmar/share/qosyslog"), 0);
    }
}

TEST_F(TracerConfigurationTest, AnUncreatableLogDirectoryLeavesTracingQuiet)
{
    WriteTraceConfig("[hvn]\nSeverity=48\n");
    WriteFile("/tmp/blocker", "a file where the directory would go");
    const std::string report = ReportFromChild([] {
        setenv("QOUSRAPPDATADIR", "/tmp/blocker", 1);
        const uint32_t flags = GetTraceFlags();
        qo::trace::TraceLine(qo::trace::kTraceEntry, "Entry()");
        return std::to_string(flags);
    });
    EXPECT_EQ(report, "48");
}

TEST_F(TracerConfigurationTest, ThreadsStartingTogetherInitialiseOnce)
{
    EnableTracing(32);
    const std::string report = ReportFromChild([] {
        std::vector<std::thread> threads;
        std::vector<uint32_t> seen(16);
        for (size_t t = 0; t < seen.size(); ++t) {
            threads.emplace_back([&seen, t] { seen[t] = GetTraceFlags(); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::string all;
        for (const uint32_t flags : seen) {
            all += std::to_string(flags) + " ";
        }
        return all;
    });
    std::string expected;
    for (int t = 0; t < 16; ++t) {
        expected += "32 ";
    }
    EXPECT_EQ(report, expected);
    EXPECT_EQ(ReadSingleTraceLog(), "  Halvane: Tracer Initialized\n");
}

TEST_F(TracerConfigurationTest, WithoutARegisteredRoutineTheFlagsStayZero)
{
    EnableTracing(48);
    const std::string report = ReportFromChild([] {
        qo::trace::SetTracerInitCallback(nullptr);
        const uint32_t without = GetTraceFlags();
        qo::trace::SetTracerInitCallback(&qo::trace::InitializeTracer);
        return std::to_string(without) + " " + std::to_string(GetTraceFlags());
    });
    EXPECT_EQ(report, "0 48");
}

// Names in the shared directory of the named mutexes, sorted.
std::vector<std::string> MutexLockFiles()
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(kMutexDirectory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The tool's program file beside this test program's build directory.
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

// Every export starts the tracer; a process that never writes a trace line
// must not leave a lock file of its log behind. One that traces makes it at
// its first line and removes it when the tracer closes at exit; only a
// process that ends without running its exit handlers (_exit, a kill) leaves
// it.
TEST_F(TracerConfigurationTest, OnlyAProcessThatTracesLeavesTheLockFileOfItsLog)
{
    MakeDirectories("/etc/velmar/share/qosyslog", 01777);
    EXPECT_EQ(RunInChild([] {
                  qo::brx::NarrowString id;
                  CHILD_CHECK_EQ(1u, GetCurrentActionId(&id));
                  CHILD_CHECK_EQ(1u, ForceRemoveActionLock());
                  return 0;
              }),
              0);
    EXPECT_EQ(MutexLockFiles(), std::vector<std::string>{"HalvaneRequestReady"});
    EXPECT_TRUE(TraceLogFiles().empty());

    WriteTraceConfig("[hvn]\nSeverity=16\n");
    EXPECT_EQ(RunInChild([] {
                  CHILD_CHECK_EQ(1u, ForceRemoveActionLock());
                  return 0;
              }),
              0);
    const std::vector<std::string> logs = TraceLogFiles();
    ASSERT_EQ(logs.size(), 1u);
    const std::string logName = logs[0].substr(logs[0].rfind('/') + 1);
    std::vector<std::string> expected{"HalvaneRequestReady", logName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(MutexLockFiles(), expected);

    // A program that ends by exit (the tool, whose status command asks for
    // the current action): the closing of the tracer at exit removes its lock
    // file. An emulated program cannot start another one of its architecture.
    if (RunsUnderEmulator()) {
        return;
    }
    const std::string tool = ToolPath();
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool << ": " << std::strerror(errno);
    const pid_t child = fork();
    if (child == 0) {
        execl(tool.c_str(), tool.c_str(), "status", "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(WaitFor(child), 1);
    EXPECT_EQ(TraceLogFiles().size(), 2u);
    EXPECT_EQ(MutexLockFiles(), expected);
}

TEST_F(TracerConfigurationTest, ChildForkedWhileAnotherThreadStartsTheTracerStartsItToo)
{
    WriteTraceConfig("[hvn]\nSeverity=48\n");
    const int status = RunInChild([] {
        qo::trace::CloseTracer();
        // Another thread is inside the start of the tracer (it holds the
        // start's lock) when this process forks.
        Toolyard::CqoCS* startLock = tracerState.traceInitLock.load();
        std::atomic<bool> held{false};
        std::atomic<bool> done{false};
        std::thread starter([&] {
            startLock->Lock(0xFFFFFFFFu);
            held = true;
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            startLock->Unlock();
        });
        while (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int grandchild = RunInChild([] {
            alarm(10);
            CHILD_CHECK_EQ(48u, GetTraceFlags());
            return 0;
        });
        done = true;
        starter.join();
        // 128 + SIGALRM when the grandchild waited for the start lock.
        return grandchild;
    });
    EXPECT_EQ(status, 0) << "the forked child waited for a start lock held by a thread it does not have";
}

} // namespace
