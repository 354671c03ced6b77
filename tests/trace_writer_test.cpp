// Tests of the trace writer on the real log directory: line formats and the
// 2047 cut, the three targets, the low-disk threshold (on a tiny tmpfs and on
// a directory that vanished), the log file name and path, opening and closing,
// and lines of several threads and processes in one file. The writer state
// lives for the process, so every case runs in a forked child.
#include "trace/TraceWriter.h"

#include "brx/osdep/Mutex.h"
#include "support/BlockedCall.h"
#include "support/IsolatedView.h"
#include "support/TextShape.h"
#include "support/TraceCapture.h"
#include "trace/SyncObjects.h"
#include "trace/TraceSwitch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <grp.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvane::test;
using qo::trace::CloseTracer;
using qo::trace::OpenTracer;
using qo::trace::ThreadAndTime;
using qo::trace::Trace;
using qo::trace::TraceCategory;
using qo::trace::tracerState;

const std::string kLogDir = "/etc/velmar/share/qosyslog";
const std::string kLowDiskText = qo::trace::kLowDiskText;

class TraceWriterTest : public IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        MakeDirectories(kLogDir, 01777);
    }
    void TearDown() override
    {
        // A tmpfs that a case mounted over the log directory.
        umount2(kLogDir.c_str(), MNT_DETACH);
    }
};

// Redirects a standard descriptor of the child to a file.
bool RedirectTo(int descriptor, const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool done = dup2(fd, descriptor) == descriptor;
    close(fd);
    return done;
}

void Open(uint32_t targets, int32_t threshold = 0, const std::wstring& directory = L"/etc/velmar/share/qosyslog/")
{
    OpenTracer(0x32, targets, qo::brx::WideString(directory.c_str()), threshold);
}

std::string Hex(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lX", value);
    return text;
}

TEST_F(TraceWriterTest, FileTargetWritesBothLineFormatsUnderThePredictedName)
{
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "first", ThreadAndTime::Omitted);
                  Trace(TraceCategory::Blank, "second", ThreadAndTime::Appended);
                  Trace(static_cast<TraceCategory>('E'), "category", ThreadAndTime::Omitted);
                  Trace(TraceCategory::Blank, "", ThreadAndTime::Omitted);
                  // The thread line names the calling thread; the file is named
                  // after this process.
                  Trace(TraceCategory::Blank, Hex(static_cast<unsigned long>(pthread_self())).c_str(),
                        ThreadAndTime::Appended);
                  char pid[16];
                  std::snprintf(pid, sizeof pid, "%08lX", static_cast<unsigned long>(getpid()));
                  Trace(TraceCategory::Blank, pid, ThreadAndTime::Omitted);
                  return 0;
              }),
              0);

    const std::vector<std::string> names = TraceLogFiles(kLogDir);
    ASSERT_EQ(names.size(), 1u);
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "  first");
    EXPECT_EQ(lines[1], "  second");
    std::string thread;
    EXPECT_TRUE(IsThreadAndTimeLine(lines[2], &thread)) << lines[2];
    EXPECT_EQ(lines[3], "E category");
    EXPECT_EQ(lines[4], "  ");
    EXPECT_EQ(lines[5], "  " + thread);
    EXPECT_TRUE(IsThreadAndTimeLine(lines[6])) << lines[6];
    EXPECT_EQ(names[0].substr(25, 8), lines[7].substr(2)) << names[0];
    EXPECT_EQ(ModeOf(kLogDir + "/" + names[0]), 0644u);
    EXPECT_EQ(std::string(ReadSingleTraceLog(kLogDir)).back(), '\n');
}

// The wall-clock texts of the zone 5 h 30 min east of UTC ("HLV-5:30") for
// the seconds from `first` to `last`, in the strftime format `format`.
std::vector<std::string> TextsEastOfUtc(time_t first, time_t last, const char* format)
{
    std::vector<std::string> texts;
    for (time_t t = first; t <= last; ++t) {
        const time_t shifted = t + 5 * 3600 + 30 * 60;
        struct tm fields {};
        char text[64];
        gmtime_r(&shifted, &fields);
        texts.push_back(std::string(text, std::strftime(text, sizeof text, format, &fields)));
    }
    return texts;
}

// The second of the clock the writer reads. time() may answer from a coarse
// copy of it that lags by up to a tick, so that a line written just after a
// second began would seem to come after the second read after it.
time_t RealtimeSeconds()
{
    struct timespec now {};
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    return now.tv_sec;
}

bool OneOf(const std::string& text, const std::vector<std::string>& candidates)
{
    return std::find(candidates.begin(), candidates.end(), text) != candidates.end();
}

// The log file gets the mode fopen "a" gives: 0666 less the umask of the
// process at the moment it is made.
TEST_F(TraceWriterTest, TheLogFileGetsTheModeTheUmaskLeaves)
{
    const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE(mask);
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        ASSERT_EQ(RunInChild([mask = mask] {
                      umask(mask);
                      Open(qo::trace::kTargetLogFile);
                      Trace(TraceCategory::Blank, "line", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        const std::vector<std::string> names = TraceLogFiles(kLogDir);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(ModeOf(kLogDir + "/" + names[0]), static_cast<unsigned>(mode));
    }
}

TEST_F(TraceWriterTest, FileNameAndLineTimeAreLocalTime)
{
    const time_t before = RealtimeSeconds();
    ASSERT_EQ(RunInChild([] {
                  setenv("TZ", "HLV-5:30", 1);
                  tzset();
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "line", ThreadAndTime::Appended);
                  return 0;
              }),
              0);
    const time_t after = RealtimeSeconds();

    const std::vector<std::string> names = TraceLogFiles(kLogDir);
    ASSERT_EQ(names.size(), 1u);
    // The name's stamp is rounded to the nearest second.
    EXPECT_TRUE(OneOf(names[0].substr(0, 15), TextsEastOfUtc(before, after + 1, "%Y%m%d_%H%M%S"))) << names[0];
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_TRUE(IsThreadAndTimeLine(lines[1])) << lines[1];
    // The line's time is the second it lies in, then its milliseconds.
    const std::string time = lines[1].substr(lines[1].find(", Time = ") + 9);
    EXPECT_TRUE(OneOf(time.substr(0, 15), TextsEastOfUtc(before, after, "%Y%m%d %H%M%S"))) << lines[1];
    EXPECT_EQ(time.size(), 19u) << lines[1];
}

TEST_F(TraceWriterTest, TargetsChooseFileStandardOutputAndStandardError)
{
    struct Case {
        uint32_t targets;
        bool file;
        bool out;
        bool err;
    };
    const Case cases[] = {
        {1, true, false, false}, {2, false, true, false}, {4, false, false, true},
        {6, false, true, true},  {7, true, true, true},   {0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("targets " + std::to_string(c.targets));
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        ASSERT_EQ(RunInChild([&] {
                      if (!CHILD_CHECK(RedirectTo(1, "/tmp/out.txt")) || !CHILD_CHECK(RedirectTo(2, "/tmp/err.txt"))) {
                          return 10;
                      }
                      Open(c.targets);
                      Trace(TraceCategory::Blank, "line", ThreadAndTime::Appended);
                      return 0;
                  }),
                  0);
        const std::string expected = c.out || c.err ? "line" : "";
        for (const auto& target : {std::make_pair(c.out, "/tmp/out.txt"), std::make_pair(c.err, "/tmp/err.txt")}) {
            const std::vector<std::string> lines = SplitLines(ReadFile(target.second));
            if (target.first) {
                ASSERT_EQ(lines.size(), 2u) << target.second;
                EXPECT_EQ(lines[0], "  line") << target.second;
                EXPECT_TRUE(IsThreadAndTimeLine(lines[1])) << target.second << ": " << lines[1];
            } else {
                EXPECT_TRUE(lines.empty()) << target.second;
            }
        }
        EXPECT_EQ(TraceLogFiles(kLogDir).size(), c.file ? 1u : 0u);
    }
}

TEST_F(TraceWriterTest, LongLinesAreCutAt2047)
{
    const std::string message(3000, 'm');
    ASSERT_EQ(RunInChild([&] {
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, message.c_str(), ThreadAndTime::Appended);
                  Trace(TraceCategory::Blank, message.substr(0, 2045).c_str(), ThreadAndTime::Omitted);
                  Trace(TraceCategory::Blank, message.substr(0, 2046).c_str(), ThreadAndTime::Omitted);
                  return 0;
              }),
              0);
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "  " + message.substr(0, 2045));
    EXPECT_TRUE(IsThreadAndTimeLine(lines[1])) << lines[1];
    EXPECT_EQ(lines[2], "  " + message.substr(0, 2045));
    EXPECT_EQ(lines[3], "  " + message.substr(0, 2045));
}

TEST_F(TraceWriterTest, LogDirectoryGetsASeparatorUnlessItEndsInOne)
{
    struct Case {
        std::wstring given;
        std::string directory; // where the file appears
        std::string prefix;    // what its name starts with there
    };
    const Case cases[] = {
        {L"/etc/velmar/share/qosyslog", kLogDir, ""},
        {L"/etc/velmar/share/qosyslog/", kLogDir, ""},
        // A backslash counts as a separator: nothing is appended.
        {L"/etc/velmar/share/qosyslog\\", "/etc/velmar/share", "qosyslog\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.prefix);
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        ASSERT_EQ(RunInChild([&] {
                      Open(qo::trace::kTargetLogFile, 0, c.given);
                      Trace(TraceCategory::Blank, "here", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        const std::vector<std::string> names = TraceLogFiles(c.directory, c.prefix);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(ReadFile(c.directory + "/" + names[0]), "  here\n");
        if (!c.prefix.empty()) {
            EXPECT_TRUE(TraceLogFiles(kLogDir).empty());
        }
    }
}

TEST_F(TraceWriterTest, ADirectoryTooLongForTheFieldLeavesTheFileTargetOff)
{
    // The path is the directory, a '/' and the 37 bytes of the file name: 255
    // bytes fit the field, 256 do not.
    const std::string fits = "/tmp/" + std::string(255 - 37 - 1 - 5, 'd');
    const std::string tooLong = fits + "x";
    for (const std::string& dir : {fits, tooLong}) {
        SCOPED_TRACE(dir.size());
        MakeDirectories(dir);
        ASSERT_EQ(RunInChild([&] {
                      if (!CHILD_CHECK(RedirectTo(2, "/tmp/err.txt"))) {
                          return 10;
                      }
                      Open(qo::trace::kTargetLogFile | qo::trace::kTargetStderr, 0,
                           std::wstring(dir.begin(), dir.end()));
                      Trace(TraceCategory::Blank, "line", ThreadAndTime::Omitted);
                      const std::string path = tracerState.logFilePath;
                      if (dir == fits) {
                          CHILD_CHECK_EQ(255u, path.size());
                      } else {
                          CHILD_CHECK_EQ(std::string(), path);
                      }
                      CHILD_CHECK_EQ(dir == fits ? dir + "/" : "", std::string(tracerState.logDirectory));
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ReadFile("/tmp/err.txt"), "  line\n");
        EXPECT_EQ(TraceLogFiles(dir).size(), dir == fits ? 1u : 0u);
    }
}

TEST_F(TraceWriterTest, NothingIsWrittenBeforeOpeningOrAfterClosing)
{
    ASSERT_EQ(RunInChild([] {
                  if (!CHILD_CHECK(RedirectTo(2, "/tmp/err.txt"))) {
                      return 10;
                  }
                  // Before opening, the targets hold standard error.
                  CHILD_CHECK_EQ(qo::trace::kTargetStderr, tracerState.traceTargets);
                  Trace(TraceCategory::Blank, "before", ThreadAndTime::Appended);
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "open", ThreadAndTime::Omitted);
                  CloseTracer();
                  Trace(TraceCategory::Blank, "closed", ThreadAndTime::Appended);
                  CloseTracer();
                  // Opened again, it keeps the first path and appends to it.
                  // A second on, a path made anew from the clock would differ:
                  // the time itself is what this waits for.
                  sleep(1);
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "again", ThreadAndTime::Omitted);
                  return 0;
              }),
              0);
    EXPECT_EQ(ReadFile("/tmp/err.txt"), "");
    EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  open\n  again\n");
}

TEST_F(TraceWriterTest, ALockThatCannotBeTakenDropsTheLineWithoutRaising)
{
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "before", ThreadAndTime::Omitted);
                  // This thread holds the lock's name through an object of its
                  // own, so the trace lock refuses it (EDEADLK).
                  qo::brx::osdep::Mutex other{qo::brx::WideString(tracerState.traceLockName)};
                  other.Lock();
                  try {
                      Trace(TraceCategory::Blank, "refused", ThreadAndTime::Appended);
                  } catch (...) {
                      ChildFailure("Trace raised while the lock was refused");
                      return 10;
                  }
                  other.Unlock();
                  Trace(TraceCategory::Blank, "after", ThreadAndTime::Omitted);
                  return 0;
              }),
              0);
    EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  before\n  after\n");
}

// A name planted at the log file's predictable name before the first line:
// a symbolic link is not followed, and a hard link (a second name of some
// other file) is not written through; the victim keeps its content. Once the
// name is gone, the next line creates the file.
TEST_F(TraceWriterTest, ALinkPlantedAtTheLogFileNameIsNotWrittenThrough)
{
    for (const bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        WriteFile("/etc/velmar/victim", "precious\n", 0600);
        ASSERT_EQ(RunInChild([hardLink] {
                      Open(qo::trace::kTargetLogFile);
                      const std::string path = tracerState.logFilePath;
                      const int planted = hardLink ? link("/etc/velmar/victim", path.c_str())
                                                   : symlink("/etc/velmar/victim", path.c_str());
                      if (!CHILD_CHECK(planted == 0)) {
                          return 10;
                      }
                      Trace(TraceCategory::Blank, "through the link", ThreadAndTime::Appended);
                      if (!CHILD_CHECK(unlink(path.c_str()) == 0)) {
                          return 11;
                      }
                      Trace(TraceCategory::Blank, "own file", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ReadFile("/etc/velmar/victim"), "precious\n");
        EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  own file\n");
    }
}

// A file made at the log file's predictable name by another user is not
// written: its owner could read every line. A file of root's or of the
// writer's own is. Once the other user's file is gone, the next line creates
// the writer's own.
TEST_F(TraceWriterTest, AFileOfAnotherUserAtTheLogFileNameTakesNoLine)
{
    const struct {
        uid_t owner;
        bool written;
    } cases[] = {{kTestUserId, false}, {kGxUserId, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        ASSERT_EQ(RunInChild([&c] {
                      Open(qo::trace::kTargetLogFile);
                      const std::string path = tracerState.logFilePath;
                      const int planted = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                      if (!CHILD_CHECK(planted >= 0 && write(planted, "planted\n", 8) == 8 &&
                                       fchown(planted, c.owner, c.owner) == 0 && fchmod(planted, 0666) == 0)) {
                          return 10;
                      }
                      close(planted);
                      Trace(TraceCategory::Blank, "line", ThreadAndTime::Omitted);
                      CHILD_CHECK_EQ(ReadFile(path), std::string(c.written ? "planted\n  line\n" : "planted\n"));
                      if (c.written) {
                          return 0;
                      }
                      if (!CHILD_CHECK(unlink(path.c_str()) == 0)) {
                          return 11;
                      }
                      Trace(TraceCategory::Blank, "own file", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        if (!c.written) {
            EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  own file\n");
        }
    }
}

TEST_F(TraceWriterTest, APlantedFifoOrDirectoryIsNotWrittenAndDoesNotBlock)
{
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "directory");
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        ASSERT_EQ(RunInChild([fifo] {
                      // An open that waited for a reader would end the child.
                      alarm(10);
                      Open(qo::trace::kTargetLogFile);
                      const std::string path = tracerState.logFilePath;
                      if (!CHILD_CHECK((fifo ? mkfifo(path.c_str(), 0666) : mkdir(path.c_str(), 0777)) == 0)) {
                          return 10;
                      }
                      Trace(TraceCategory::Blank, "refused", ThreadAndTime::Omitted);
                      if (!CHILD_CHECK((fifo ? unlink(path.c_str()) : rmdir(path.c_str())) == 0)) {
                          return 11;
                      }
                      Trace(TraceCategory::Blank, "own file", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  own file\n");
    }
}

// Mounts a tmpfs of `kilobytes` over the log directory. (A tmpfs takes memory
// only for what is stored in it, so a large size costs nothing.)
void MountLogDirectory(uint64_t kilobytes)
{
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=1777";
    ASSERT_EQ(mount("tmpfs", kLogDir.c_str(), "tmpfs", 0, options.c_str()), 0)
        << "mount " << kLogDir << ": " << std::strerror(errno);
}

uint32_t FreeBytes(const std::string& path)
{
    struct statvfs info;
    EXPECT_EQ(statvfs(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
    return static_cast<uint32_t>(info.f_bsize * info.f_bfree);
}

TEST_F(TraceWriterTest, LowDiskSpaceBeforeTheFirstLineCreatesNoFile)
{
    MountLogDirectory(64);
    const int32_t threshold = static_cast<int32_t>(FreeBytes(kLogDir)) + 1;
    ASSERT_EQ(RunInChild([&] {
                  if (!RedirectTo(2, "/tmp/err.txt")) {
                      return 10;
                  }
                  Open(qo::trace::kTargetLogFile | qo::trace::kTargetStderr, threshold);
                  Trace(TraceCategory::Blank, "first", ThreadAndTime::Omitted);
                  // Aborted for good: not even without a threshold.
                  Open(qo::trace::kTargetLogFile | qo::trace::kTargetStderr, 0);
                  Trace(TraceCategory::Blank, "second", ThreadAndTime::Omitted);
                  CHILD_CHECK(tracerState.tracingAborted);
                  return 0;
              }),
              0);
    EXPECT_TRUE(TraceLogFiles(kLogDir).empty());
    // Standard error goes on.
    EXPECT_EQ(ReadFile("/tmp/err.txt"), "  first\n  second\n");
}

TEST_F(TraceWriterTest, LowDiskSpaceWhileTheFileIsOpenEndsItWithTheAbortText)
{
    MountLogDirectory(64);
    const int32_t threshold = 32 * 1024;
    ASSERT_GT(FreeBytes(kLogDir), static_cast<uint32_t>(threshold) + 8192);
    ASSERT_EQ(RunInChild([&] {
                  Open(qo::trace::kTargetLogFile, threshold);
                  Trace(TraceCategory::Blank, "plenty", ThreadAndTime::Appended);
                  // Another writer fills the file system.
                  const std::string filler = kLogDir + "/filler";
                  FILE* file = std::fopen(filler.c_str(), "w");
                  if (!CHILD_CHECK(file != nullptr)) {
                      return 10;
                  }
                  std::fwrite(std::string(40 * 1024, 'f').data(), 1, 40 * 1024, file);
                  std::fclose(file);
                  Trace(TraceCategory::Blank, "too full", ThreadAndTime::Appended);
                  // Space again, but the file stays closed.
                  unlink(filler.c_str());
                  Trace(TraceCategory::Blank, "later", ThreadAndTime::Omitted);
                  return 0;
              }),
              0);
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  plenty");
    EXPECT_TRUE(IsThreadAndTimeLine(lines[1])) << lines[1];
    EXPECT_EQ(lines[2], kLowDiskText);
}

// The tracer's own lines fill a small file system: with a threshold the file
// takes lines until the free space falls below it, then the abort text, and
// nothing after it; standard error keeps every line.
TEST_F(TraceWriterTest, LinesFillingTheDiskEndTheFileWithTheAbortText)
{
    MountLogDirectory(64);
    constexpr int32_t kThreshold = 16 * 1024;
    constexpr int kLines = 200;
    const std::string filler(1000, 'x');
    ASSERT_EQ(RunInChild([&] {
                  if (!CHILD_CHECK(RedirectTo(2, "/tmp/err.txt"))) {
                      return 10;
                  }
                  Open(qo::trace::kTargetLogFile | qo::trace::kTargetStderr, kThreshold);
                  for (int n = 0; n < kLines; ++n) {
                      Trace(TraceCategory::Blank, (std::to_string(n) + " " + filler).c_str(), ThreadAndTime::Omitted);
                  }
                  CHILD_CHECK(tracerState.tracingAborted);
                  return 0;
              }),
              0);
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ASSERT_GE(lines.size(), 2u);
    ASSERT_LT(lines.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(lines.back(), kLowDiskText);
    for (size_t n = 0; n + 1 < lines.size(); ++n) {
        ASSERT_EQ(lines[n], "  " + std::to_string(n) + " " + filler) << "line " << n;
    }
    EXPECT_GE(FreeBytes(kLogDir), static_cast<uint32_t>(kThreshold) - 4096);
    EXPECT_EQ(SplitLines(ReadFile("/tmp/err.txt")).size(), static_cast<size_t>(kLines));
}

// Without a threshold a full file system is met by the writes themselves:
// they fail, and the lines are dropped without blocking or raising; what the
// file holds is the lines in order (the last one possibly cut where the
// space ended), and the other targets keep every line.
TEST_F(TraceWriterTest, AFullDiskWithoutAThresholdDropsTheFilesLinesQuietly)
{
    MountLogDirectory(16);
    constexpr int kLines = 100;
    const std::string filler(1000, 'y');
    std::string expected;
    for (int n = 0; n < kLines; ++n) {
        expected += "  " + std::to_string(n) + " " + filler + "\n";
    }
    ASSERT_EQ(RunInChild([&] {
                  alarm(30);
                  if (!CHILD_CHECK(RedirectTo(2, "/tmp/err.txt"))) {
                      return 10;
                  }
                  Open(qo::trace::kTargetLogFile | qo::trace::kTargetStderr, 0);
                  for (int n = 0; n < kLines; ++n) {
                      try {
                          Trace(TraceCategory::Blank, (std::to_string(n) + " " + filler).c_str(),
                                ThreadAndTime::Omitted);
                      } catch (...) {
                          ChildFailure("Trace raised on a full disk");
                          return 11;
                      }
                  }
                  CHILD_CHECK(!tracerState.tracingAborted);
                  return 0;
              }),
              0);
    const std::string log = ReadSingleTraceLog(kLogDir);
    EXPECT_GT(log.size(), 4096u);
    EXPECT_LE(log.size(), 16u * 1024);
    EXPECT_EQ(log, expected.substr(0, log.size()));
    EXPECT_EQ(ReadFile("/tmp/err.txt"), expected);
}

TEST_F(TraceWriterTest, NegativeThresholdsNeverAbort)
{
    MountLogDirectory(64);
    for (const int32_t threshold : {-1, INT32_MIN}) {
        SCOPED_TRACE(threshold);
        ASSERT_EQ(RunInChild([&] {
                      Open(qo::trace::kTargetLogFile, threshold);
                      Trace(TraceCategory::Blank, "kept", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  kept\n");
        for (const std::string& name : TraceLogFiles(kLogDir)) {
            unlink((kLogDir + "/" + name).c_str());
        }
    }
}

// The free space is block size times free blocks in unsigned 32-bit
// arithmetic: on a file system of 4 GiB or more the product wraps, and a
// product of 2^31 or more counts as enough, also against the largest
// threshold (which compared as signed numbers it would not be).
TEST_F(TraceWriterTest, FreeSpaceIsAnUnsigned32BitProduct)
{
    constexpr uint64_t kGibibyte = 1024 * 1024; // in kilobytes
    struct Case {
        const char* what;
        uint64_t kilobytes;
        int32_t threshold;
        bool written;
    };
    const Case cases[] = {
        {"4 GiB + 64 KiB wraps below 1 MiB", 4 * kGibibyte + 64, 1 << 20, false},
        {"4 GiB + 2 MiB wraps above 1 MiB", 4 * kGibibyte + 2048, 1 << 20, true},
        {"2 GiB + 64 KiB is 2^31 and more", 2 * kGibibyte + 64, INT32_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MountLogDirectory(c.kilobytes);
        ASSERT_EQ(RunInChild([&] {
                      Open(qo::trace::kTargetLogFile, c.threshold);
                      Trace(TraceCategory::Blank, "line", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        if (c.written) {
            EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  line\n");
        } else {
            EXPECT_TRUE(TraceLogFiles(kLogDir).empty());
        }
        ASSERT_EQ(umount2(kLogDir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}

// With the log directory renamed after the first line, statvfs fails while
// the open file still takes lines: a measured failure counts as -1 bytes, which
// a threshold of 0 would exceed, so only a threshold that is never measured
// keeps writing.
TEST_F(TraceWriterTest, FailedMeasurementCountsAsMinusOneAndZeroNeverMeasures)
{
    struct Case {
        int32_t threshold;
        std::string last;
    };
    const Case cases[] = {{0, "  after"}, {-1, "  after"}, {1, kLowDiskText}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        ResetFixedPaths();
        MakeDirectories(kLogDir, 01777);
        ASSERT_EQ(RunInChild([&] {
                      Open(qo::trace::kTargetLogFile, c.threshold);
                      Trace(TraceCategory::Blank, "before", ThreadAndTime::Omitted);
                      if (!CHILD_CHECK(rename(kLogDir.c_str(), "/etc/velmar/share/moved") == 0)) {
                          return 10;
                      }
                      Trace(TraceCategory::Blank, "after", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ReadSingleTraceLog("/etc/velmar/share/moved"), "  before\n" + c.last + "\n");
    }
}

// Every message line must be followed by its own thread line: strictly
// alternating lines, with the thread of each pair named in its message.
void ExpectPairs(const std::vector<std::string>& lines, size_t expectedPairs)
{
    ASSERT_EQ(lines.size(), 2 * expectedPairs);
    for (size_t i = 0; i < lines.size(); i += 2) {
        std::string thread;
        ASSERT_TRUE(IsThreadAndTimeLine(lines[i + 1], &thread)) << "line " << i + 1 << ": " << lines[i + 1];
        ASSERT_EQ(lines[i].substr(0, 3 + thread.size()), "  " + thread + " ") << "line " << i;
    }
}

constexpr int kLinesPerWriter = 300;

void TraceMany(const std::string& tag)
{
    for (int n = 0; n < kLinesPerWriter; ++n) {
        const std::string message =
            Hex(static_cast<unsigned long>(pthread_self())) + " " + tag + " " + std::to_string(n);
        Trace(TraceCategory::Blank, message.c_str(), ThreadAndTime::Appended);
    }
}

TEST_F(TraceWriterTest, LinesOfSeveralThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  std::vector<std::thread> threads;
                  for (int t = 0; t < kThreads; ++t) {
                      threads.emplace_back([t] { TraceMany("t" + std::to_string(t)); });
                  }
                  for (std::thread& thread : threads) {
                      thread.join();
                  }
                  return 0;
              }),
              0);
    ExpectPairs(SplitLines(ReadSingleTraceLog(kLogDir)), kThreads * kLinesPerWriter);
}

TEST_F(TraceWriterTest, LinesOfSeveralProcessesNeverInterleave)
{
    // Children of an opened tracer write to the file of their parent.
    constexpr int kProcesses = 6;
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, (Hex(static_cast<unsigned long>(pthread_self())) + " parent").c_str(),
                        ThreadAndTime::Appended);
                  std::vector<pid_t> children;
                  for (int p = 0; p < kProcesses; ++p) {
                      const pid_t child = fork();
                      if (child == 0) {
                          TraceMany("p" + std::to_string(getpid()));
                          _exit(0);
                      }
                      children.push_back(child);
                  }
                  for (const pid_t child : children) {
                      int status = 0;
                      waitpid(child, &status, 0);
                      CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  }
                  return 0;
              }),
              0);
    const std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ExpectPairs(lines, 1 + kProcesses * kLinesPerWriter);
    std::map<std::string, int> perProcess;
    for (const std::string& line : lines) {
        // "  <hex> p<process> <line>"
        ShapeReader r(line);
        std::string process;
        if (r.Shape("  ") && r.Run(IsUpperHexDigit) && r.Shape(" p") && r.Run(IsDecimalDigit, &process) &&
            r.Shape(" ") && r.Run(IsDecimalDigit) && r.AtEnd()) {
            ++perProcess["p" + process];
        }
    }
    EXPECT_EQ(perProcess.size(), static_cast<size_t>(kProcesses));
    for (const auto& entry : perProcess) {
        EXPECT_EQ(entry.second, kLinesPerWriter) << entry.first;
    }
}

} // namespace

// The shared log directory replaced by another user's link: as a member of
// qo where the share directory is root:qo 0775, and as anybody where it is
// world-writable. Root's lines go nowhere near the link's target; root's own
// link there is followed.
TEST_F(TraceWriterTest, ALogDirectoryBehindAForeignLinkTakesNoLine)
{
    for (const uid_t user : {kTestUserId, kGxUserId}) {
        SCOPED_TRACE(user);
        ResetFixedPaths();
        const std::string target = "/tmp/log-target-" + std::to_string(user);
        MakeDirectories(target, 0777);
        MakeDirectories("/etc/velmar/share", user == kGxUserId ? 0775 : 0777);
        ASSERT_EQ(chown("/etc/velmar/share", 0, kQoGroupId), 0);
        ASSERT_EQ(RunAsUser(user,
                            [&] {
                                CHILD_CHECK(symlink(target.c_str(), kLogDir.c_str()) == 0);
                                return 0;
                            }),
                  0);
        ASSERT_EQ(RunInChild([] {
                      Open(qo::trace::kTargetLogFile);
                      Trace(TraceCategory::Blank, "planted", ThreadAndTime::Appended);
                      return 0;
                  }),
                  0);
        EXPECT_TRUE(TraceLogFiles(target).empty());

        ASSERT_EQ(unlink(kLogDir.c_str()), 0);
        MakeSymlink(target, kLogDir);
        ASSERT_EQ(RunInChild([] {
                      Open(qo::trace::kTargetLogFile);
                      Trace(TraceCategory::Blank, "root's link", ThreadAndTime::Omitted);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ReadSingleTraceLog(target), "  root's link\n");
    }
}

// Every process with tracing on makes a lock file named after its log file
// at its first line; a child forked by it writes the same file under the same
// lock and leaves the file to its creator; closing the tracer removes it.
TEST_F(TraceWriterTest, TheTraceLockFileIsRemovedWhenTheTracerCloses)
{
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  const std::string lockFile =
                      "/var/tmp/velmar/shared/mutex/" +
                      std::string(qo::brx::NarrowString(qo::brx::WideString(tracerState.traceLockName)).CStr());
                  // Opening the writer alone makes no lock file.
                  CHILD_CHECK(!Exists(lockFile));
                  Trace(TraceCategory::Blank, "parent", ThreadAndTime::Omitted);
                  if (!CHILD_CHECK(Exists(lockFile))) {
                      return 10;
                  }
                  const pid_t child = fork();
                  if (child == 0) {
                      Trace(TraceCategory::Blank, "child", ThreadAndTime::Omitted);
                      CloseTracer();
                      _exit(Exists(lockFile) ? 0 : 1);
                  }
                  int status = 0;
                  waitpid(child, &status, 0);
                  CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  CloseTracer();
                  CHILD_CHECK(!Exists(lockFile));
                  return 0;
              }),
              0);
    EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  parent\n  child\n");
    EXPECT_EQ(EntriesOf(kMutexDirectory), std::vector<std::string>{}) << "a lock file was left";
}

// A child forked while another thread of its parent holds the trace lock
// (writes a line) inherits that hold, which the named mutex refuses in the
// child; the child writes its lines all the same, under a lock of its own of
// the same name, once the parent has given the file lock back.
TEST_F(TraceWriterTest, AChildForkedWhileAnotherThreadWritesALineStillWrites)
{
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "parent", ThreadAndTime::Omitted);
                  Toolyard::CqoMutex* traceLock = tracerState.traceLock.load();
                  std::atomic<bool> held{false};
                  std::atomic<bool> done{false};
                  std::thread writer([&] {
                      traceLock->Lock(Toolyard::kNoTimeOut);
                      held = true;
                      while (!done) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }
                      traceLock->Unlock();
                  });
                  while (!held) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
                  std::fflush(nullptr);
                  const pid_t child = fork();
                  if (child == 0) {
                      alarm(10);
                      Trace(TraceCategory::Blank, "child", ThreadAndTime::Omitted);
                      _exit(0);
                  }
                  // The child waits for the parent's file lock meanwhile.
                  WaitUntilBlockedIn(child, BlockingCall::kFlock);
                  CHILD_CHECK_EQ(ReadFile(tracerState.logFilePath), std::string("  parent\n"));
                  done = true;
                  writer.join();
                  int status = 0;
                  waitpid(child, &status, 0);
                  // SIGALRM when the child waited for good.
                  CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  return 0;
              }),
              0);
    EXPECT_EQ(ReadSingleTraceLog(kLogDir), "  parent\n  child\n");
}

// Another process holding the trace lock's file lock holds back every writer
// of the log file. Meanwhile a thread of the parent waits inside Trace, having
// taken the name's thread lock, and the parent forks: the child does not wait
// for that thread lock (which no thread of the child can give back), builds
// a lock of its own and waits for the file lock like the parent's thread.
// Both lines arrive once the holder lets go.
TEST_F(TraceWriterTest, AChildForkedWhileAnotherThreadWaitsToWriteStillWrites)
{
    ASSERT_EQ(RunInChild([] {
                  Open(qo::trace::kTargetLogFile);
                  Trace(TraceCategory::Blank, "first", ThreadAndTime::Omitted);
                  const std::string lockFile =
                      "/var/tmp/velmar/shared/mutex/" +
                      std::string(qo::brx::NarrowString(qo::brx::WideString(tracerState.traceLockName)).CStr());
                  const int holder = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
                  if (!CHILD_CHECK(holder >= 0 && flock(holder, LOCK_EX) == 0)) {
                      return 10;
                  }
                  std::atomic<pid_t> writerTid{0};
                  std::thread writer([&writerTid] {
                      writerTid = ThreadId();
                      Trace(TraceCategory::Blank, "parent thread", ThreadAndTime::Omitted);
                  });
                  // The writer is inside Trace, waiting for the flock.
                  WaitUntilBlockedIn(writerTid, BlockingCall::kFlock);
                  std::fflush(nullptr);
                  const pid_t child = fork();
                  if (child == 0) {
                      alarm(10);
                      // The holder's description is the parent's business.
                      close(holder);
                      Trace(TraceCategory::Blank, "child", ThreadAndTime::Omitted);
                      _exit(0);
                  }
                  WaitUntilBlockedIn(child, BlockingCall::kFlock);
                  // Neither wrote while the flock was held elsewhere.
                  CHILD_CHECK_EQ(ReadFile(tracerState.logFilePath), std::string("  first\n"));
                  close(holder);
                  writer.join();
                  int status = 0;
                  waitpid(child, &status, 0);
                  // SIGALRM when the child waited for good.
                  CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  return 0;
              }),
              0);
    std::vector<std::string> lines = SplitLines(ReadSingleTraceLog(kLogDir));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  first");
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines[1], "  child");
    EXPECT_EQ(lines[2], "  parent thread");
}
