// A FIFO or a device node at a path the library writes, with a reader holding
// it open: the last-action summary, and a trace log file in the world-writable
// log directory. The library must not block, must write nothing into the node
// and must not hand the node to another owner or mode; the summary may be
// refused (the record kept for the next conversion) or replaced by a regular
// file, but a conversion that answers 0 leaves the summary a regular file.
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/TraceCapture.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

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
using halvane::test::RunAsTestUser;
using halvane::test::RunInChild;
using halvane::test::WriteFile;
using qo::brx::NarrowString;

const std::string kLogDirectory = "/etc/velmar/share/qosyslog";
const std::string kRecordText = "<Action Id=\"17\" ActionType=\"Install\"/>\n";

// The kinds of node planted, and who can plant them where.
enum class Node { kFifo, kDevice };

const char* Name(Node node) { return node == Node::kFifo ? "a FIFO" : "a character device"; }

// Makes the node (a FIFO 0666, or a device with the numbers of the null
// device, 0666) at `path`: 0 on success.
int Plant(Node node, const std::string& path)
{
    if (node == Node::kFifo) {
        return mkfifo(path.c_str(), 0666) == 0 ? 0 : 1;
    }
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 || chmod(path.c_str(), 0666) != 0) {
        return 1;
    }
    return 0;
}

// A reader holding the node open, that can tell whether anything was written.
class Reader {
public:
    explicit Reader(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Reader()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    bool IsOpen() const { return fd >= 0; }
    // The bytes that arrived (a FIFO; the null device never gives any).
    std::string Received() const
    {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int fd;
};

struct NodeState {
    mode_t type;
    mode_t mode;
    uid_t owner;
    gid_t group;
};

NodeState StateOf(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return NodeState{0, 0, 0, 0};
    }
    return NodeState{static_cast<mode_t>(st.st_mode & S_IFMT), static_cast<mode_t>(st.st_mode & 07777), st.st_uid,
                     st.st_gid};
}

// Runs `body` in a child that an alarm ends after 10 s; true when the child
// answered 0 well within that.
bool EndsInTime(const std::function<bool()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = RunInChild([&] {
        alarm(10); // a blocked open or write ends the child with SIGALRM
        return body() ? 0 : 1;
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(status, 128 + SIGALRM) << "the call blocked";
    EXPECT_LT(took, std::chrono::seconds(5));
    return status == 0;
}

class SpecialNodeTest : public halvane::test::IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        MakeDirectories(kShare, 0755);
    }
};

TEST_F(SpecialNodeTest, ASummaryPathHeldByAReaderIsNeverWrittenThrough)
{
    ExpectLeftover(kSummary);
    for (const Node node : {Node::kFifo, Node::kDevice}) {
        SCOPED_TRACE(Name(node));
        if (Exists(kSummary)) {
            ASSERT_EQ(unlink(kSummary.c_str()), 0);
        }
        WriteFile(kRecord, kRecordText);
        ASSERT_EQ(Plant(node, kSummary), 0) << std::strerror(errno);
        const NodeState planted = StateOf(kSummary);
        const Reader reader(kSummary);
        ASSERT_TRUE(reader.IsOpen()) << std::strerror(errno);

        uint32_t answer = 0;
        int answerPipe[2];
        ASSERT_EQ(pipe(answerPipe), 0);
        EndsInTime([&] {
            NarrowString type;
            const uint32_t result = ::ConvertCurrentActionProgress(&type);
            return write(answerPipe[1], &result, sizeof result) == sizeof result;
        });
        close(answerPipe[1]);
        ASSERT_EQ(read(answerPipe[0], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        close(answerPipe[0]);

        EXPECT_EQ(reader.Received(), "") << "the summary was written into the node";
        const NodeState now = StateOf(kSummary);
        if (answer == 0) {
            // Replaced: a regular summary in its place, the record consumed.
            EXPECT_EQ(now.type, static_cast<mode_t>(S_IFREG)) << "answered 0 but the summary is still the node";
            EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
            EXPECT_EQ(GroupOf(kSummary), kQoGroupId);
            EXPECT_EQ(ModeOf(kSummary), 0664u);
            EXPECT_FALSE(Exists(kRecord));
        } else {
            // Refused: the node as it was, and the record kept.
            EXPECT_EQ(answer, HALVANE_E_FAIL);
            EXPECT_EQ(now.type, planted.type);
            EXPECT_EQ(now.mode, planted.mode) << "the node's mode was changed";
            EXPECT_EQ(now.owner, planted.owner) << "the node was given away";
            EXPECT_EQ(now.group, planted.group);
            EXPECT_TRUE(Exists(kRecord) && ReadFile(kRecord) == kRecordText) << "the record is lost";
        }
    }
}

// The log file name a tracer opened at `when` by process `pid` uses.
std::string LogFileName(std::time_t when, pid_t pid)
{
    struct tm local {};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    char name[96];
    std::snprintf(name, sizeof name, "%s-tzTracer-%08lX.log", stamp, static_cast<unsigned long>(pid));
    return name;
}

TEST_F(SpecialNodeTest, ALogFilePathHeldByAReaderIsNeverWrittenThrough)
{
    // Another user's FIFO in the world-writable log directory, or root's
    // device node, at every name the child's log file can get in the next
    // seconds (the name holds the time the tracer starts and the process id).
    ExpectLeftover(kLogDirectory);
    for (const Node node : {Node::kFifo, Node::kDevice}) {
        SCOPED_TRACE(Name(node));
        halvane::test::ResetFixedPaths();
        halvane::test::EnableTracing(0x12);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            char byte = 0;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            alarm(10);
            halvane::test::RestartTracer();
            NarrowString id;
            // The entry line goes to the log; the answer does not depend on it.
            _exit(::GetCurrentActionId(&id) == 1 ? 0 : 1);
        }
        close(go[0]);
        std::vector<std::string> paths;
        const std::time_t now = std::time(nullptr);
        for (std::time_t when = now; when <= now + 3; ++when) {
            paths.push_back(kLogDirectory + "/" + LogFileName(when, child));
        }
        for (const std::string& path : paths) {
            if (node == Node::kFifo) {
                EXPECT_EQ(RunAsTestUser([&] { return Plant(node, path); }), 0) << path;
            } else {
                EXPECT_EQ(Plant(node, path), 0) << path << ": " << std::strerror(errno);
            }
        }
        std::vector<std::unique_ptr<Reader>> readers;
        std::vector<NodeState> planted;
        for (const std::string& path : paths) {
            readers.emplace_back(new Reader(path));
            EXPECT_TRUE(readers.back()->IsOpen()) << path;
            planted.push_back(StateOf(path));
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        EXPECT_EQ(halvane::test::WaitFor(child), 0) << "142: the tracer blocked on the node";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(readers[i]->Received(), "") << "trace lines were written into the node";
            const NodeState now = StateOf(paths[i]);
            EXPECT_EQ(now.type, planted[i].type);
            EXPECT_EQ(now.mode, planted[i].mode);
            EXPECT_EQ(now.owner, planted[i].owner);
        }
    }
}

TEST_F(SpecialNodeTest, TheLogFileNamesPlantedAreTheOnesTheTracerUses)
{
    // The control of the case above: regular files planted the same way,
    // and one of them receives the child's entry line.
    ExpectLeftover(kLogDirectory);
    halvane::test::EnableTracing(0x12);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char byte = 0;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        halvane::test::RestartTracer();
        NarrowString id;
        _exit(::GetCurrentActionId(&id) == 1 ? 0 : 1);
    }
    close(go[0]);
    std::vector<std::string> paths;
    const std::time_t now = std::time(nullptr);
    for (std::time_t when = now; when <= now + 3; ++when) {
        paths.push_back(kLogDirectory + "/" + LogFileName(when, child));
        WriteFile(paths.back(), "", 0666);
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(halvane::test::WaitFor(child), 0);
    int written = 0;
    for (const std::string& path : paths) {
        written += ReadFile(path).find("  GetCurrentActionId()\n") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(written, 1);
    EXPECT_EQ(halvane::test::TraceLogFiles(kLogDirectory + "/").size(), paths.size()) << "a log file of another name";
}

} // namespace
