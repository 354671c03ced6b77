// Tests of the directory chain walked and made through descriptors: links of
// other users anywhere in the chain (the per-user log directory under a home
// that its user controls), root's links, modes of what is made, and the
// errors of a chain that cannot be made. /tmp is not cleared between cases,
// so every case works in its own directory.
#include "brx/osdep/Accounts.h"
#include "brx/osdep/DirectoryChain.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"
#include "support/IsolatedView.h"
#include <halvane/brx/MessageException.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::osdep::OpenDirectoryChain;
using qo::brx::osdep::OpenExistingDirectory;
using qo::brx::osdep::RaiseDirectoryCreationFailure;
using qo::brx::osdep::Resolved;
using qo::brx::osdep::UniqueFd;
namespace ex = qo::brx::exception;

namespace {


// OpenDirectoryChain's answer: the errno, the path up to where it failed,
// and the descriptor.
struct ChainAnswer {
    int error;
    std::string failedAt;
    UniqueFd fd;
};

ChainAnswer Chain(const NarrowString& path, mode_t mode)
{
    Resolved chain;
    const int error = OpenDirectoryChain(path, mode, chain);
    return ChainAnswer{error, error == 0 ? std::string() : std::string(path.CStr(), chain.failedAt),
                       std::move(chain.fd)};
}

class DirectoryChainTest : public IsolatedTest {};

} // namespace

// A caller whose HOME is a directory of another user (a privileged program
// started from that user's session): the user's `velmar` there is a link to
// a directory of its choosing, and the per-user log directory must not be
// made in it. Root's own link there is followed.
TEST_F(DirectoryChainTest, AForeignLinkInTheHomeMakesNothingInItsTarget)
{
    for (const uid_t user : {kTestUserId, kGxUserId}) {
        SCOPED_TRACE(user);
        const std::string home = "/tmp/home-" + std::to_string(user);
        const std::string target = "/tmp/home-target-" + std::to_string(user);
        MakeDirectories(home, 0755);
        MakeDirectories(target, 0777);
        ASSERT_EQ(chown(home.c_str(), user, user), 0);
        ASSERT_EQ(RunAsUser(user,
                            [&] {
                                CHILD_CHECK(symlink(target.c_str(), (home + "/velmar").c_str()) == 0);
                                return 0;
                            }),
                  0);
        setenv("HOME", home.c_str(), 1);
        unsetenv("QOUSRAPPDATADIR");
        const NarrowString logDirectory(
            qo::brx::osdep::JoinPath(qo::brx::osdep::GetUserAppDataDirectory(), qo::brx::WideString(L"qosyslog/")));
        EXPECT_EQ(std::string(logDirectory.CStr()), home + "/velmar/qosyslog/");
        const ChainAnswer refused = Chain(logDirectory, 0777);
        EXPECT_EQ(refused.error, ELOOP);
        EXPECT_EQ(refused.failedAt, home + "/velmar");
        EXPECT_FALSE(refused.fd.IsValid());
        EXPECT_FALSE(Exists(target + "/qosyslog"));
        EXPECT_FALSE(OpenExistingDirectory(NarrowString((home + "/velmar").c_str())).IsValid());

        ASSERT_EQ(unlink((home + "/velmar").c_str()), 0);
        MakeSymlink(target, home + "/velmar");
        const ChainAnswer followed = Chain(logDirectory, 0777);
        EXPECT_EQ(followed.error, 0);
        EXPECT_TRUE(followed.fd.IsValid());
        EXPECT_EQ(ModeOf(target + "/qosyslog"), 0777u);
        EXPECT_EQ(OwnerOf(target + "/qosyslog"), 0u);
    }
    unsetenv("HOME");
}

TEST_F(DirectoryChainTest, MadeDirectoriesGetExactlyTheModeAndExistingOnesKeepTheirs)
{
    MakeDirectories("/tmp/modes/kept", 0700);
    umask(077);
    const ChainAnswer chain = Chain(NarrowString("/tmp/modes/kept/a/b"), 01777);
    umask(022);
    ASSERT_EQ(chain.error, 0);
    const UniqueFd& made = chain.fd;
    ASSERT_TRUE(made.IsValid());
    EXPECT_EQ(ModeOf("/tmp/modes/kept"), 0700u);
    EXPECT_EQ(ModeOf("/tmp/modes/kept/a"), 01777u);
    EXPECT_EQ(ModeOf("/tmp/modes/kept/a/b"), 01777u) << "the last component without a '/' is made too";
    struct stat byDescriptor;
    struct stat byPath;
    ASSERT_EQ(fstat(made.Get(), &byDescriptor), 0);
    ASSERT_EQ(stat("/tmp/modes/kept/a/b", &byPath), 0);
    EXPECT_EQ(byDescriptor.st_ino, byPath.st_ino) << "the descriptor is that of the last directory";
    // Another user's existing directory is used as it is.
    MakeDirectories("/tmp/modes-others", 0777);
    ASSERT_EQ(chown("/tmp/modes-others", kGxUserId, kGxUserId), 0);
    EXPECT_EQ(RunAsTestUser([] {
                  CHILD_CHECK(Chain(NarrowString("/tmp/modes-others/mine/"), 0775).fd.IsValid());
                  return 0;
              }),
              0);
    EXPECT_EQ(ModeOf("/tmp/modes-others"), 0777u);
    EXPECT_EQ(OwnerOf("/tmp/modes-others/mine"), kTestUserId);
    EXPECT_EQ(ModeOf("/tmp/modes-others/mine"), 0775u);
}

// Each failure answers its errno and where it lies; the one translation
// turns it into the class of directory creation.
TEST_F(DirectoryChainTest, WhatCannotBeMadeAnswersWhereAndRaisesTheClassesOfDirectoryCreation)
{
    MakeDirectories("/tmp/fail", 0755);
    WriteFile("/tmp/fail/file", "x");
    MakeSymlink("/tmp/fail/nowhere", "/tmp/fail/dangling");
    const auto raises = [](const ChainAnswer& answer, const char* path) {
        RaiseDirectoryCreationFailure(answer.error, NarrowString(path), static_cast<uint32_t>(answer.failedAt.size()));
    };
    struct Case {
        const char* path;
        int error;
    };
    for (const Case& c : {Case{"/tmp/fail/file/below/", ENOTDIR}, Case{"/tmp/fail/dangling/", EEXIST}}) {
        SCOPED_TRACE(c.path);
        const ChainAnswer answer = Chain(NarrowString(c.path), 0777);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_THROW(raises(answer, c.path), ex::ObjectAlreadyExists);
    }
    EXPECT_FALSE(Exists("/tmp/fail/nowhere"));
    const ChainAnswer relative = Chain(NarrowString("tmp/fail/relative/"), 0777);
    EXPECT_EQ(relative.error, EINVAL);
    EXPECT_THROW(raises(relative, "tmp/fail/relative/"), ex::InvalidArgument);
    const int status = RunAsTestUser([&] {
        const ChainAnswer denied = Chain(NarrowString("/tmp/fail/x/y/"), 0777);
        CHILD_CHECK_EQ(denied.error, EACCES);
        CHILD_CHECK_EQ(denied.failedAt, std::string("/tmp/fail/x"));
        try {
            raises(denied, "/tmp/fail/x/y/");
        } catch (const ex::AccessDenied& error) {
            CHILD_CHECK_EQ(std::string("Access denied: /tmp/fail/x"), std::string(error.what()));
            CHILD_CHECK_EQ(error.GetOSError(), EACCES);
        } catch (...) {
            ChildFailure("the failure of /tmp/fail/x/y/ raised something other than AccessDenied");
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Exists("/tmp/fail/x"));
}
