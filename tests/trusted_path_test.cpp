// Tests of the trusted path walk: which links are followed (root's and the
// caller's own) and which refused (anybody else's), wherever they stand in the
// path, and that a refused open creates nothing at the link's target.
#include "brx/osdep/TrustedPath.h"

#include "brx/osdep/PosixError.h"
#include "support/IsolatedView.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::osdep::OpenTrusted;
using qo::brx::osdep::PosixError;
using qo::brx::osdep::UniqueFd;

namespace {

// Each case works below its own directory of the view's fresh /tmp.
class TrustedPathTest : public IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = std::string("/tmp/trusted-") + info->name();
        MakeDirectories(base + "/real/sub", 0755);
        WriteFile(base + "/real/sub/file", "content", 0600);
    }

    std::string base;
};

void LinkOwnedBy(const std::string& target, const std::string& link, uid_t owner)
{
    MakeSymlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link << ": errno " << errno;
}

// The errno of the PosixError that OpenTrusted raises, or 0 when it opens.
int ErrorOfOpen(const std::string& path, int flags, mode_t mode = 0)
{
    try {
        const UniqueFd fd = OpenTrusted(NarrowString(path.c_str()), flags, mode);
        return fd.IsValid() ? 0 : -1;
    } catch (const PosixError& error) {
        EXPECT_STREQ(error.SourceFile(), "qo/brx/osdep/TrustedPath");
        EXPECT_STREQ(error.Path().CStr(), path.c_str());
        return error.GetOSError();
    }
}

std::string ContentThrough(const std::string& path)
{
    const UniqueFd fd = OpenTrusted(NarrowString(path.c_str()), O_RDONLY);
    char buffer[64] = {};
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer - 1);
    return got < 0 ? std::string("read failed") : std::string(buffer, static_cast<size_t>(got));
}

TEST_F(TrustedPathTest, PlainPathsOpenAsTheKernelWouldOpenThem)
{
    EXPECT_EQ(ContentThrough(base + "/real/sub/file"), "content");
    EXPECT_EQ(ContentThrough(base + "//real/./sub/../sub/file"), "content");
    EXPECT_EQ(ErrorOfOpen("/", O_PATH | O_DIRECTORY), 0);
    EXPECT_EQ(ErrorOfOpen(base + "/real/sub/", O_RDONLY | O_DIRECTORY), 0);
    EXPECT_EQ(ErrorOfOpen(base + "/real/missing/file", O_RDONLY), ENOENT);
    EXPECT_EQ(ErrorOfOpen(base + "/real/sub/file/more", O_RDONLY), ENOTDIR);
    EXPECT_EQ(ErrorOfOpen(base + "/real/sub/file/", O_RDONLY), ENOTDIR);
    EXPECT_EQ(ErrorOfOpen("relative/path", O_RDONLY), EINVAL);
    EXPECT_EQ(ErrorOfOpen(base + "/real/" + std::string(NAME_MAX + 1, 'x') + "/file", O_RDONLY), ENAMETOOLONG);
}

// Links made by root (the caller here) and links made by another user, in
// every position a component can take; the refused ones touch nothing.
TEST_F(TrustedPathTest, OnlyRootsAndTheCallersOwnLinksAreFollowed)
{
    struct Case {
        const char* name;
        uid_t owner;
        const char* target;  // relative to base
        const char* through; // the path opened, relative to base, through the link
        int expected;
    };
    const Case cases[] = {
        {"root-dir", 0, "real/sub", "root-dir/file", 0},
        {"root-dir-abs", 0, "", "root-dir-abs/real/sub/file", 0},
        {"root-file", 0, "real/sub/file", "root-file", 0},
        {"root-dotdot", 0, "../real/sub", "real/root-dotdot/file", 0},
        {"foreign-dir", kTestUserId, "real/sub", "foreign-dir/file", ELOOP},
        {"foreign-file", kTestUserId, "real/sub/file", "foreign-file", ELOOP},
        {"foreign-slash", kGxUserId, "real/sub", "foreign-slash/", ELOOP},
        {"foreign-dangling", kGxUserId, "real/sub/created", "foreign-dangling", ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = std::string(c.name) == "root-dotdot" ? base + "/real/" + c.name : base + "/" + c.name;
        const std::string target = *c.target == 0 ? base : (c.target[0] == '.' ? c.target : base + "/" + c.target);
        LinkOwnedBy(target, link, c.owner);
        EXPECT_EQ(ErrorOfOpen(base + "/" + c.through, O_RDONLY), c.expected);
        // Creation through the link: a foreign dangling link must not make
        // its target, and a foreign link to a file must not truncate it.
        EXPECT_EQ(ErrorOfOpen(base + "/" + c.through, O_WRONLY | O_CREAT | O_NONBLOCK, 0600), c.expected);
    }
    EXPECT_FALSE(Exists(base + "/real/sub/created"));
    EXPECT_EQ(ReadFile(base + "/real/sub/file"), "content");
}

TEST_F(TrustedPathTest, LastLinkRefusedUnderNoFollowAndExclusiveCreation)
{
    LinkOwnedBy(base + "/real/sub/file", base + "/link", 0);
    EXPECT_EQ(ErrorOfOpen(base + "/link", O_RDONLY), 0);
    EXPECT_EQ(ErrorOfOpen(base + "/link", O_RDONLY | O_NOFOLLOW), ELOOP);
    EXPECT_EQ(ErrorOfOpen(base + "/link", O_WRONLY | O_CREAT | O_EXCL, 0600), EEXIST);
    // O_PATH alone would hand out the link itself: it is followed too.
    const UniqueFd fd = OpenTrusted(NarrowString((base + "/link").c_str()), O_PATH);
    struct stat info;
    ASSERT_EQ(::fstat(fd.Get(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(TrustedPathTest, LinkLoopsEndWithEloop)
{
    LinkOwnedBy(base + "/loop-b", base + "/loop-a", 0);
    LinkOwnedBy(base + "/loop-a", base + "/loop-b", 0);
    EXPECT_EQ(ErrorOfOpen(base + "/loop-a/file", O_RDONLY), ELOOP);
    EXPECT_EQ(ErrorOfOpen(base + "/loop-a", O_RDONLY), ELOOP);
}

// An unprivileged caller follows its own links and root's, not a third user's.
TEST_F(TrustedPathTest, AnUnprivilegedCallerTrustsItselfAndRoot)
{
    ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((base + "/real/sub/file").c_str(), 0644), 0);
    LinkOwnedBy(base + "/real/sub", base + "/own", kTestUserId);
    LinkOwnedBy(base + "/real/sub", base + "/roots", 0);
    LinkOwnedBy(base + "/real/sub", base + "/gxusers", kGxUserId);
    const std::string dir = base;
    const int status = RunAsTestUser([dir] {
        const int own = ErrorOfOpen(dir + "/own/file", O_RDONLY);
        const int roots = ErrorOfOpen(dir + "/roots/file", O_RDONLY);
        const int gxusers = ErrorOfOpen(dir + "/gxusers/file", O_RDONLY);
        CHILD_CHECK_EQ(0, own);
        CHILD_CHECK_EQ(0, roots);
        CHILD_CHECK_EQ(ELOOP, gxusers);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
