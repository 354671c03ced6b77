// Tests of the directory chain walked and made through descriptors: links of
// other users anywhere in the chain (the per-user log directory under a home
// that its user controls), root's links, modes of what is made, and the
// errors of a chain that cannot be made. /tmp is not cleared between cases,
// so every case works in its own directory.
#include "brx/osdep/Accounts.h"
#include "brx/osdep/DirectoryChain.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"
#include "support/IsolatedView.h"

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
using qo::brx::osdep::PosixError;
namespace ex = qo::brx::exception;

namespace {


// The errno of the PosixError that `call` raises, 0 when it raises nothing,
// -1 for another error.
template <typename Call>
int PosixErrorOf(Call call)
{
    try {
        call();
    } catch (const PosixError& error) {
        return error.GetOSError();
    } catch (...) {
        return -1;
    }
    return 0;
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
        EXPECT_EQ(PosixErrorOf([&] { OpenDirectoryChain(logDirectory, 0777); }), ELOOP);
        EXPECT_FALSE(Exists(target + "/qosyslog"));
        EXPECT_FALSE(OpenExistingDirectory(NarrowString((home + "/velmar").c_str())).IsValid());

        ASSERT_EQ(unlink((home + "/velmar").c_str()), 0);
        MakeSymlink(target, home + "/velmar");
        EXPECT_TRUE(OpenDirectoryChain(logDirectory, 0777).IsValid());
        EXPECT_EQ(ModeOf(target + "/qosyslog"), 0777u);
        EXPECT_EQ(OwnerOf(target + "/qosyslog"), 0u);
    }
    unsetenv("HOME");
}

TEST_F(DirectoryChainTest, MadeDirectoriesGetExactlyTheModeAndExistingOnesKeepTheirs)
{
    MakeDirectories("/tmp/modes/kept", 0700);
    umask(077);
    const qo::brx::osdep::UniqueFd made = OpenDirectoryChain(NarrowString("/tmp/modes/kept/a/b"), 01777);
    umask(022);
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
                  CHILD_CHECK(OpenDirectoryChain(NarrowString("/tmp/modes-others/mine/"), 0775).IsValid());
                  return 0;
              }),
              0);
    EXPECT_EQ(ModeOf("/tmp/modes-others"), 0777u);
    EXPECT_EQ(OwnerOf("/tmp/modes-others/mine"), kTestUserId);
    EXPECT_EQ(ModeOf("/tmp/modes-others/mine"), 0775u);
}

TEST_F(DirectoryChainTest, WhatCannotBeMadeRaisesTheClassesOfDirectoryCreation)
{
    MakeDirectories("/tmp/fail", 0755);
    WriteFile("/tmp/fail/file", "x");
    MakeSymlink("/tmp/fail/nowhere", "/tmp/fail/dangling");
    EXPECT_THROW(OpenDirectoryChain(NarrowString("/tmp/fail/file/below/"), 0777), ex::ObjectAlreadyExists);
    EXPECT_THROW(OpenDirectoryChain(NarrowString("/tmp/fail/dangling/"), 0777), ex::ObjectAlreadyExists);
    EXPECT_FALSE(Exists("/tmp/fail/nowhere"));
    EXPECT_THROW(OpenDirectoryChain(NarrowString("tmp/fail/relative/"), 0777), ex::InvalidArgument);
    const int status = RunAsTestUser([] {
        try {
            OpenDirectoryChain(NarrowString("/tmp/fail/x/y/"), 0777);
            ChildFailure("OpenDirectoryChain of /tmp/fail/x/y/ raised nothing");
        } catch (const ex::AccessDenied& error) {
            CHILD_CHECK_EQ(std::string("Access denied: /tmp/fail/x"), std::string(error.what()));
        } catch (...) {
            ChildFailure("OpenDirectoryChain of /tmp/fail/x/y/ raised something other than AccessDenied");
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Exists("/tmp/fail/x"));
}
