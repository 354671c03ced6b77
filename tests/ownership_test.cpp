// Tests of the ownership routines against the view's real user and group
// databases: lookups and their caches (an entry removed from /etc/passwd or
// /etc/group after the first lookup), the default ids, chown and chmod of
// real files, failures as the unprivileged user, and permission text.
#include "action/Ownership.h"

#include "brx/osdep/Accounts.h"
#include "support/IsolatedView.h"
#include "support/TraceCapture.h"
#include "trace/TraceSwitch.h"
#include "trace/TracerConfiguration.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using halvane::test::GroupOf;
using halvane::test::kGxUserId;
using halvane::test::kQoGroupId;
using halvane::test::kTestUserId;
using halvane::test::ModeOf;
using halvane::test::OwnerOf;
using halvane::test::ReadFile;
using halvane::test::WriteFile;
using qo::action::kNoId;
using qo::brx::NarrowString;

NarrowString N(const std::string& text) { return NarrowString(text.c_str()); }

// Appends a line to a database file, or removes every line that starts with
// "name:". The view is private, so the real files can be edited.
void AddEntry(const std::string& file, const std::string& line) { WriteFile(file, ReadFile(file) + line + "\n"); }
void RemoveEntry(const std::string& file, const std::string& name)
{
    const std::string content = ReadFile(file);
    std::string kept;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string line = content.substr(start, end - start);
        if (line.compare(0, name.size() + 1, name + ":") != 0) {
            kept += line;
        }
        start = end;
    }
    WriteFile(file, kept);
}

// Runs named checks in a forked child (whose caches start as the parent's and
// die with it), one after the other, and reports the first that failed by its
// name (a later check builds on the earlier ones).
void ExpectAllInChild(const std::vector<std::pair<const char*, std::function<bool()>>>& checks)
{
    EXPECT_EQ(halvane::test::RunInChild([&] {
                  for (const auto& check : checks) {
                      if (!check.second()) {
                          halvane::test::ChildFailure(std::string("first failed check: ") + check.first);
                          break;
                      }
                  }
                  return 0;
              }),
              0);
}

class OwnershipTest : public halvane::test::IsolatedTest {
protected:
    void TearDown() override
    {
        qo::trace::traceFlags = 0;
        for (const char* name : {"cacheprobe", "lateuser", "traceprobe"}) {
            RemoveEntry("/etc/passwd", name);
        }
        for (const char* name : {"cacheprobegrp", "lategroup", "traceprobegrp"}) {
            RemoveEntry("/etc/group", name);
        }
    }
};

TEST_F(OwnershipTest, LooksUpNamesInTheDatabases)
{
    for (uint32_t flags : {0u, 0xFFFFFFFFu}) {
        // Every trace line is built with all bits set; the answers do not change.
        qo::trace::traceFlags = flags;
        SCOPED_TRACE(flags);
        EXPECT_EQ(qo::action::GetUserID(N("gxuser")), kGxUserId);
        EXPECT_EQ(qo::action::GetUserID(N("halvanetest")), kTestUserId);
        EXPECT_EQ(qo::action::GetUserID(N("root")), 0u);
        EXPECT_EQ(qo::action::GetUserID(N("nosuchuser")), kNoId);
        EXPECT_EQ(qo::action::GetUserID(N("")), kNoId);
        EXPECT_EQ(qo::action::GetGroupID(N("qo")), kQoGroupId);
        EXPECT_EQ(qo::action::GetGroupID(N("gxuser")), 4101u);
        EXPECT_EQ(qo::action::GetGroupID(N("root")), 0u);
        EXPECT_EQ(qo::action::GetGroupID(N("nosuchgroup")), kNoId);
        EXPECT_EQ(qo::action::GetGroupID(N("")), kNoId);
    }
}

TEST_F(OwnershipTest, SecondLookupAnswersFromTheCacheInAnyLetterCase)
{
    AddEntry("/etc/passwd", "cacheprobe:x:4201:4201::/nonexistent:/usr/sbin/nologin");
    AddEntry("/etc/group", "cacheprobegrp:x:4202:");
    uint32_t id = 0;
    ExpectAllInChild({
        // the database itself matches names exactly
        {"upper case unknown to the user database", [] { return qo::action::GetUserID(N("CACHEPROBE")) == kNoId; }},
        {"first user lookup", [] { return qo::action::GetUserID(N("cacheprobe")) == 4201u; }},
        {"first group lookup", [] { return qo::action::GetGroupID(N("cacheprobegrp")) == 4202u; }},
        {"remove the entries",
         [] {
             RemoveEntry("/etc/passwd", "cacheprobe");
             RemoveEntry("/etc/group", "cacheprobegrp");
             return !::testing::Test::HasFailure();
         }},
        {"the user database no longer has the user",
         [&] {
             return qo::brx::osdep::LookUpUserId(N("cacheprobe"), id) == qo::brx::osdep::AccountLookup::kUnknownName;
         }},
        {"the group database no longer has the group",
         [&] {
             return qo::brx::osdep::LookUpGroupId(N("cacheprobegrp"), id) ==
                    qo::brx::osdep::AccountLookup::kUnknownName;
         }},
        {"second user lookup from the cache", [] { return qo::action::GetUserID(N("cacheprobe")) == 4201u; }},
        {"other case from the cache", [] { return qo::action::GetUserID(N("CacheProbe")) == 4201u; }},
        {"upper case from the cache", [] { return qo::action::GetUserID(N("CACHEPROBE")) == 4201u; }},
        {"second group lookup from the cache", [] { return qo::action::GetGroupID(N("CACHEPROBEGRP")) == 4202u; }},
        // the two caches are separate
        {"a group name is no user", [] { return qo::action::GetUserID(N("cacheprobegrp")) == kNoId; }},
    });
}

TEST_F(OwnershipTest, FailedLookupsAreNotCached)
{
    ExpectAllInChild({
        {"unknown user", [] { return qo::action::GetUserID(N("lateuser")) == kNoId; }},
        {"unknown group", [] { return qo::action::GetGroupID(N("lategroup")) == kNoId; }},
        {"add them",
         [] {
             AddEntry("/etc/passwd", "lateuser:x:4203:4203::/nonexistent:/usr/sbin/nologin");
             AddEntry("/etc/group", "lategroup:x:4204:");
             return !::testing::Test::HasFailure();
         }},
        {"user found now", [] { return qo::action::GetUserID(N("lateuser")) == 4203u; }},
        {"group found now", [] { return qo::action::GetGroupID(N("lategroup")) == 4204u; }},
    });
}

TEST_F(OwnershipTest, OwnerIdsAreBothGivenOrBothDefault)
{
    const struct {
        const char* user;
        const char* group;
        uint32_t uid, gid;
    } cases[] = {
        {"root", "root", 0, 0},
        {"halvanetest", "qo", kTestUserId, kQoGroupId},
        {"", "root", kGxUserId, kQoGroupId},
        {"root", "", kGxUserId, kQoGroupId},
        {"", "", kGxUserId, kQoGroupId},
        // one lookup failing replaces the other, found id as well
        {"root", "nosuchgroup", kGxUserId, kQoGroupId},
        {"nosuchuser", "root", kGxUserId, kQoGroupId},
        {"halvanetest", "nosuchgroup", kGxUserId, kQoGroupId},
    };
    for (const auto& c : cases) {
        uint32_t uid = 7, gid = 7;
        qo::action::GetOwnerIds(N(c.user), N(c.group), uid, gid);
        EXPECT_EQ(uid, c.uid) << c.user << "/" << c.group;
        EXPECT_EQ(gid, c.gid) << c.user << "/" << c.group;
    }
}

// Which names GetOwnerIds looks up, read from the "Lookup" lines that every
// lookup writes (cache hit or not): a name is not looked up at all when the
// other one is empty, and a failed lookup is followed by both defaults.
TEST_F(OwnershipTest, OwnerIdsLookUpOnlyWhatTheyNeed)
{
    const struct {
        const char* user;
        const char* group;
        std::vector<std::string> lookups;
    } cases[] = {
        {"", "wheel", {"  Lookup Username: gxuser", "  Lookup groupname: qo"}},
        {"root", "", {"  Lookup Username: gxuser", "  Lookup groupname: qo"}},
        {"halvanetest",
         "nosuchgroup",
         {"  Lookup Username: halvanetest", "  Lookup groupname: nosuchgroup", "  Lookup Username: gxuser",
          "  Lookup groupname: qo"}},
        {"root", "root", {"  Lookup Username: root", "  Lookup groupname: root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.group);
        halvane::test::ResetFixedPaths();
        halvane::test::EnableTracing(0x20);
        ASSERT_EQ(halvane::test::RunInChild([&] {
                      qo::trace::GetTraceFlags();
                      uint32_t uid = 0;
                      uint32_t gid = 0;
                      qo::action::GetOwnerIds(N(c.user), N(c.group), uid, gid);
                      return 0;
                  }),
                  0);
        std::vector<std::string> lookups;
        for (const std::string& message : halvane::test::SplitTraceMessages(halvane::test::ReadSingleTraceLog())) {
            if (message.compare(0, 9, "  Lookup ") == 0) {
                lookups.push_back(message);
            }
        }
        EXPECT_EQ(lookups, c.lookups);
    }
}

TEST_F(OwnershipTest, SetsOwnerGroupAndModeOnRealFiles)
{
    const std::string file = "/tmp/ownership-file";
    const std::string link = "/tmp/ownership-link";
    WriteFile(file, "x", 0600);
    halvane::test::MakeSymlink(file, link);

    EXPECT_EQ(qo::action::SetOwnerAndGroup(N(file), N("halvanetest"), N("qo")), 0);
    EXPECT_EQ(OwnerOf(file), kTestUserId);
    EXPECT_EQ(GroupOf(file), kQoGroupId);
    EXPECT_EQ(ModeOf(file), 0600u);

    // an unknown group: both defaults
    EXPECT_EQ(qo::action::SetOwnerAndGroup(N(file), N("halvanetest"), N("nosuchgroup")), 0);
    EXPECT_EQ(OwnerOf(file), kGxUserId);
    EXPECT_EQ(GroupOf(file), kQoGroupId);

    // through the link: the target changes, the link does not
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    qo::trace::traceFlags = 0xFFFFFFFFu;
    EXPECT_EQ(qo::action::SetToDefaultOwnerGroupAndPermissions(N(link)), 0);
    qo::trace::traceFlags = 0;
    EXPECT_EQ(OwnerOf(file), kGxUserId);
    EXPECT_EQ(GroupOf(file), kQoGroupId);
    EXPECT_EQ(ModeOf(file), 0664u);
    EXPECT_EQ(OwnerOf(link), 0u);

    // the mode is set exactly, whatever it was
    ASSERT_EQ(chmod(file.c_str(), 07777), 0);
    EXPECT_EQ(qo::action::SetToDefaultOwnerGroupAndPermissions(N(file)), 0);
    EXPECT_EQ(ModeOf(file), 0664u);
}

TEST_F(OwnershipTest, FailedChownReturnsMinusOneAndSkipsChmod)
{
    for (uint32_t flags : {0u, 0xFFFFFFFFu}) {
        qo::trace::traceFlags = flags;
        EXPECT_EQ(qo::action::SetToDefaultOwnerGroupAndPermissions(N("/tmp/no-such-file")), -1);
        EXPECT_EQ(qo::action::SetOwnerAndGroup(N("/tmp/no-such-file"), N("root"), N("root")), -1);
        EXPECT_EQ(qo::action::SetOwnerAndGroup(N("/tmp/no-such-dir/file"), N(""), N("")), -1);
    }
    qo::trace::traceFlags = 0;

    // The unprivileged owner of a file may chmod it but not give it away:
    // chown fails, and the mode must stay as it was.
    const std::string file = "/tmp/owned-by-test-user";
    WriteFile(file, "x", 0600);
    ASSERT_EQ(chown(file.c_str(), kTestUserId, halvane::test::kTestGroupId), 0);
    const int status = halvane::test::RunAsTestUser([&] {
        CHILD_CHECK(qo::action::SetToDefaultOwnerGroupAndPermissions(N(file)) == -1);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(OwnerOf(file), kTestUserId);

    // The same user may chmod it: the refusal came from chown alone.
    EXPECT_EQ(halvane::test::RunAsTestUser([&] {
                  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                  const int changed = qo::brx::osdep::ChangeMode(fd, 0640);
                  ::close(fd);
                  return fd >= 0 ? changed : -1;
              }),
              0);
    EXPECT_EQ(ModeOf(file), 0640u);
}

// The lookups whose lines the trace tests read; run in a child, which starts
// the tracer first.
void LookUpTracedNames()
{
    qo::trace::GetTraceFlags();
    qo::action::GetUserID(N("traceprobe"));
    qo::action::GetUserID(N("TraceProbe"));
    qo::action::GetUserID(N("nosuchuser"));
    qo::action::GetUserID(N(""));
    qo::action::GetGroupID(N("traceprobegrp"));
    qo::action::GetGroupID(N("TRACEPROBEGRP"));
    qo::action::GetGroupID(N("nosuchgroup"));
    qo::action::GetGroupID(N(""));
}

// The messages that a child traced with the flags `severity` while it looked
// up two names that the databases hold (each twice, the second time in other
// letter case), one that they do not hold and the empty name, for users and
// then for groups.
std::vector<std::string> TracedLookups(uint32_t severity)
{
    AddEntry("/etc/passwd", "traceprobe:x:4205:4205::/nonexistent:/usr/sbin/nologin");
    AddEntry("/etc/group", "traceprobegrp:x:4206:");
    halvane::test::EnableTracing(severity);
    EXPECT_EQ(halvane::test::RunInChild([] {
                  LookUpTracedNames();
                  return 0;
              }),
              0);
    return halvane::test::SplitTraceMessages(halvane::test::ReadSingleTraceLog());
}

// The cache sizes in the success lines depend on what this process looked up
// before; they are taken from the log and checked to be counts.
std::string SizeIn(const std::vector<std::string>& messages, const std::string& prefix)
{
    for (const std::string& m : messages) {
        if (m.compare(0, prefix.size(), prefix) == 0) {
            const std::string size = m.substr(prefix.size());
            EXPECT_FALSE(size.empty() || size.find_first_not_of("0123456789") != std::string::npos) << m;
            EXPECT_NE(size, "0") << m;
            return size;
        }
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return std::string();
}

TEST_F(OwnershipTest, LookupsTraceEveryStep)
{
    const std::vector<std::string> messages = TracedLookups(0x32);
    const std::string users = SizeIn(messages, "  Success: 4205\nSize of users: ");
    const std::string groups = SizeIn(messages, "  Success: 4206\nSize of groups: ");
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "  Halvane: Tracer Initialized",
                            "  GetUserID()",
                            "  Lookup Username: traceprobe",
                            "  User not in cache map, use getpwnam_r",
                            "  Success: 4205\nSize of users: " + users,
                            "  GetUserID()",
                            "  Lookup Username: TraceProbe",
                            "  4205",
                            "  GetUserID()",
                            "  Lookup Username: nosuchuser",
                            "  User not in cache map, use getpwnam_r",
                            "  Unknown Username",
                            "  GetUserID()",
                            "  Lookup Username: ",
                            "  Username Empty!",
                            "  GetGroupID()",
                            "  Lookup groupname: traceprobegrp",
                            "  Unable to find group in current map",
                            "  Success: 4206\nSize of groups: " + groups,
                            "  GetGroupID()",
                            "  Lookup groupname: TRACEPROBEGRP",
                            "  4206",
                            "  GetGroupID()",
                            "  Lookup groupname: nosuchgroup",
                            "  Unable to find group in current map",
                            "  Unknown Username",
                            "  GetGroupID()",
                            "  Lookup groupname: ",
                            "  Groupname Empty",
                        }));
}

TEST_F(OwnershipTest, FailureBitAloneKeepsTheUserSuccessLineOnly)
{
    const std::vector<std::string> messages = TracedLookups(0x02);
    const std::string users = SizeIn(messages, "  Success: 4205\nSize of users: ");
    // The group's success line is a detail line; the cache hits are failure lines.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "  Success: 4205\nSize of users: " + users,
                            "  4205",
                            "  Unknown Username",
                            "  Username Empty!",
                            "  4206",
                            "  Unknown Username",
                            "  Groupname Empty",
                        }));
}

TEST_F(OwnershipTest, FailedChownIsTracedAndNoChmodFollows)
{
    halvane::test::EnableTracing(0x12);
    WriteFile("/tmp/traced-file", "x", 0600);
    ASSERT_EQ(halvane::test::RunInChild([] {
                  // The defaults are cached before the tracer starts, so that
                  // their lookups trace as cache hits.
                  qo::action::GetUserID(N("gxuser"));
                  qo::action::GetGroupID(N("qo"));
                  qo::trace::GetTraceFlags();
                  const bool missing = qo::action::SetToDefaultOwnerGroupAndPermissions(N("/tmp/missing")) == -1;
                  const bool present = qo::action::SetToDefaultOwnerGroupAndPermissions(N("/tmp/traced-file")) == 0;
                  CHILD_CHECK(missing);
                  CHILD_CHECK(present);
                  return 0;
              }),
              0);
    const std::vector<std::string> call = {
        "  SetToDefaultOwnerGroupAndPermissions()",
        "  SetOwnerAndGroup()",
        "  GetUserID()",
        "  4101",
        "  GetGroupID()",
        "  4102",
    };
    std::vector<std::string> expected = call;
    expected.push_back("  Failed call to chown for /tmp/missing");
    expected.insert(expected.end(), call.begin(), call.end());
    EXPECT_EQ(halvane::test::SplitTraceMessages(halvane::test::ReadSingleTraceLog()), expected);
    EXPECT_EQ(ModeOf("/tmp/traced-file"), 0664u);
}

TEST(ParsePermissionString, ReadsNineLetterTexts)
{
    const struct {
        const char* text;
        uint32_t mode;
    } cases[] = {
        {"rw-rw-r--", 0664}, {"rwxr-x---", 0750},   {"rwxrwxrwx", 0777},
        {"---------", 0},    {"RW-RW-R--", 0},      {"xrwxrwxrw", 0},    // letters in the wrong places
        {"r........", 0400}, {"........x", 0001},   {"rwsrwsrwt", 0666}, // no special bits
        {"rw-rw-r-", kNoId}, {"rw-rw-r---", kNoId}, {"", kNoId},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qo::action::ParsePermissionString(N(c.text)), c.mode) << c.text;
    }
    EXPECT_EQ(qo::action::ParsePermissionString(N(qo::action::kDefaultPermissions)), 0664u);
}

} // namespace

TEST_F(OwnershipTest, TheOpenFileIsChangedWhateverItsPathNamesByNow)
{
    // The file is opened, then its name is taken over by a link to another
    // file: the open file gets owner, group and mode, the other file nothing.
    const std::string file = "/tmp/open-file";
    const std::string other = "/tmp/other-file";
    WriteFile(file, "x", 0600);
    WriteFile(other, "y", 0600);
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(file.c_str(), (file + ".moved").c_str()), 0);
    halvane::test::MakeSymlink(other, file);
    EXPECT_EQ(qo::action::SetToDefaultOwnerGroupAndPermissions(fd, N(file)), 0);
    EXPECT_EQ(OwnerOf(file + ".moved"), kGxUserId);
    EXPECT_EQ(GroupOf(file + ".moved"), kQoGroupId);
    EXPECT_EQ(ModeOf(file + ".moved"), 0664u);
    EXPECT_EQ(OwnerOf(other), 0u);
    EXPECT_EQ(ModeOf(other), 0600u);

    EXPECT_EQ(qo::action::SetOwnerAndGroup(fd, N(file), N("halvanetest"), N("qo")), 0);
    EXPECT_EQ(OwnerOf(file + ".moved"), kTestUserId);
    close(fd);
}

TEST_F(OwnershipTest, AFailedFchownIsTracedWithThePathAndNoFchmodFollows)
{
    // The unprivileged owner may fchmod its file but not give it away: the
    // mode stays as it was.
    const std::string file = "/tmp/owned-by-test-user";
    WriteFile(file, "x", 0600);
    ASSERT_EQ(chown(file.c_str(), kTestUserId, halvane::test::kTestGroupId), 0);
    ASSERT_EQ(halvane::test::RunAsTestUser([&] {
                  const int fd = open(file.c_str(), O_WRONLY);
                  CHILD_CHECK(fd >= 0);
                  CHILD_CHECK(fd >= 0 && qo::action::SetToDefaultOwnerGroupAndPermissions(fd, N(file)) == -1);
                  return 0;
              }),
              0);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(OwnerOf(file), kTestUserId);

    // Traced: the failure line names the path (the descriptor here is none).
    halvane::test::EnableTracing(0x12);
    ASSERT_EQ(halvane::test::RunInChild([] {
                  qo::action::GetUserID(N("gxuser"));
                  qo::action::GetGroupID(N("qo"));
                  qo::trace::GetTraceFlags();
                  CHILD_CHECK(qo::action::SetToDefaultOwnerGroupAndPermissions(-1, N("/tmp/closed")) == -1);
                  return 0;
              }),
              0);
    const std::vector<std::string> expected = {
        "  SetToDefaultOwnerGroupAndPermissions()",
        "  SetOwnerAndGroup()",
        "  GetUserID()",
        "  4101",
        "  GetGroupID()",
        "  4102",
        "  Failed call to chown for /tmp/closed",
    };
    EXPECT_EQ(halvane::test::SplitTraceMessages(halvane::test::ReadSingleTraceLog()), expected);
}
