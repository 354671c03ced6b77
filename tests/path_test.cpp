// Tests of the path layer on a real file system: the three tests and their
// failures, path text, directory chains and their modes under a umask,
// refusals named by the failing prefix (also as an unprivileged user), the
// removal rules for links and hidden entries, directories whose names hold
// pattern characters, and the per-user application-data directory.
#include "brx/osdep/Accounts.h"
#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/FindFiles.h"
#include "brx/osdep/PathTests.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/TreeRemoval.h"
#include "brx/osdep/path.h"
#include "support/Emulation.h"
#include "support/IsolatedView.h"
#include "support/LinkSwapRace.h"
#include "support/ProcessHelpers.h"
#include <halvane/brx/MessageException.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace halvane::test;
namespace ex = qo::brx::exception;
namespace osdep = qo::brx::osdep;
using osdep::PosixError;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::WideStringList;

WideString W(const std::string& text) { return WideString(text.c_str()); }
// The text is copied into the returned std::string while the temporary NarrowString still lives,
// so no caller holds a pointer from CStr().
std::string Narrow(const WideString& text) { return NarrowString(text).CStr(); }
bool IsDirectoryPath(const std::string& path) // lstat: a link is no directory here
{
    struct stat info;
    // A failed lstat answers false too, so a missing path and a non-directory look alike. A path
    // ending in '/' would make lstat follow a link, so callers pass the name without it.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every case works below /tmp/t, made fresh (root-owned, 0755).
class PathTest : public IsolatedTest {
protected:
    // Removing /tmp/t before making it drops what an earlier case left there. The working
    // directory is noted last, for TearDown to go back to.
    void SetUp() override
    {
        IsolatedTest::SetUp();
        RemoveTree("/tmp/t");
        MakeDirectories("/tmp/t", 0755);
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        savedDirectory = cwd;
    }
    // Some cases chdir into /tmp/t, which the next SetUp removes. Going back keeps the process
    // from standing in a deleted directory.
    void TearDown() override { EXPECT_EQ(0, chdir(savedDirectory.c_str())); }

    // A directory owned by the unprivileged test user.
    static void MakeUserDirectory(const std::string& path, mode_t mode = 0755)
    {
        // Only the last component gets the new owner. ASSERT_EQ leaves just this helper, so after
        // a failed chown the calling test is marked failed but runs on.
        MakeDirectories(path, mode);
        ASSERT_EQ(0, chown(path.c_str(), kTestUserId, kTestGroupId)) << path;
    }

    std::string savedDirectory;
};

// In a child: 0 when `ok`, else `code` (and a line on stderr saying why).
int Expect(bool ok, int code, const char* what)
{
    // Callers use it as `if (int bad = Expect(...)) return bad;`, which ends the child at the
    // first failed check. The code must not be 0, and it should differ within one test, because
    // the number is what the parent's EXPECT_EQ(0, rc) prints.
    if (!ok) {
        std::fprintf(stderr, "child check %d failed: %s\n", code, what);
    }
    return ok ? 0 : code;
}

TEST_F(PathTest, TestsFollowOrIgnoreLinksAsDocumented)
{
    MakeDirectories("/tmp/t/dir");
    WriteFile("/tmp/t/file", "x");
    MakeSymlink("/tmp/t/dir", "/tmp/t/link-dir");
    MakeSymlink("/tmp/t/file", "/tmp/t/link-file");
    MakeSymlink("/tmp/t/none", "/tmp/t/dangling");
    struct Case {
        const char* path;
        bool directory;
        bool link;
        bool regular;
    };
    // The columns are the expected answers of IsDirectory, IsSymbolicLink and IsRegularFile. The
    // first and third look through a link and the second looks at the link itself, so link-dir is
    // both directory and link, link-file is both link and regular file, and dangling is a link
    // alone.
    const Case cases[] = {
        {"/tmp/t/dir", true, false, false},       {"/tmp/t/dir/", true, false, false},
        {"/tmp/t/file", false, false, true},      {"/tmp/t/link-dir", true, true, false},
        {"/tmp/t/link-dir/", true, false, false}, // the trailing '/' makes lstat follow
        {"/tmp/t/link-file", false, true, true},  {"/tmp/t/dangling", false, true, false},
        {"/tmp/t/missing", false, false, false},  {"/", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.directory, osdep::IsDirectory(W(c.path)));
        EXPECT_EQ(c.link, osdep::IsSymbolicLink(W(c.path)));
        EXPECT_EQ(c.regular, osdep::IsRegularFile(W(c.path)));
        // The narrow form must agree with the wide one checked above.
        EXPECT_EQ(c.directory, osdep::IsDirectory(c.path));
    }
}

// A missing name answers false, as the table above shows. Any other reason for not knowing must
// raise, or a caller would take a file it cannot see for one that is not there. IsDirectory
// differs: it answers false in these same cases.
TEST_F(PathTest, IsRegularFileRaisesForEveryFailureButAbsence)
{
    WriteFile("/tmp/t/file", "x");
    try {
        // A path that goes through a regular file fails with ENOTDIR, not ENOENT, so it counts as
        // an error although nothing can exist there.
        osdep::IsRegularFile(W("/tmp/t/file/below"));
        FAIL() << "no error";
    } catch (const PosixError& error) {
        EXPECT_EQ(ENOTDIR, error.GetOSError());
        EXPECT_STREQ("qo/brx/osdep/path", error.SourceFile());
        EXPECT_STREQ("/tmp/t/file/below", error.Path().CStr());
    }
    EXPECT_FALSE(osdep::IsDirectory(W("/tmp/t/file/below")));

    // The directory belongs to root with mode 0700, so the test user may not search it and a stat
    // of anything inside gives EACCES. Root would pass, hence the child below.
    MakeDirectories("/tmp/t/locked", 0700);
    MakeDirectories("/tmp/t/locked/sub");
    WriteFile("/tmp/t/locked/f", "x");
    const int rc = RunAsTestUser([] {
        try {
            osdep::IsRegularFile(W("/tmp/t/locked/f"));
            return 1;
        } catch (const PosixError& error) {
            if (int bad = Expect(error.GetOSError() == EACCES, 2, "EACCES")) {
                return bad;
            }
        }
        return Expect(!osdep::IsDirectory(W("/tmp/t/locked/sub")), 3, "unreadable is no directory");
    });
    EXPECT_EQ(0, rc);
}

// Another user's link is never followed to a regular file; one that leads
// to nothing or to something else answers false, as it would without the
// link. Root's own link is followed.
TEST_F(PathTest, IsRegularFileFollowsNoOtherUsersLinkToAFile)
{
    WriteFile("/tmp/t/file", "x");
    MakeDirectories("/tmp/t/dir");
    // One int holds both kinds of result: the answer as 1 or 0, or the error number of the
    // exception. ELOOP is neither 0 nor 1, so the two cannot be confused in this table.
    struct Case {
        const char* target;
        uid_t owner;
        int expected; // 1 true, 0 false, else the errno raised
    };
    // The first two rows differ only in the link's owner: root's link to the file answers true,
    // the test user's link to the same file raises ELOOP. The last two show that the refusal
    // applies only when the link leads to a regular file.
    const Case cases[] = {
        {"/tmp/t/file", 0, 1},
        {"/tmp/t/file", kTestUserId, ELOOP},
        {"/tmp/t/dir", kTestUserId, 0},
        {"/tmp/t/missing", kTestUserId, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " by " + std::to_string(c.owner));
        MakeSymlink(c.target, "/tmp/t/link");
        // lchown changes the link itself; chown would follow it and give the target away, or fail
        // for the missing one.
        ASSERT_EQ(0, ::lchown("/tmp/t/link", c.owner, c.owner));
        int answer = -1;
        try {
            answer = osdep::IsRegularFile(W("/tmp/t/link")) ? 1 : 0;
        } catch (const PosixError& error) {
            answer = error.GetOSError();
        }
        EXPECT_EQ(c.expected, answer);
        ASSERT_EQ(0, ::unlink("/tmp/t/link"));
    }
}

TEST_F(PathTest, RelativePathsAreNeverExamined)
{
    MakeDirectories("/tmp/t/dir");
    WriteFile("/tmp/t/file", "x");
    MakeSymlink("/tmp/t/dir", "/tmp/t/link");
    // From here the relative names do exist, so the false answers and exceptions below come from
    // the paths being relative, not from missing files.
    ASSERT_EQ(0, chdir("/tmp/t"));
    EXPECT_FALSE(osdep::IsDirectory(W("dir")));
    EXPECT_FALSE(osdep::IsSymbolicLink(W("link")));
    EXPECT_FALSE(osdep::IsDirectory(W("")));
    EXPECT_FALSE(osdep::IsDirectory("dir"));
    // IsRegularFile raises where the other two tests quietly answer false, in line with how it
    // treats other failures.
    EXPECT_THROW(osdep::IsRegularFile(W("file")), ex::InvalidArgument);
    EXPECT_THROW(osdep::IsRegularFile(W("")), ex::InvalidArgument);
    EXPECT_FALSE(osdep::IsAbsolutePath(W("")));
    EXPECT_FALSE(osdep::IsAbsolutePath(NarrowString("a/b")));
    EXPECT_TRUE(osdep::IsAbsolutePath(NarrowString("/")));
}

TEST_F(PathTest, PathText)
{
    struct JoinCase {
        const char* first;
        const char* second;
        const char* joined;
    };
    // One '/' is put between the parts unless the first already ends in one: "/a" + "b" gives
    // "/a/b", and so does "/a/" + "b". An absolute second part replaces the first, an empty first
    // part adds nothing, and an empty second part leaves a trailing '/'. Nothing is normalized:
    // "/a//" keeps both slashes and "./b" keeps its dot.
    const JoinCase joins[] = {
        {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"}, {"/a", "/b", "/b"},    {"", "b", "b"},         {"/a", "", "/a/"},
        {"/a/", "", "/a/"},      {"", "", ""},         {"a", "b/c", "a/b/c"}, {"/a//", "b", "/a//b"}, {"/", "b", "/b"},
        {"/a", "./b", "/a/./b"},
    };
    for (const JoinCase& c : joins) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        EXPECT_EQ(c.joined, Narrow(osdep::JoinPath(W(c.first), W(c.second))));
        EXPECT_STREQ(c.joined, osdep::JoinPath(NarrowString(c.first), NarrowString(c.second)).CStr());
    }

    struct LastCase {
        const char* path;
        const char* last;
    };
    // The last component is the text after the final '/', so "/a/b/" and "/" give an empty string,
    // while "name", having no slash, comes back whole.
    const LastCase lasts[] = {
        {"/a/b", "b"}, {"/a/b/", ""}, {"name", "name"}, {"/", ""}, {"", ""}, {"/a", "a"}, {"a//b", "b"},
    };
    for (const LastCase& c : lasts) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.last, Narrow(osdep::GetLastPathComponent(W(c.path))));
        EXPECT_STREQ(c.last, osdep::GetLastPathComponent(NarrowString(c.path)).CStr());
    }

    WideString path(L"/a");
    osdep::AppendTrailingSlash(path);
    EXPECT_EQ("/a/", Narrow(path));
    osdep::AppendTrailingSlash(path);
    EXPECT_EQ("/a/", Narrow(path));
    NarrowString narrow("rel");
    osdep::AppendTrailingSlash(narrow);
    EXPECT_STREQ("rel/", narrow.CStr());
    // An empty path is refused, since a slash added to it would name the root directory.
    WideString empty;
    EXPECT_THROW(osdep::AppendTrailingSlash(empty), ex::InvalidArgument);
    NarrowString emptyNarrow;
    EXPECT_THROW(osdep::AppendTrailingSlash(emptyNarrow), ex::InvalidArgument);
}

TEST_F(PathTest, CreateDirectoriesStopsAtTheLastSeparator)
{
    // Only the text up to the last '/' is taken as directories, so "c" is treated as a file name:
    // a and b are made and c is not. With a '/' appended, the second call makes c as well.
    osdep::CreateDirectories(W("/tmp/t/a/b/c"));
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/a"));
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/a/b"));
    EXPECT_FALSE(Exists("/tmp/t/a/b/c"));
    WideString whole(L"/tmp/t/a/b/c");
    osdep::AppendTrailingSlash(whole);
    osdep::CreateDirectories(whole);
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/a/b/c"));
    // Again: everything exists, nothing to do.
    EXPECT_NO_THROW(osdep::CreateDirectories(whole));
    EXPECT_NO_THROW(osdep::CreateDirectories(W("/")));
    // Through a link to a directory.
    MakeSymlink("/tmp/t/a", "/tmp/t/link");
    // The link counts as an existing directory of the chain, so x is made inside its target,
    // /tmp/t/a.
    osdep::CreateDirectories(W("/tmp/t/link/x/"), 0775);
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/a/x"));
    EXPECT_THROW(osdep::CreateDirectories(W("tmp/t/rel/")), ex::InvalidArgument);
    EXPECT_THROW(osdep::CreateDirectories(W(""), 0777), ex::InvalidArgument);
    EXPECT_FALSE(Exists("/tmp/t/rel"));
}

TEST_F(PathTest, CreateDirectoriesSetsModesOnlyOnWhatItCreates)
{
    // The fixture's umask is 022, which would turn 0777 into 0755.
    ASSERT_EQ(022u, umask(022));
    // The modes 0751 and 0710 are values that no case below asks for, so a chmod applied by
    // mistake to an existing directory would show up in the checks of the loop.
    MakeDirectories("/tmp/t/keep", 0751);
    MakeDirectories("/tmp/t/keep/inner", 0710);
    struct Case {
        const char* name;
        bool withMode;
        mode_t mode;
        mode_t created;
    };
    // The mode asked for must arrive in full whatever the umask, and the form without a mode gives
    // 0700. For 02775 it is not enough to pass the mode to mkdir, because on Linux mkdir ignores
    // the setgid bit in its argument.
    const Case cases[] = {
        {"plain", false, 0, 0700},   {"m0777", true, 0777, 0777},   {"m0775", true, 0775, 0775},
        {"m0700", true, 0700, 0700}, {"m2775", true, 02775, 02775},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = std::string("/tmp/t/keep/inner/") + c.name;
        // Two new levels are made per case, so that the mode is checked on the intermediate
        // directory as well as on the last one.
        const WideString path = W(top + "/deeper/");
        if (c.withMode) {
            osdep::CreateDirectories(path, c.mode);
        } else {
            osdep::CreateDirectories(path);
        }
        EXPECT_EQ(c.created, ModeOf(top));
        EXPECT_EQ(c.created, ModeOf(top + "/deeper"));
        EXPECT_EQ(0751u, ModeOf("/tmp/t/keep"));
        EXPECT_EQ(0710u, ModeOf("/tmp/t/keep/inner"));
    }
    // An existing directory of the chain keeps its mode in the mode form too.
    osdep::CreateDirectories(W("/tmp/t/keep/inner/m0700/"), 0777);
    EXPECT_EQ(0700u, ModeOf("/tmp/t/keep/inner/m0700"));
}

TEST_F(PathTest, ANonDirectoryInTheChainIsObjectAlreadyExists)
{
    MakeDirectories("/tmp/t/m");
    WriteFile("/tmp/t/m/file", "x");
    MakeSymlink("/tmp/t/nowhere", "/tmp/t/m/dangling");
    // The chain is blocked by a file in the middle, by a file as its last directory, and by a
    // dangling link. The link's name is taken although it leads to no directory, so it must be
    // refused like the file and its target must not be created.
    const char* paths[] = {"/tmp/t/m/file/x/", "/tmp/t/m/file/", "/tmp/t/m/dangling/x/"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        for (int withMode = 0; withMode < 2; ++withMode) {
            try {
                if (withMode) {
                    osdep::CreateDirectories(W(path), 0775);
                } else {
                    osdep::CreateDirectories(W(path));
                }
                ADD_FAILURE() << "no error";
            } catch (const ex::ObjectAlreadyExists& error) {
                EXPECT_STREQ("qo/brx/osdep/path", error.SourceFile());
                EXPECT_EQ(0x8ABC7009u, error.GetErrorCode());
            }
        }
    }
    EXPECT_EQ("x", ReadFile("/tmp/t/m/file"));
    EXPECT_FALSE(Exists("/tmp/t/nowhere"));
}

TEST_F(PathTest, ARefusedCreationNamesTheFirstFailingPrefix)
{
    MakeDirectories("/tmp/t/ro", 0755); // root's: the test user may not write
    MakeUserDirectory("/tmp/t/w");
    const int rc = RunAsTestUser([] {
        try {
            // ro exists, so x is the first directory to be made and the first to be refused. The
            // error must name ro/x, not the whole path that was asked for.
            osdep::CreateDirectories(W("/tmp/t/ro/x/y/"), 0775);
            return 1;
        } catch (const ex::AccessDenied& error) {
            if (int bad = Expect(std::strcmp(error.what(), "Access denied: /tmp/t/ro/x") == 0, 2, error.what())) {
                return bad;
            }
            if (int bad = Expect(error.GetErrorCode() == 0x8ABC7019u, 3, "code")) {
                return bad;
            }
            // The refused mkdir's error number travels with the error.
            if (int bad = Expect(error.GetOSError() == EACCES, 8, std::strerror(error.GetOSError()))) {
                return bad;
            }
        }
        // The form without a mode must report the same prefix.
        try {
            osdep::CreateDirectories(W("/tmp/t/ro/x/"));
            return 4;
        } catch (const ex::AccessDenied& error) {
            if (int bad = Expect(std::strcmp(error.what(), "Access denied: /tmp/t/ro/x") == 0, 5, error.what())) {
                return bad;
            }
        }
        // The first directory is made with 0555, so the second is refused;
        // the first stays.
        try {
            osdep::CreateDirectories(W("/tmp/t/w/p/q/"), 0555);
            return 6;
        } catch (const ex::AccessDenied& error) {
            if (int bad = Expect(std::strcmp(error.what(), "Access denied: /tmp/t/w/p/q") == 0, 7, error.what())) {
                return bad;
            }
            return Expect(error.GetOSError() == EACCES, 9, std::strerror(error.GetOSError()));
        }
    });
    EXPECT_EQ(0, rc);
    EXPECT_FALSE(Exists("/tmp/t/ro/x"));
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/w/p"));
    EXPECT_EQ(0555u, ModeOf("/tmp/t/w/p"));
    EXPECT_FALSE(Exists("/tmp/t/w/p/q"));
}

TEST_F(PathTest, RemoveFileUnlinksFilesAndLinksOnly)
{
    WriteFile("/tmp/t/file", "x");
    WriteFile("/tmp/t/target", "kept");
    MakeSymlink("/tmp/t/target", "/tmp/t/link");
    MakeDirectories("/tmp/t/dir");
    osdep::RemoveFile(W("/tmp/t/file"), 0);
    EXPECT_FALSE(Exists("/tmp/t/file"));
    osdep::RemoveFile(W("/tmp/t/link"), 0);
    EXPECT_FALSE(Exists("/tmp/t/link"));
    EXPECT_EQ("kept", ReadFile("/tmp/t/target"));

    try {
        osdep::RemoveFile(W("/tmp/t/missing"), 0);
        FAIL() << "no error";
    } catch (const PosixError& error) {
        EXPECT_EQ(ENOENT, error.GetOSError());
        // ENOENT shows up twice: as the plain error number, and as 7 in the library's own error
        // code.
        EXPECT_EQ(7u, error.GetErrorCode());
        EXPECT_STREQ("qo/brx/osdep/path", error.SourceFile());
    }
    // A second argument of 1 turns the failure just seen into a quiet return.
    EXPECT_NO_THROW(osdep::RemoveFile(W("/tmp/t/missing"), 1));
    try {
        // unlink on a directory fails with EISDIR on Linux, so the directory stays and the caller
        // sees the system's own answer.
        osdep::RemoveFile(W("/tmp/t/dir"), 0);
        FAIL() << "no error";
    } catch (const PosixError& error) {
        EXPECT_EQ(EISDIR, error.GetOSError());
    }
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/dir"));
}

TEST_F(PathTest, RemoveFileOfARelativePath)
{
    WriteFile("/tmp/t/rel", "x");
    ASSERT_EQ(0, chdir("/tmp/t"));
    // The path is refused before anything is unlinked, so the file that "rel" does name from this
    // directory is still there.
    EXPECT_THROW(osdep::RemoveFile(W("rel"), 0), ex::InvalidArgument);
    EXPECT_TRUE(Exists("/tmp/t/rel"));
    // With errors ignored the path goes to the system as it is.
    EXPECT_NO_THROW(osdep::RemoveFile(W("rel"), 1));
    EXPECT_FALSE(Exists("/tmp/t/rel"));
    // The file is gone now, and an empty path names nothing; both system errors are swallowed.
    EXPECT_NO_THROW(osdep::RemoveFile(W("rel"), 1));
    EXPECT_NO_THROW(osdep::RemoveFile(W(""), 1));
}

TEST_F(PathTest, RemoveDirectoryRules)
{
    MakeDirectories("/tmp/t/empty");
    MakeDirectories("/tmp/t/full/sub");
    WriteFile("/tmp/t/file", "x");
    MakeDirectories("/tmp/t/target");
    WriteFile("/tmp/t/target/keep", "k");
    MakeSymlink("/tmp/t/target", "/tmp/t/link");
    MakeSymlink("/tmp/t/none", "/tmp/t/dangling");

    osdep::RemoveDirectory(W("/tmp/t/empty"));
    EXPECT_FALSE(Exists("/tmp/t/empty"));
    // A directory that is not empty is reported as AccessDenied, although the cause is no lack of
    // permission. Code that needs to tell the two apart must look at GetOSError(), which still
    // holds ENOTEMPTY.
    try {
        osdep::RemoveDirectory(W("/tmp/t/full"));
        FAIL() << "no error";
    } catch (const ex::AccessDenied& error) {
        EXPECT_STREQ("Access denied: /tmp/t/full", error.what());
        EXPECT_STREQ("qo/brx/osdep/path", error.SourceFile());
        EXPECT_EQ(ENOTEMPTY, error.GetOSError());
    }
    EXPECT_TRUE(IsDirectoryPath("/tmp/t/full/sub"));
    // A file, a link to nothing and a relative path get the same exception as a missing name: none
    // of them is accepted as a directory. The file and the link must survive the refusal.
    for (const char* path : {"/tmp/t/missing", "/tmp/t/file", "/tmp/t/dangling", "tmp/t/full"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(osdep::RemoveDirectory(W(path)), ex::NonexistentException);
    }
    EXPECT_TRUE(Exists("/tmp/t/file"));
    EXPECT_TRUE(Exists("/tmp/t/dangling"));
    // A link to a directory: the link goes, the directory and its contents stay.
    osdep::RemoveDirectory(W("/tmp/t/link"));
    EXPECT_FALSE(Exists("/tmp/t/link"));
    EXPECT_EQ("k", ReadFile("/tmp/t/target/keep"));
}

TEST_F(PathTest, RemoveDirectoryTreeTakesHiddenEntriesAndUnlinksLinks)
{
    MakeDirectories("/tmp/t/outside");
    WriteFile("/tmp/t/outside/keep", "k");
    MakeDirectories("/tmp/t/tree/sub/deeper");
    MakeDirectories("/tmp/t/tree/.hidden-dir/.inner");
    WriteFile("/tmp/t/tree/f", "1");
    WriteFile("/tmp/t/tree/.hidden", "2");
    // This name begins with two dots but is not the parent entry. A walk that skipped names by
    // their first characters would leave it behind, and the tree could then not be removed.
    WriteFile("/tmp/t/tree/..dots", "3");
    WriteFile("/tmp/t/tree/sub/deeper/g", "4");
    WriteFile("/tmp/t/tree/.hidden-dir/.inner/.h", "5");
    // The three links lead to a directory, to a file and to nothing. They must be unlinked as
    // entries; following the first would delete outside/keep.
    MakeSymlink("/tmp/t/outside", "/tmp/t/tree/link-dir");
    MakeSymlink("/tmp/t/outside/keep", "/tmp/t/tree/link-file");
    MakeSymlink("/tmp/t/nowhere", "/tmp/t/tree/dangling");
    MakeDirectories("/tmp/t/tree/unreadable-but-empty", 0);

    osdep::RemoveDirectoryTree(W("/tmp/t/tree"));
    EXPECT_FALSE(Exists("/tmp/t/tree"));
    EXPECT_EQ("k", ReadFile("/tmp/t/outside/keep"));

    // A link given as the root: only the link goes.
    MakeSymlink("/tmp/t/outside", "/tmp/t/root-link");
    osdep::RemoveDirectoryTree(W("/tmp/t/root-link"));
    EXPECT_FALSE(Exists("/tmp/t/root-link"));
    EXPECT_EQ("k", ReadFile("/tmp/t/outside/keep"));

    // A trailing '/' names the same tree.
    MakeDirectories("/tmp/t/slash/x");
    osdep::RemoveDirectoryTree(W("/tmp/t/slash/"));
    EXPECT_FALSE(Exists("/tmp/t/slash"));

    // A link given as the root with a final '/' is still only a link: the
    // directory it points to is not entered.
    MakeSymlink("/tmp/t/outside", "/tmp/t/slash-link");
    osdep::RemoveDirectoryTree(W("/tmp/t/slash-link/"));
    EXPECT_FALSE(Exists("/tmp/t/slash-link"));
    EXPECT_EQ("k", ReadFile("/tmp/t/outside/keep"));

    // A missing root, a regular file and a relative path are refused alike, and nothing is
    // removed: outside/keep is not unlinked as if it were a tree of one file.
    for (const char* path : {"/tmp/t/missing", "/tmp/t/outside/keep", "tmp/t/outside"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(osdep::RemoveDirectoryTree(W(path)), ex::NonexistentException);
    }
}

TEST_F(PathTest, RemoveDirectoryTreeOfANameWithPatternCharactersTouchesOnlyItself)
{
    struct Case {
        const char* victim;
        const char* neighbour; // what the unescaped name would also match
    };
    // Read as patterns, the victims match their neighbours: "a*" matches "ab", "[b]" matches "b",
    // and the backslash in "c\d" quotes the d, giving "cd". The removal must therefore take the
    // victim's name literally.
    const Case cases[] = {
        {"a*", "ab"}, {"q?", "qx"}, {"[b]", "b"}, {"c\\d", "cd"}, {"*", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.victim);
        const std::string victim = std::string("/tmp/t/") + c.victim;
        const std::string neighbour = std::string("/tmp/t/") + c.neighbour;
        MakeDirectories(victim + "/own-dir");
        WriteFile(victim + "/own", "v");
        MakeDirectories(neighbour + "/other-dir");
        WriteFile(neighbour + "/other", "n");
        // The raw name, used as a pattern, does reach the neighbour.
        WideStringList raw;
        // This proves that the case tests something: if the raw name did not match the neighbour's
        // file, the neighbour would survive even a removal that forgot to escape.
        osdep::FindFiles().Find(raw, W(victim + "/*"), 0);
        bool reachesNeighbour = false;
        for (const WideString* p = raw.Begin(); p != raw.End(); ++p) {
            reachesNeighbour = reachesNeighbour || Narrow(*p) == neighbour + "/other";
        }
        EXPECT_TRUE(reachesNeighbour);

        osdep::RemoveDirectoryTree(W(victim));
        EXPECT_FALSE(Exists(victim));
        EXPECT_EQ("n", ReadFile(neighbour + "/other"));
        EXPECT_TRUE(IsDirectoryPath(neighbour + "/other-dir"));
        // The neighbour goes too, so that the next round starts with neither name present.
        RemoveTree(neighbour);
    }
}

TEST_F(PathTest, RemoveDirectoryTreeTakesNamesTheLocaleCannotExpress)
{
    // Written by a program in a UTF-8 locale, removed by one in the C locale.
    MakeDirectories("/tmp/t/tree/\xC3\x9C"
                    "bersicht");
    // The literal is split after \x9C because the b that follows is a hexadecimal digit and would
    // be read as part of the escape.
    WriteFile("/tmp/t/tree/\xC3\x9C"
              "bersicht/caf\xC3\xA9.txt",
              "x");
    WriteFile("/tmp/t/tree/.\xE2\x82\xAC", "y");
    // The byte FF cannot occur in UTF-8, so this name is invalid even in the locale of the program
    // that wrote the others.
    MakeSymlink("/tmp/t/tree", "/tmp/t/tree/\xFF-link");
    // The name is copied because the next setlocale call may overwrite the string it points to.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    // EXPECT_NO_THROW catches an exception, so the locale is restored below even when the removal
    // fails.
    EXPECT_NO_THROW(osdep::RemoveDirectoryTree(W("/tmp/t/tree")));
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_FALSE(Exists("/tmp/t/tree"));
}

TEST_F(PathTest, TheFirstRemovalErrorEndsTheWalk)
{
    MakeUserDirectory("/tmp/t/u");
    WriteFile("/tmp/t/u/a-file", "x");
    ASSERT_EQ(0, chown("/tmp/t/u/a-file", kTestUserId, kTestGroupId));
    // The prefixes a, b and c set the order the checks at the end rely on: a-file is visited
    // before the failure and c-file after it. Mode 0 keeps even the owner from listing b-locked.
    MakeUserDirectory("/tmp/t/u/b-locked", 0755);
    WriteFile("/tmp/t/u/b-locked/inner", "y");
    ASSERT_EQ(0, chmod("/tmp/t/u/b-locked", 0));
    WriteFile("/tmp/t/u/c-file", "z");
    const int rc = RunAsTestUser([] {
        try {
            osdep::RemoveDirectoryTree(W("/tmp/t/u"));
            return 1;
        } catch (const PosixError& error) {
            // The listing of the unreadable directory fails.
            if (int bad = Expect(error.GetOSError() == EACCES, 2, error.what())) {
                return bad;
            }
            // The source name tells which step failed: the listing, not an unlink or rmdir, which
            // would carry the path layer's name.
            return Expect(std::strcmp(error.SourceFile(), "qo/brx/osdep/FindFiles") == 0, 3, error.SourceFile());
        }
    });
    EXPECT_EQ(0, rc);
    EXPECT_FALSE(Exists("/tmp/t/u/a-file")); // removed before the failure
    EXPECT_TRUE(Exists("/tmp/t/u/b-locked"));
    EXPECT_TRUE(Exists("/tmp/t/u/c-file")); // never reached
}

TEST_F(PathTest, ASubdirectorySwappedForALinkDuringTheWalkCannotRedirectIt)
{
    const int lost = FilesLostToLinkSwaps(
        [](const std::string& tree) {
            try {
                osdep::RemoveDirectoryTree(WideString(tree.c_str()));
            } catch (const ex::Exception&) {
                // Racing entries may make the walk fail; only the outside counts.
            }
        },
        150);
    EXPECT_EQ(lost, 0) << "a removal followed the swapped link";
}

// The walker's signal handler, which reports on `swapReport` and waits for a
// byte on `swapGo`.
int swapReport = -1;
// Both descriptors are globals because a signal handler receives nothing but the signal number.
int swapGo = -1;

void WaitForTheSwap(int)
{
    char byte = 0;
    // The handler uses only write and read, which may be called from a signal handler. The "l"
    // says that the listing has been reached; the read then holds the walker until the swap is
    // made, and is repeated only if a signal interrupts it.
    if (write(swapReport, "l", 1) == 1) {
        while (read(swapGo, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

// The walker, stopped right after it has listed the tree, finds its
// subdirectory swapped for a link to a directory outside the tree: it never
// enters the link's target, which keeps every file. strace sends the walker
// a signal as it enters its second getdents64, the one that finds the end of
// the tree's few entries, and the handler waits for the swap.
TEST_F(PathTest, ASubdirectorySwappedForALinkAfterItsListingIsNotEntered)
{
    if (RunsUnderEmulator()) {
        // A tracer outside the emulator would see the emulator's calls.
        GTEST_SKIP() << "signalled only on a kernel of the build's own architecture";
    }
    // The same four names exist inside the subdirectory and outside the tree, so a walk that went
    // through the link would find files to delete there.
    const char* const names[] = {"a", "b", "c", "d"};
    MakeDirectories("/tmp/t/outside");
    MakeDirectories("/tmp/t/tree/sub");
    for (const char* name : names) {
        WriteFile(std::string("/tmp/t/outside/") + name, "keep");
        WriteFile(std::string("/tmp/t/tree/sub/") + name, "go");
    }
    int report[2];
    int go[2];
    // The first pipe carries the walker's report to the test. The second carries two bytes the
    // other way: "g" starts the walk once strace is attached, and "s" releases the handler after
    // the swap.
    ASSERT_EQ(0, pipe(report));
    ASSERT_EQ(0, pipe(go));
    // Buffered output is flushed before the fork, or parent and child could both print it.
    std::fflush(nullptr);
    const pid_t walker = fork();
    ASSERT_GE(walker, 0);
    if (walker == 0) {
        // SIGALRM ends a walker that waits for a byte that never comes, so the parent's WaitFor
        // cannot hang on it.
        alarm(10);
        swapReport = report[1];
        swapGo = go[0];
        // The handler is installed before the start byte is read. By default SIGUSR1 would kill
        // the walker.
        signal(SIGUSR1, WaitForTheSwap);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) { // until the tracer is attached
            _exit(2);
        }
        try {
            osdep::RemoveDirectoryTree(W("/tmp/t/tree"));
        } catch (const ex::Exception&) {
            _exit(0); // the link where the listing saw a directory: refused
        }
        // Exit status 1 means that the walk finished without noticing the swap, 0 that it was
        // refused, and 2 that the start byte never arrived.
        _exit(1);
    }
    const pid_t tracer = StartStrace(walker, {"-e", "trace=getdents64", "-e", "inject=getdents64:signal=USR1:when=2"});
    ASSERT_GE(tracer, 0);
    EXPECT_TRUE(WaitUntilTraced(walker)) << "strace did not attach";
    // The start byte must wait for the tracer: strace picks the second getdents64 by counting, and
    // a call made before it attached would shift the signal to a later one.
    ASSERT_EQ(1, write(go[1], "g", 1));
    // The poll gives up after 5 seconds, well inside the walker's 10-second alarm, and read is
    // called only when a byte is ready, so the test does not block here.
    struct pollfd listed = {report[0], POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(poll(&listed, 1, 5000) == 1 && read(report[0], &byte, 1) == 1) << "the walker did not list the tree";
    // The real directory is renamed, not removed, which frees the name "sub" for the link while
    // the walker still holds a listing that calls it a directory.
    ASSERT_EQ(0, rename("/tmp/t/tree/sub", "/tmp/t/tree/real"));
    MakeSymlink("/tmp/t/outside", "/tmp/t/tree/sub");
    ASSERT_EQ(1, write(go[1], "s", 1));
    EXPECT_EQ(0, WaitFor(walker)) << "the walk went on as if the subdirectory were still there";
    EXPECT_EQ(0, WaitFor(tracer));
    for (const char* name : names) {
        EXPECT_TRUE(Exists(std::string("/tmp/t/outside/") + name)) << name << ": removed through the link";
    }
    for (const int fd : {report[0], report[1], go[0], go[1]}) {
        close(fd);
    }
}

// Sets or unsets one environment variable for a scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name(name)
    {
        const char* old = std::getenv(name);
        // This tells a variable that was unset from one that was set but empty, so the destructor
        // restores the right one of the two.
        hadValue = old != nullptr;
        if (hadValue) {
            // The value is copied because setenv or unsetenv below may invalidate the pointer that
            // getenv returned.
            saved = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        if (hadValue) {
            setenv(name, saved.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // The pointer is kept, not the text, so the name must outlive the object; the callers here
    // pass string literals.
    const char* name;
    bool hadValue = false;
    std::string saved;
};

TEST_F(PathTest, UserAppDataDirectory)
{
    // This is the home directory of the password entry, whatever HOME says. It is copied at once
    // because getpwuid may reuse its storage.
    const std::string passwordHome = getpwuid(getuid())->pw_dir;
    struct Case {
        const char* configured;
        const char* home;
        std::string expected;
    };
    // An absolute QOUSRAPPDATADIR is returned as it stands, even with its trailing '/'. A
    // relative, empty or unset one falls back to HOME plus "velmar", and an empty or unset HOME
    // falls back to the password entry. "/home/x/" gives "/home/x/velmar", without a double slash.
    const Case cases[] = {
        {"/data/app", "/home/x", "/data/app"},      {"/data/app/", nullptr, "/data/app/"},
        {"rel/app", "/home/x", "/home/x/velmar"},   {"", "/home/x/", "/home/x/velmar"},
        {nullptr, "/home/x", "/home/x/velmar"},     {nullptr, nullptr, passwordHome + "/velmar"},
        {"relative", "", passwordHome + "/velmar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configured ? c.configured : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
        // Both objects end with the round and put the variables back before the next case sets its
        // own.
        ScopedEnvironment configured("QOUSRAPPDATADIR", c.configured);
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(c.expected, Narrow(osdep::GetUserAppDataDirectory()));
    }
    // The real user's entry, not root's.
    ScopedEnvironment configured("QOUSRAPPDATADIR", nullptr);
    // With both variables unset in the child too, only the password entry can supply the answer,
    // and it must be the one of the user the child runs as.
    ScopedEnvironment home("HOME", nullptr);
    const int rc = RunAsTestUser([] {
        const std::string got = Narrow(osdep::GetUserAppDataDirectory());
        return Expect(got == "/home/halvanetest/velmar", 1, got.c_str());
    });
    EXPECT_EQ(0, rc);
}

} // namespace
