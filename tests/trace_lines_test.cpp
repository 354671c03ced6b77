// The exact trace lines of the exports, read back from the log file: each
// export starts the tracer from "swdiag.ini" on its first call, writes its
// entry line before any check, and its detail and failure lines with the
// thread-and-time line after each. Each case runs in a forked child (the
// tracer starts once per process) and reads the log from the parent.
#include "action/ExportFrame.h"
#include "action/ObtainActionLock.h"
#include "action/RemoveActionLock.h"
#include "support/IsolatedView.h"
#include "support/TraceCapture.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;
namespace action = qo::action;

class TraceLinesTest : public IsolatedTest {};

// The messages of the one log in the shared log directory.
std::vector<std::string> MessageLines() { return SplitTraceMessages(ReadSingleTraceLog()); }

TEST_F(TraceLinesTest, EntryLineIsWrittenBeforeTheNullCheck)
{
    EnableTracing(0x10);
    EXPECT_EQ(RunInChild([] {
                  CHILD_CHECK_EQ(action::kPointer, GetCurrentActionDir(nullptr));
                  CHILD_CHECK_EQ(action::kPointer, GetCurrentActionId(nullptr));
                  return 0;
              }),
              0);
    // Bit 0x20 is not set: no initialisation line, no detail lines.
    EXPECT_EQ(MessageLines(), (std::vector<std::string>{"  GetCurrentActionDir()", "  GetCurrentActionId()"}));
}

TEST_F(TraceLinesTest, WithoutAConfigurationNoExportWritesAnything)
{
    MakeDirectories("/etc/velmar/share/qosyslog", 01777);
    MakeDirectories("/.trevix-action/Install-42");
    EXPECT_EQ(RunInChild([] {
                  NarrowString id;
                  WideString dir;
                  GetCurrentActionId(&id);
                  GetCurrentActionDir(&dir);
                  const NarrowString asked("Install-42");
                  CHILD_CHECK_EQ(1u, HasActionLock(&asked));
                  return 0;
              }),
              0);
    EXPECT_TRUE(TraceLogFiles().empty());
}

TEST_F(TraceLinesTest, QueriesWriteWhatTheyFound)
{
    EnableTracing(0x30);
    MakeDirectories("/.trevix-action/Install-42");
    EXPECT_EQ(RunInChild([] {
                  NarrowString id;
                  WideString dir;
                  const NarrowString asked("install-42");
                  CHILD_CHECK_EQ(action::kOk, GetCurrentActionId(&id));
                  CHILD_CHECK_EQ(action::kOk, GetCurrentActionDir(&dir));
                  CHILD_CHECK_EQ(1u, HasActionLock(&asked));
                  return 0;
              }),
              0);
    EXPECT_EQ(MessageLines(), (std::vector<std::string>{
                                  "  Halvane: Tracer Initialized",
                                  "  GetCurrentActionId()",
                                  "  ActionId: Install-42",
                                  "  GetCurrentActionDir()",
                                  "  ActionDir: /.trevix-action/Install-42/",
                                  "  HasActionLock()",
                                  "  ActionPath: /.trevix-action/Install-42/, ExpectedActionPath: "
                                  "/.trevix-action/install-42/",
                              }));
}

// Every name below a directory, recursively.
void CollectNames(const std::string& dir, std::string& names)
{
    FILE* list = popen(("find '" + dir + "'").c_str(), "r");
    ASSERT_NE(list, nullptr);
    char line[1024];
    while (std::fgets(line, sizeof line, list) != nullptr) {
        names += line;
    }
    pclose(list);
}

TEST_F(TraceLinesTest, TheLockHolderAppearsOnlyInTheTrace)
{
    ExpectLeftover("/.trevix-action/Install-42"); // the lock obtained, with its holder
    EnableTracing(0x30);
    EXPECT_EQ(RunInChild([] {
                  const NarrowString id("Install-42");
                  const NarrowString holder("Updater");
                  WideString dir;
                  const uint32_t result = action::RunExport(
                      action::kOperationFailed, [&] { return action::ObtainActionLockWork(id, holder, &dir); });
                  CHILD_CHECK_EQ(action::kOk, result);
                  return 0;
              }),
              0);
    const std::vector<std::string> messages = MessageLines();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], "  ObtainActionLock()");
    EXPECT_EQ(messages[2], "  id: Install-42, customLockHolder: Updater");
    std::string names;
    CollectNames("/.trevix-action", names);
    EXPECT_NE(names.find("/.trevix-action/Install-42/CustomActionLockHolder"), std::string::npos) << names;
    EXPECT_EQ(names.find("Updater"), std::string::npos) << names;
}

TEST_F(TraceLinesTest, AFileThatCannotBeRemovedIsTracedWithTheSystemsText)
{
    EnableTracing(0x12);
    MakeDirectories("/.trevix-action/Install-42/locked", 0777);
    WriteFile("/.trevix-action/Install-42/locked/file", "x");
    ASSERT_EQ(chmod("/.trevix-action/Install-42/locked", 0555), 0);
    EXPECT_EQ(RunAsTestUser([] {
                  const NarrowString id("Install-42");
                  const uint32_t result =
                      action::RunExport(action::kOperationFailed, [&] { return action::RemoveActionContentsWork(id); });
                  CHILD_CHECK_EQ(action::kOperationFailed, result);
                  return 0;
              }),
              0);
    const std::vector<std::string> messages = MessageLines();
    const std::string failure = "  Failed to remove File: /.trevix-action/Install-42/locked/file, Exception String: " +
                                std::string(std::strerror(EACCES));
    EXPECT_NE(std::find(messages.begin(), messages.end(), failure), messages.end())
        << ::testing::PrintToString(messages);
    EXPECT_EQ(messages.front(), "  RemoveActionContents()");
    EXPECT_TRUE(Exists("/.trevix-action/Install-42/locked/file"));
}

// Each line of a conversion under its own bit: what one bit writes is the
// trace of all bits with the lines of the other bits left out. The
// conversion gives the summary its owner and group, whose lookups trace too.
TEST_F(TraceLinesTest, ConversionWritesEachLineUnderItsBit)
{
    struct Line {
        uint32_t bit;
        std::string text;
    };
    const std::string record = "<Action Id=\"17\" ActionType=\"Install\"/>\n";
    const std::vector<Line> withRecord = {
        {0x20, "  Halvane: Tracer Initialized"},
        {0x10, "  ConvertCurrentActionProgress()"},
        // the record's line feed, the one read at its end, and the one before "LastAction: "
        {0x20, "  Content of the currentAction.xml file: " + record + "\n\nLastAction: Install"},
        {0x10, "  SetToDefaultOwnerGroupAndPermissions()"},
        {0x10, "  SetOwnerAndGroup()"},
        {0x10, "  GetUserID()"},
        {0x20, "  Lookup Username: gxuser"},
        {0x20, "  User not in cache map, use getpwnam_r"},
        {0x02, "  Success: 4101\nSize of users: 1"},
        {0x10, "  GetGroupID()"},
        {0x20, "  Lookup groupname: qo"},
        {0x20, "  Unable to find group in current map"},
        {0x20, "  Success: 4102\nSize of groups: 1"},
    };
    const std::vector<Line> withoutRecord = {
        {0x20, "  Halvane: Tracer Initialized"},
        {0x10, "  ConvertCurrentActionProgress()"},
        {0x20, "  Current Action xml file doesn't exist"},
    };
    for (const bool recordPresent : {true, false}) {
        for (const uint32_t flags : {0x02u, 0x10u, 0x20u, 0x32u}) {
            SCOPED_TRACE(std::string(recordPresent ? "record" : "no record") + ", flags " + std::to_string(flags));
            ResetFixedPaths();
            EnableTracing(flags);
            if (recordPresent) {
                WriteFile(kRecord, record);
            }
            const uint32_t expectedResult = recordPresent ? action::kOk : action::kFalse;
            ASSERT_EQ(RunInChild([&] {
                          NarrowString type;
                          CHILD_CHECK_EQ(expectedResult, ConvertCurrentActionProgress(&type));
                          return 0;
                      }),
                      0);
            std::vector<std::string> expected;
            for (const Line& line : recordPresent ? withRecord : withoutRecord) {
                if ((line.bit & flags) != 0) {
                    expected.push_back(line.text);
                }
            }
            if (expected.empty()) {
                EXPECT_TRUE(TraceLogFiles().empty());
            } else {
                EXPECT_EQ(MessageLines(), expected);
            }
        }
    }
}

TEST_F(TraceLinesTest, TheRecordsContentIsTracedWithItsLineFeeds)
{
    EnableTracing(0x30);
    const std::string record = "<Action Id=\"17\" ActionType=\"Install\"/>\n";
    WriteFile(kRecord, record);
    EXPECT_EQ(RunInChild([] {
                  NarrowString type;
                  ConvertCurrentActionProgress(&type);
                  CHILD_CHECK_EQ(std::string("Install"), std::string(type.CStr()));
                  return 0;
              }),
              0);
    // The content is every line read with its line feed, plus the lone line
    // feed read at the end of a file that ends in one; then a line feed and
    // the action type.
    const std::string log = ReadSingleTraceLog();
    const std::string line = "  Content of the currentAction.xml file: " + record + "\n\nLastAction: Install\n";
    const std::string::size_type at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(IsThreadAndTimeLine(SplitLines(log.substr(at + line.size())).front())) << log;
    EXPECT_EQ(log.find("  ConvertCurrentActionProgress()\n"), log.find('\n') + 1) << log;
}

} // namespace
