// Tests of TextFile, of the closing rule and of the owners that apply it: line
// splitting on real files, the six open modes, failures (missing file,
// directory, /dev/full, a full file system), interrupted reads and writes on
// FIFOs, and closing on an ordinary and on a real-time kernel (a child with
// its own marker), observed through pipes, on which fsync fails with EINVAL.
#include "brx/osdep/TextFile.h"

#include "brx/osdep/CloseRule.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/UniqueFile.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using halvane::test::IsolatedTest;
using halvane::test::ModeOf;
using halvane::test::ReadFile;
using halvane::test::RunInChild;
using halvane::test::SignalCounter;
using halvane::test::UseKernel;
using halvane::test::WriteFile;
using qo::brx::NarrowString;
using qo::brx::osdep::IsOpenForWriting;
using qo::brx::osdep::PosixError;
using qo::brx::osdep::TextFile;
using qo::brx::osdep::UniqueFd;
using qo::brx::osdep::UniqueFile;

namespace {

const std::string kFile = "/tmp/text-file";

std::string Text(const NarrowString& line) { return std::string(line.CStr(), line.Length()); }

std::vector<std::string> ReadAllLines(const std::string& path)
{
    TextFile file(NarrowString(path.c_str()), TextFile::kRead, /*noThrow=*/0);
    std::vector<std::string> lines;
    for (int guard = 0; guard < 100; ++guard) {
        const NarrowString line = file.ReadLine();
        if (line.IsEmpty()) {
            break;
        }
        lines.push_back(Text(line));
    }
    // The end stays the end.
    EXPECT_TRUE(file.ReadLine().IsEmpty()) << path;
    return lines;
}

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }


class TextFileTest : public IsolatedTest {};

} // namespace

TEST_F(TextFileTest, LinesEndAtLineFeedAndTheEndIsMarked)
{
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb", {"a\n", "b\n"}},
        {"a\n", {"a\n", "\n"}},
        {"", {"\n"}},
        {"a\r\nb\r\n", {"a\r\n", "b\r\n", "\n"}},
        {"\n\n", {"\n", "\n", "\n"}},
        {std::string("x\0y\n", 4), {std::string("x\0y\n", 4), "\n"}},
        {"\xC3\xA4\xFF\n", {"\xC3\xA4\xFF\n", "\n"}},
    };
    for (const Case& c : cases) {
        WriteFile(kFile, c.content);
        EXPECT_EQ(ReadAllLines(kFile), c.lines) << "content: " << testing::PrintToString(c.content);
    }
    // A line longer than any stream buffer comes in one piece.
    const std::string longLine = std::string(20000, 'q') + "\n";
    WriteFile(kFile, longLine + "z");
    EXPECT_EQ(ReadAllLines(kFile), (std::vector<std::string>{longLine, "z\n"}));
}

TEST_F(TextFileTest, MissingFileRaisesUnlessNoThrow)
{
    try {
        TextFile file(NarrowString("/tmp/missing"), TextFile::kRead, /*noThrow=*/0);
        ADD_FAILURE() << "opened a missing file";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.GetOSError(), ENOENT);
        EXPECT_STREQ(error.what(), std::strerror(ENOENT));
        EXPECT_STREQ(error.SourceFile(), "qo/brx/osdep/TextFile");
        EXPECT_STREQ(error.Path().CStr(), "/tmp/missing");
    }
    for (int32_t noThrow : {0, 2}) {
        // Only exactly 1 silences the error.
        EXPECT_THROW(TextFile(NarrowString("/tmp/missing"), TextFile::kReadUpdate, noThrow), PosixError);
    }
    TextFile quiet(NarrowString("/tmp/missing"), TextFile::kRead, /*noThrow=*/1);
    EXPECT_FALSE(quiet.IsOpen());
    EXPECT_TRUE(quiet.ReadLine().IsEmpty());
    EXPECT_EQ(quiet.Write(NarrowString("x")), -1);
    EXPECT_EQ(quiet.Write("x", 1), -1);
    EXPECT_EQ(quiet.Flush(), -1);
    EXPECT_FALSE(halvane::test::Exists("/tmp/missing"));
}

TEST_F(TextFileTest, OpenModesOnExistingAndMissingFiles)
{
    struct Case {
        int32_t mode;
        int writeResult;           // Write("new\n") on the existing file
        std::string afterExisting; // content of "old\n" afterwards
        bool createsMissing;
    };
    const Case cases[] = {
        {TextFile::kRead, -1, "old\n", false},      {TextFile::kReadUpdate, 4, "new\n", false},
        {TextFile::kWrite, 4, "new\n", true},       {TextFile::kWriteUpdate, 4, "new\n", true},
        {TextFile::kAppend, 4, "old\nnew\n", true}, {TextFile::kAppendUpdate, 4, "old\nnew\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        WriteFile(kFile, "old\n");
        {
            TextFile file(NarrowString(kFile.c_str()), c.mode, /*noThrow=*/0);
            EXPECT_EQ(file.Write(NarrowString("new\n")), c.writeResult);
            EXPECT_EQ(file.Flush(), 0);
        }
        EXPECT_EQ(ReadFile(kFile), c.afterExisting);

        unlink(kFile.c_str());
        TextFile created(NarrowString(kFile.c_str()), c.mode, /*noThrow=*/1);
        EXPECT_EQ(created.IsOpen(), c.createsMissing);
        if (c.createsMissing) {
            EXPECT_EQ(ModeOf(kFile), 0644u) << "0666 less the umask 022";
        }
    }
    // Truncation happens at the open, even when nothing is written.
    WriteFile(kFile, "old content\n");
    {
        TextFile file(NarrowString(kFile.c_str()), TextFile::kWrite, /*noThrow=*/0);
    }
    EXPECT_EQ(ReadFile(kFile), "");

    for (int32_t bad : {-1, 6}) {
        try {
            TextFile file(NarrowString(kFile.c_str()), bad, /*noThrow=*/0);
            ADD_FAILURE() << "mode " << bad << " opened";
        } catch (const PosixError& error) {
            EXPECT_EQ(error.GetOSError(), EINVAL);
        }
    }
}

TEST_F(TextFileTest, WritesBytesExactly)
{
    const std::string bytes("a\r\n\0b\xFF\n", 7);
    {
        TextFile file(NarrowString(kFile.c_str()), TextFile::kWrite, /*noThrow=*/0);
        EXPECT_EQ(file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())), 7);
        EXPECT_EQ(file.Write(NarrowString("tail")), 4);
        EXPECT_EQ(file.Write("", 0), 0);
        EXPECT_EQ(file.Flush(), 0);
        EXPECT_EQ(ReadFile(kFile), bytes + "tail");
    }
    EXPECT_EQ(ReadFile(kFile), bytes + "tail");
}

TEST_F(TextFileTest, FailuresOfTheDevice)
{
    // A device is written unbuffered: /dev/full refuses the first write.
    TextFile full(NarrowString("/dev/full"), TextFile::kWrite, /*noThrow=*/0);
    EXPECT_EQ(full.Write(NarrowString("abc")), -1);
    EXPECT_EQ(full.Flush(), 0) << "nothing was left in a buffer";

    // A regular file on a full file system: small writes are buffered and
    // fail at the flush; a write larger than the buffer fails at once.
    const int status = RunInChild([] {
        if (!CHILD_CHECK(unshare(CLONE_NEWNS) == 0) ||
            !CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)) {
            return 90;
        }
        mkdir("/tmp/full", 0755);
        if (!CHILD_CHECK(mount("tmpfs", "/tmp/full", "tmpfs", 0, "size=4k") == 0)) {
            return 91;
        }
        const std::string filler(4096, 'f');
        const int fd = open("/tmp/full/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (!CHILD_CHECK(fd >= 0) ||
            !CHILD_CHECK(write(fd, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size()))) {
            return 92;
        }
        close(fd);
        TextFile file(NarrowString("/tmp/full/file"), TextFile::kWrite, /*noThrow=*/0);
        CHILD_CHECK_EQ(3, file.Write(NarrowString("abc")));
        CHILD_CHECK_EQ(-1, file.Flush());
        const std::string big(256 * 1024, 'b');
        CHILD_CHECK_EQ(-1, file.Write(big.data(), static_cast<uint32_t>(big.size())));
        // Bytes still buffered at the close fail there, and Close says so;
        // the stream is gone either way.
        TextFile late(NarrowString("/tmp/full/late"), TextFile::kWrite, /*noThrow=*/0);
        CHILD_CHECK_EQ(3, late.Write(NarrowString("abc")));
        CHILD_CHECK_EQ(-1, late.Close());
        CHILD_CHECK(!late.IsOpen());
        CHILD_CHECK_EQ(-1, late.Close());
        CHILD_CHECK_EQ(-1, late.Write(NarrowString("x")));
        return 0;
    });
    EXPECT_EQ(status, 0);

    TextFile fine(NarrowString("/tmp/fine"), TextFile::kWrite, /*noThrow=*/0);
    EXPECT_EQ(fine.Write(NarrowString("abc")), 3);
    EXPECT_EQ(fine.Close(), 0);
    EXPECT_EQ(ReadFile("/tmp/fine"), "abc");

    // A directory opens for reading, but reading it is an error, not an end.
    TextFile directory(NarrowString("/tmp"), TextFile::kRead, /*noThrow=*/0);
    ASSERT_TRUE(directory.IsOpen());
    EXPECT_TRUE(directory.ReadLine().IsEmpty());
}

TEST_F(TextFileTest, InterruptedReadAndWriteAreResumed)
{
    // FIFOs make the stream block; a signal handler without SA_RESTART then
    // breaks the read or write off with EINTR, and the loop goes on.
    SignalCounter signals(SIGUSR1);
    alarm(10);
    const std::string fifo = "/tmp/text-file-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The library never waits in an open for a FIFO's other end: the test
    // holds the other end open first (read-write, without blocking), so that
    // the stream's transfers are what blocks.
    const int holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);

    // Reading: the line arrives in two parts with a signal in between.
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(fd, "ab", 2), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(write(fd, "c\nrest\n", 7), 7);
        close(fd);
    });
    {
        TextFile file(NarrowString(fifo.c_str()), TextFile::kRead, /*noThrow=*/0);
        EXPECT_EQ(Text(file.ReadLine()), "abc\n");
        EXPECT_EQ(Text(file.ReadLine()), "rest\n");
    }
    writer.join();
    close(holder);
    EXPECT_EQ(signals.Count(), 1);

    // Writing: more than the pipe holds, so fwrite blocks and is interrupted.
    signals.Reset();
    const std::string payload(300 * 1024, 'w');
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    // The reading end first (see above), then blocking for the reads.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    std::thread streamWriter([&] {
        TextFile file(NarrowString(fifo.c_str()), TextFile::kWrite, /*noThrow=*/0);
        written = file.Write(payload.data(), static_cast<uint32_t>(payload.size()));
        writing = false;
    });
    std::string received;
    char buffer[4096];
    for (int round = 0; writing && round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(streamWriter.native_handle(), SIGUSR1);
    }
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            received.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 && writing) {
            // The writer has not opened its end yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            break;
        }
    }
    close(fd);
    streamWriter.join();
    alarm(0);
    EXPECT_GE(signals.Count(), 1);
    EXPECT_EQ(written.load(), static_cast<int>(payload.size()));
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload) << "the bytes came through changed";
}

TEST_F(TextFileTest, IsOpenForWritingFollowsTheAccessMode)
{
    const struct {
        int flags;
        bool expected;
    } cases[] = {{O_RDONLY, false}, {O_WRONLY, true}, {O_RDWR, true}, {O_WRONLY | O_APPEND, true}};
    WriteFile(kFile, "x");
    for (const auto& c : cases) {
        const int fd = open(kFile.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(IsOpenForWriting(fd), c.expected) << "flags " << c.flags;
        close(fd);
    }
    // Not knowing means: assume writing, so that a sync is not skipped.
    EXPECT_TRUE(IsOpenForWriting(-1));
}

namespace {

// The closing cases: a kernel, an end of a pipe and a descriptor or a stream
// on it. fsync on a pipe fails with EINVAL, which makes the sync visible: a
// close that syncs fails. Expected: 1 when closing fails, else 0.
struct CloseCase {
    bool realtime;
    bool writeEnd;
    bool stream;
    int expected;
};
const CloseCase kCloseCases[] = {
    {false, true, false, 0}, {false, false, false, 0}, {true, false, false, 0}, {true, true, false, 1},
    {false, true, true, 0},  {false, false, true, 0},  {true, false, true, 0},  {true, true, true, 1},
};

// Runs `close` on the case's end of a fresh pipe in a child that has the
// case's kernel: its answer, or 90 and up when the child could not be set up.
int CloseInChild(const CloseCase& c, const std::function<int(int fd)>& close)
{
    return RunInChild([&] {
        if (!CHILD_CHECK(UseKernel(c.realtime))) {
            return 90;
        }
        int fds[2];
        if (!CHILD_CHECK(pipe(fds) == 0)) {
            return 91;
        }
        return close(fds[c.writeEnd ? 1 : 0]);
    });
}

} // namespace

TEST_F(TextFileTest, DestructorClosesEvenWhenTheSyncFails)
{
    // On a real-time kernel the writer's sync fails (a FIFO), but the stream
    // is still closed: the reader sees the end of the data.
    const int status = RunInChild([] {
        if (!CHILD_CHECK(UseKernel(/*realtime=*/true))) {
            return 90;
        }
        const char* fifo = "/tmp/text-file-sync-fifo";
        if (!CHILD_CHECK(mkfifo(fifo, 0600) == 0)) {
            return 91;
        }
        const int reader = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        {
            TextFile file(NarrowString(fifo), TextFile::kWrite, /*noThrow=*/0);
            if (!CHILD_CHECK_EQ(5, file.Write(NarrowString("line\n")))) {
                return 92;
            }
        }
        char buffer[16];
        const ssize_t got = read(reader, buffer, sizeof buffer);
        const ssize_t end = read(reader, buffer, sizeof buffer);
        CHILD_CHECK_EQ(5, got);
        CHILD_CHECK_EQ(0, end);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(TextFileTest, OwnersCloseByTheRuleAndReleaseWhateverHappens)
{
    // Close of either owner syncs a file open for writing on a real-time
    // kernel (and nothing else), and the descriptor or stream is gone
    // afterwards even when the sync failed.
    for (const CloseCase& c : kCloseCases) {
        const int status = CloseInChild(c, [&](int fd) {
            int result;
            int again;
            bool stillHeld;
            if (c.stream) {
                UniqueFile owner(fdopen(fd, c.writeEnd ? "w" : "r"));
                if (!CHILD_CHECK(owner.IsValid())) {
                    return 92;
                }
                result = owner.Close();
                stillHeld = owner.IsValid();
                again = owner.Close();
            } else {
                UniqueFd owner(fd);
                result = owner.Close();
                stillHeld = owner.IsValid();
                again = owner.Close();
            }
            CHILD_CHECK(!stillHeld);
            CHILD_CHECK(!IsOpenDescriptor(fd));
            CHILD_CHECK_EQ(-1, again);
            // The answer is the status.
            return result == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, c.expected) << "realtime " << c.realtime << " writeEnd " << c.writeEnd << " stream "
                                      << c.stream;
    }
}

TEST_F(TextFileTest, StreamOwnerClosesOnceAndHandsOver)
{
    FILE* first = std::fopen("/dev/null", "r");
    ASSERT_NE(first, nullptr);
    const int firstFd = fileno(first);
    UniqueFile owner(first);
    UniqueFile moved(std::move(owner));
    EXPECT_FALSE(owner.IsValid());
    EXPECT_EQ(moved.Get(), first);
    EXPECT_TRUE(IsOpenDescriptor(firstFd)) << "a move closes nothing";

    FILE* second = std::fopen("/dev/null", "r");
    ASSERT_NE(second, nullptr);
    const int secondFd = fileno(second);
    moved.Reset(second);
    EXPECT_FALSE(IsOpenDescriptor(firstFd)) << "Reset closes what was held";
    EXPECT_EQ(moved.Get(), second);

    owner = std::move(moved);
    EXPECT_EQ(owner.Get(), second);
    EXPECT_EQ(owner.Release(), second);
    EXPECT_FALSE(owner.IsValid());
    EXPECT_TRUE(IsOpenDescriptor(secondFd)) << "Release hands the stream over open";
    {
        const UniqueFile last(second);
    }
    EXPECT_FALSE(IsOpenDescriptor(secondFd)) << "the destructor closes";
}
