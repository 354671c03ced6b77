// Tests of the test fixture itself: every isolated case gets an empty /tmp of
// its own, what a case leaves in the fixed paths fails it unless it made it
// with the helpers, the library keeps it by design or the case declared it,
// and a forked child's failed checks reach the parent as text.
#include "support/ChildCheck.h"
#include "support/IsolatedView.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace halvane::test;

namespace {

// An isolated fixture run by hand inside an ordinary case, so that what its
// destructor reports can be caught.
class Probe : public IsolatedTest {
public:
    using IsolatedTest::ExpectLeftover;
    using IsolatedTest::KeepFixedPaths;
    // The framework never runs a Probe, so SetUp has to be called by hand; the empty TestBody is
    // there because a test class without one cannot be instantiated.
    void Start() { SetUp(); }
    void TestBody() override {}
};

// Made without the helpers, as the library would.
void MakeRaw(const std::string& path)
{
    // O_EXCL refuses a file that is already there with EEXIST, so a leftover of an earlier row
    // cannot pass for this one's file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this function only, before close could get -1; the calling body
    // goes on.
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// A failure's own text, without the framework's frame around it, and with
// the place of a check in this file written as "HERE" (the line is not kept
// across the fork).
std::string TextOf(const ::testing::TestPartResult& result)
{
    std::string text = result.message();
    // ADD_FAILURE puts this line before the streamed text. A message that begins otherwise keeps
    // its beginning.
    const std::string failed = "Failed\n";
    if (text.compare(0, failed.size(), failed) == 0) {
        text.erase(0, failed.size());
    }
    // The SCOPED_TRACE of the calling loop is appended to each intercepted message; left in, it
    // would put the row's name into texts that are compared exactly.
    const std::string::size_type trace = text.find("\nGoogle Test trace:");
    if (trace != std::string::npos) {
        text.erase(trace);
    }
    // Each line's text up to its last "isolated_view_test.cpp:<line>:"
    // becomes "HERE:".
    static const std::string file = "isolated_view_test.cpp:";
    std::string replaced;
    for (std::string::size_type start = 0; start < text.size();) {
        std::string::size_type stop = text.find('\n', start);
        // The newline stays with its line, so joining the pieces gives the same line structure
        // back. A last line without one ends at the end of the text.
        stop = stop == std::string::npos ? text.size() : stop + 1;
        const std::string line = text.substr(start, stop - start);
        std::string::size_type cut = std::string::npos;
        // The search goes on behind each hit, so the last place in the line wins. For example
        // "/b/isolated_view_test.cpp:281: two == 3" sets cut just after "281:" and comes out as
        // "HERE: two == 3".
        for (std::string::size_type at = line.find(file); at != std::string::npos; at = line.find(file, at + 1)) {
            std::string::size_type digits = at + file.size();
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
                ++digits;
            }
            // Only a file name followed by at least one digit and a colon counts as a place; any
            // other mention of the file stays in the text.
            if (digits > at + file.size() && digits < line.size() && line[digits] == ':') {
                cut = digits + 1;
            }
        }
        replaced += cut == std::string::npos ? line : "HERE:" + line.substr(cut);
        start = stop;
    }
    return replaced;
}

// The failures that one probe's life reports.
std::vector<std::string> FailuresOf(const std::function<void(Probe&)>& body)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // Declared after the reporter and so destroyed before it: what the probe's destructor
        // reports is still intercepted. In the other order those failures would count against the
        // running case.
        Probe probe;
        probe.Start();
        // An ASSERT that fails in the body ends the body alone. Its failure is collected too, and
        // the probe's destructor still runs and adds its own.
        body(probe);
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); ++i) {
        failures.push_back(TextOf(results.GetTestPartResult(i)));
    }
    return failures;
}

// Has to match the fixture's message word for word, since the lists are compared as whole strings.
std::string Left(const std::string& path) { return "the case left " + path + " behind"; }

TEST(IsolatedViewTest, WhatACaseLeavesFailsItUnlessItWasExpected)
{
    struct Case {
        const char* name;
        std::function<void(Probe&)> body;
        // The exact texts in the order of reporting; an extra, missing or reordered one fails the
        // row. Empty means that nothing may be reported.
        std::vector<std::string> failures;
    };
    const std::vector<Case> cases = {
        {"nothing left", [](Probe&) {}, {}},
        {"a stray file and its directory",
         [](Probe&) {
             // Plain mkdir, because a directory made with MakeDirectories would count as the
             // case's own. The directory and the file in it are each reported, the directory
             // first.
             ASSERT_EQ(mkdir("/etc/velmar", 0755), 0);
             MakeRaw("/etc/velmar/stray");
         },
         {Left("/etc/velmar"), Left("/etc/velmar/stray")}},
        {"made with the helpers, also in a child",
         [](Probe&) {
             MakeDirectories("/etc/velmar/share");
             // The file and the link are made in another process, so the parent's check at the end
             // must learn of them across the fork.
             EXPECT_EQ(RunInChild([] {
                           WriteFile("/etc/velmar/share/swdiag.ini", "");
                           MakeSymlink("/nowhere", "/mnt/userfs/link");
                           return 0;
                       }),
                       0);
         },
         {}},
        {"a stray file in a directory the case made",
         [](Probe&) {
             // Making a directory with the helper excuses the directory itself, not what turns up
             // in it later.
             MakeDirectories("/.trevix-action/Install-42");
             MakeRaw("/.trevix-action/Install-42/stray");
         },
         {Left("/.trevix-action/Install-42/stray")}},
        {"kept by the library by design",
         [](Probe&) {
             // Plain calls again, so that only the library's own list can excuse these paths. The
             // row before also made /.trevix-action: without a clean-up between probes this mkdir
             // would fail with EEXIST.
             ASSERT_EQ(mkdir("/.trevix-action", 0775), 0);
             ASSERT_EQ(mkdir("/mnt/userfs/.trevix-action", 0775), 0);
             ASSERT_EQ(mkdir("/var/tmp/velmar", 0777), 0);
             ASSERT_EQ(mkdir("/var/tmp/velmar/shared", 0777), 0);
             ASSERT_EQ(mkdir("/var/tmp/velmar/shared/mutex", 0777), 0);
             MakeRaw("/var/tmp/velmar/shared/mutex/HalvaneRequestReady");
             // Only the way to the files below is made with the helper; a plain /etc/velmar would
             // be reported, as in the second row.
             MakeDirectories("/etc/velmar/share");
             MakeRaw("/etc/velmar/share/lastAction.xml");
             ASSERT_EQ(mkdir("/etc/velmar/share/logs", 01777), 0);
             MakeRaw("/etc/velmar/share/logs/20260101_120000-tzTracer-0000ABCD.log");
         },
         {}},
        {"not what the library keeps",
         [](Probe&) {
             MakeDirectories("/var/tmp/velmar/shared/mutex");
             // The kind of entry matters as well as its place: a directory where a lock file is
             // accepted, and below a symbolic link under the name of an accepted regular file, are
             // both reported.
             ASSERT_EQ(mkdir("/var/tmp/velmar/shared/mutex/dir", 0777), 0);
             MakeDirectories("/etc/velmar/share");
             ASSERT_EQ(symlink("/nowhere", "/etc/velmar/share/lastAction.xml"), 0);
             ASSERT_EQ(mkdir("/etc/velmar/share/empty-log-dir", 0777), 0);
             // Lacks the date, time and hexadecimal parts of the log name accepted in the row
             // above.
             MakeRaw("/etc/velmar/share/tzTracer.log");
         },
         {Left("/etc/velmar/share/empty-log-dir"), Left("/etc/velmar/share/lastAction.xml"),
          Left("/etc/velmar/share/tzTracer.log"), Left("/var/tmp/velmar/shared/mutex/dir")}},
        {"declared",
         [](Probe& probe) {
             // The declaration covers the path and what lies below it, so CustomActionLockHolder
             // is not reported; /.trevix-action itself is already excused by design.
             probe.ExpectLeftover("/.trevix-action/Install-42");
             ASSERT_EQ(mkdir("/.trevix-action", 0775), 0);
             ASSERT_EQ(mkdir("/.trevix-action/Install-42", 0775), 0);
             ASSERT_EQ(mkdir("/.trevix-action/Install-42/CustomActionLockHolder", 0700), 0);
             // Begins with the declared text but is another name, so a mere comparison of prefixes
             // would wrongly excuse it.
             ASSERT_EQ(mkdir("/.trevix-action/Install-420", 0775), 0);
         },
         {Left("/.trevix-action/Install-420")}},
        {"opted out",
         [](Probe& probe) {
             // The same plain mkdir is reported in the second row; here the probe must stay silent
             // about it.
             probe.KeepFixedPaths();
             ASSERT_EQ(mkdir("/etc/velmar", 0755), 0);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FailuresOf(c.body), c.failures);
    }
    // This is a plain TEST with no isolated fixture of its own, so what the opted-out row made is
    // cleared here, before other cases meet it.
    ResetFixedPaths();
}

TEST(IsolatedViewTest, EveryCaseHasAnEmptyTmpOfItsOwn)
{
    MakeRaw("/tmp/outside-the-case");
    // Asks for two known names instead of listing /tmp, which may also hold kept trees. It looks
    // at whichever /tmp is in place when it is called.
    const auto entriesOfTmp = [] {
        std::vector<std::string> names;
        for (const char* path : {"/tmp/outside-the-case", "/tmp/inside-the-case"}) {
            if (Exists(path)) {
                names.push_back(path);
            }
        }
        return names;
    };
    EXPECT_EQ(FailuresOf([&](Probe&) {
                  // A check that fails in here is intercepted with the probe's own reports and
                  // shows up as an entry in the list that must be empty.
                  EXPECT_TRUE(entriesOfTmp().empty());
                  EXPECT_EQ(ModeOf("/tmp"), 01777u);
                  MakeRaw("/tmp/inside-the-case");
              }),
              std::vector<std::string>{});
    // The outer /tmp is back with its file, and the file made inside the probe has not come
    // through.
    EXPECT_EQ(entriesOfTmp(), std::vector<std::string>{"/tmp/outside-the-case"});
    EXPECT_EQ(unlink("/tmp/outside-the-case"), 0);
}

// The trees the view keeps live (the checkout, the build tree), even one below
// /tmp: the case's fresh /tmp holds them at the same place, the same files,
// and the working directory inside them still has its name, during the case
// and after it.
TEST(IsolatedViewTest, TheKeptTreesStayInTheCasesTmp)
{
    std::vector<std::string> kept;
    {
        std::ifstream list("/run/halvane-view-kept");
        for (std::string path; std::getline(list, path);) {
            kept.push_back(path);
        }
    }
    // With an empty list the loops below would compare nothing and the case would pass without
    // testing anything.
    ASSERT_FALSE(kept.empty()) << "the view lists no kept tree";
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::vector<struct stat> before(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(stat(kept[i].c_str(), &before[i]), 0) << kept[i];
    }
    EXPECT_EQ(FailuresOf([&](Probe&) {
                  char inside[PATH_MAX];
                  ASSERT_NE(getcwd(inside, sizeof inside), nullptr) << std::strerror(errno);
                  EXPECT_STREQ(inside, cwd);
                  for (size_t i = 0; i < kept.size(); ++i) {
                      struct stat now;
                      ASSERT_EQ(stat(kept[i].c_str(), &now), 0) << kept[i] << ": " << std::strerror(errno);
                      // Device and inode number together identify a file, so a copy at the same
                      // path would not pass.
                      EXPECT_TRUE(now.st_dev == before[i].st_dev && now.st_ino == before[i].st_ino) << kept[i];
                  }
                  EXPECT_EQ(ModeOf("/tmp"), 01777u);
                  // Away and back by name, as a case that works elsewhere does.
                  ASSERT_EQ(chdir("/tmp"), 0);
                  // A process keeps its working directory even when the path to it is covered.
                  // Going back by name looks the path up again, through the fresh /tmp.
                  ASSERT_EQ(chdir(cwd), 0) << std::strerror(errno);
              }),
              std::vector<std::string>{});
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, cwd);
}

// The failures that RunInChild reports for one child, and its status.
std::vector<std::string> ChildFailuresOf(const std::function<int()>& body, int* status)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        *status = RunInChild(body);
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); ++i) {
        // Read after the reporter's scope has closed; TextOf makes the places of the child's
        // checks comparable.
        failures.push_back(TextOf(results.GetTestPartResult(i)));
    }
    return failures;
}

TEST(ChildCheckTest, AChildReportsEachFailedConditionAsText)
{
    struct Case {
        const char* name;
        std::function<int()> body;
        int status;
        std::string report; // "" when nothing is reported
    };
    const int two = 2;
    const std::vector<Case> cases = {
        {"all pass",
         [&] {
             CHILD_CHECK(two == 2);
             CHILD_CHECK_EQ(2, two);
             return 0;
         },
         0, ""},
        {"each failed check, in order",
         [&] {
             // A failed check does not end the body: the third one is reported as well, and the
             // returned 0 becomes status 1.
             CHILD_CHECK(two == 3);
             CHILD_CHECK(two == 2);
             CHILD_CHECK_EQ(4, two);
             return 0;
         },
         1, "HERE: two == 3\nHERE: 4 == two (4 vs 2)\n"},
        {"a status of its own is kept",
         [&] {
             // Status 1 replaces only a 0; a body that returns something else keeps it.
             CHILD_CHECK(two == 3);
             return 7;
         },
         7, "HERE: two == 3\n"},
        {"a grandchild's report is passed on",
         [&] {
             const int inner = RunInChild([&] {
                 CHILD_CHECK(two == 5);
                 return 0;
             });
             // This holds, as the grandchild's failed check made its status 1. The child has no
             // failed check of its own, yet the report passed on to it makes its status 1 too.
             CHILD_CHECK_EQ(1, inner);
             return 0;
         },
         1, "HERE: two == 5\n"},
        {"an exception", [&]() -> int { throw std::runtime_error("gone"); }, 98,
         "the child ended with an exception: gone\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value that no row expects, so a status that was never set is noticed.
        int status = -1;
        const std::vector<std::string> failures = ChildFailuresOf(c.body, &status);
        EXPECT_EQ(status, c.status);
        const std::string& expected = c.report;
        if (expected.empty()) {
            EXPECT_TRUE(failures.empty());
        } else {
            // One failure for each child, however many checks failed: the second row's two lines
            // arrive together. ASSERT, because the next line reads the first element.
            ASSERT_EQ(failures.size(), 1u);
            // The heading appears once, even for a grandchild's report. The exception's row has no
            // "HERE:", since no check produced its text.
            EXPECT_EQ(failures[0], "a child process reported:\n" + expected);
        }
    }
}

} // namespace
