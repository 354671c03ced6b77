// Tests of the shared directory tree on the real fixed paths: location and
// QOBRXTMPSHAREDFILEDIR, modes under a narrow umask, links and non-directories
// in the way, files and directories of other users (run as the unprivileged
// test user), the sticky bit, refused opens and read-only file systems.
// /tmp is not cleared between cases, so every case works in its own directory.
#include "brx/osdep/SharedFiles.h"

#include "brx/osdep/LockFile.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/path.h"
#include "support/IsolatedView.h"
#include <halvane/brx/MessageException.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::osdep::CreateSharedUnixDir;
using qo::brx::osdep::CreateSharedUnixFile;
using qo::brx::osdep::GetSharedUnixDirectoryPath;
using qo::brx::osdep::PosixError;
using qo::brx::osdep::UniqueFd;

namespace {

std::string Narrow(const WideString& text)
{
    const NarrowString narrow(text);
    return std::string(narrow.CStr(), narrow.Length());
}

WideString Wide(const std::string& text) { return WideString(text.c_str()); }

// Runs `call` and returns the errno of the PosixError it raises (checking
// its source file), or 0 when it raises nothing, -1 for another error.
template <typename Call>
int PosixErrorOf(Call call, const char* source)
{
    try {
        call();
    } catch (const PosixError& error) {
        EXPECT_STREQ(error.SourceFile(), source);
        return error.GetOSError();
    } catch (...) {
        return -1;
    }
    return 0;
}

// The mutex's steps for the file `name` of a shared subdirectory: its path,
// with the directory walked and made.
WideString SharedFilePath(const WideString& subdirectory, const WideString& name)
{
    const WideString directory = GetSharedUnixDirectoryPath(subdirectory);
    CreateSharedUnixDir(directory);
    return qo::brx::osdep::JoinPath(directory, name);
}

// The lock file at `path` opened as the mutex opens it: its directory walked
// and made, the file opened or made in it. The caller closes the descriptor.
int OpenSharedFile(const WideString& path)
{
    const NarrowString narrow(path);
    const NarrowString name = qo::brx::osdep::GetLastPathComponent(narrow);
    const UniqueFd directory = CreateSharedUnixDir(WideString(narrow.SubString(0, narrow.Length() - name.Length())));
    return CreateSharedUnixFile(directory.Get(), name, narrow).descriptor.Release();
}

constexpr const char* kDirSource = "qo/brx/osdep/CreateSharedUnixDir";
constexpr const char* kFileSource = "qo/brx/osdep/CreateSharedUnixFile";

class SharedFilesTest : public IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        unsetenv("QOBRXTMPSHAREDFILEDIR");
    }
    void TearDown() override { unsetenv("QOBRXTMPSHAREDFILEDIR"); }
};

} // namespace

TEST_F(SharedFilesTest, DefaultLocationIsCreatedWithTheSharedModeUnderAnyUmask)
{
    umask(077);
    const WideString path = SharedFilePath(WideString(L"mutex"), WideString(L"HalvaneRequestReady"));
    EXPECT_EQ(Narrow(path), "/var/tmp/velmar/shared/mutex/HalvaneRequestReady");
    for (const char* directory : {"/var/tmp/velmar", "/var/tmp/velmar/shared", "/var/tmp/velmar/shared/mutex"}) {
        EXPECT_TRUE(Exists(directory)) << directory;
        EXPECT_EQ(ModeOf(directory), 01777u) << directory;
    }
    EXPECT_FALSE(Exists(Narrow(path))) << "the path alone creates no file";

    const int fd = OpenSharedFile(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ModeOf(Narrow(path)), 0666u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a started program must not inherit it";
    ASSERT_EQ(write(fd, "kept", 4), 4);
    close(fd);

    // Opening it again neither truncates it nor fails.
    const int again = OpenSharedFile(path);
    ASSERT_GE(again, 0);
    close(again);
    EXPECT_EQ(ReadFile(Narrow(path)), "kept");
}

TEST_F(SharedFilesTest, OnlyAnAbsoluteVariableMovesTheBase)
{
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"/tmp/elsewhere", "/tmp/elsewhere/mutex/Name"},
        {"/tmp/elsewhere/", "/tmp/elsewhere/mutex/Name"},
        {"relative/dir", "/var/tmp/velmar/shared/mutex/Name"},
        {"", "/var/tmp/velmar/shared/mutex/Name"},
    };
    for (const auto& c : cases) {
        setenv("QOBRXTMPSHAREDFILEDIR", c.value, 1);
        EXPECT_EQ(Narrow(SharedFilePath(WideString(L"mutex"), WideString(L"Name"))), c.expected)
            << "QOBRXTMPSHAREDFILEDIR=" << c.value;
        const std::string directory = std::string(c.expected).substr(0, std::string(c.expected).rfind('/'));
        EXPECT_EQ(ModeOf(directory), 01777u) << directory;
    }
    EXPECT_FALSE(Exists("relative")) << "a relative value is not used at all";
}

// The caller's own existing directory gets the shared mode; an existing lock
// file is used as it is found (a deployment may narrow it on purpose).
TEST_F(SharedFilesTest, OwnExistingDirectoryGetsTheSharedModeAndAFileKeepsItsOwn)
{
    MakeDirectories("/tmp/own/mutex", 0700);
    WriteFile("/tmp/own/mutex/lock", "", 0600);
    CreateSharedUnixDir(WideString(L"/tmp/own/mutex")); // without the trailing '/' as well
    EXPECT_EQ(ModeOf("/tmp/own/mutex"), 01777u);
    EXPECT_EQ(ModeOf("/tmp/own"), 0700u) << "only the named directory is changed";
    const int fd = OpenSharedFile(WideString(L"/tmp/own/mutex/lock"));
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf("/tmp/own/mutex/lock"), 0600u);
}

// A link owned by `owner` (lchown: the test runs as root).
void MakeLinkOwnedBy(const std::string& target, const std::string& link, uid_t owner)
{
    MakeSymlink(target, link);
    ASSERT_EQ(lchown(link.c_str(), owner, owner), 0) << link << ": " << std::strerror(errno);
}

TEST_F(SharedFilesTest, ForeignLinksAnywhereInTheChainAreRefusedAndNothingChanges)
{
    // Another user's link as the last component, in the middle, and in place
    // of the base itself: for root, nothing is made or changed behind it.
    const struct {
        const char* what;
        const char* link;
        const char* path;
    } cases[] = {
        {"last component", "/tmp/fl-base/mutex", "/tmp/fl-base/mutex/"},
        {"last component, no slash", "/tmp/fl-base/mutex", "/tmp/fl-base/mutex"},
        {"middle component", "/tmp/fl-base/mid", "/tmp/fl-base/mid/mutex/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree("/tmp/fl-base");
        RemoveTree("/tmp/fl-target");
        MakeDirectories("/tmp/fl-target", 0755);
        MakeDirectories("/tmp/fl-base", 0755);
        MakeLinkOwnedBy("/tmp/fl-target", c.link, kTestUserId);
        EXPECT_EQ(PosixErrorOf([&] { CreateSharedUnixDir(Wide(c.path)); }, kDirSource), ELOOP);
        EXPECT_EQ(ModeOf("/tmp/fl-target"), 0755u);
        EXPECT_FALSE(Exists("/tmp/fl-target/mutex"));
    }
    RemoveTree("/tmp/fl-base/mid");
    MakeLinkOwnedBy("/tmp/fl-target", "/tmp/fl-base/mutex", kTestUserId);
    setenv("QOBRXTMPSHAREDFILEDIR", "/tmp/fl-base", 1);
    EXPECT_EQ(PosixErrorOf([] { SharedFilePath(WideString(L"mutex"), WideString(L"N")); }, kDirSource), ELOOP);
    EXPECT_EQ(ModeOf("/tmp/fl-target"), 0755u);
    // The file in a directory reached through the link is refused as well:
    // the walk of its directory stops at the link.
    EXPECT_EQ(PosixErrorOf([] { OpenSharedFile(WideString(L"/tmp/fl-base/mutex/N")); }, kDirSource), ELOOP);
    EXPECT_FALSE(Exists("/tmp/fl-target/N"));
}

TEST_F(SharedFilesTest, RootsAndTheCallersOwnLinksInTheChainAreFollowed)
{
    // As root: root's link in the middle and at the end.
    MakeDirectories("/tmp/tr-real/inner", 0755);
    MakeDirectories("/tmp/tr-base", 0755);
    MakeSymlink("/tmp/tr-real", "/tmp/tr-base/mid");
    MakeSymlink("/tmp/tr-real/inner", "/tmp/tr-base/last");
    CreateSharedUnixDir(WideString(L"/tmp/tr-base/mid/mutex/"));
    EXPECT_EQ(ModeOf("/tmp/tr-real/mutex"), 01777u);
    CreateSharedUnixDir(WideString(L"/tmp/tr-base/last"));
    EXPECT_EQ(ModeOf("/tmp/tr-real/inner"), 01777u);
    const int fd = OpenSharedFile(WideString(L"/tmp/tr-base/mid/mutex/N"));
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf("/tmp/tr-real/mutex/N"), 0666u);

    // As the test user: its own link is followed, root's too.
    MakeDirectories("/tmp/tr-user", 0777);
    const int status = RunAsTestUser([] {
        if (mkdir("/tmp/tr-user/own-target", 0755) != 0 ||
            symlink("/tmp/tr-user/own-target", "/tmp/tr-user/own") != 0) {
            return 10;
        }
        CreateSharedUnixDir(WideString(L"/tmp/tr-user/own/mutex/"));
        CreateSharedUnixDir(WideString(L"/tmp/tr-base/mid/mutex/"));
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ModeOf("/tmp/tr-user/own-target/mutex"), 01777u);
    EXPECT_EQ(OwnerOf("/tmp/tr-user/own-target/mutex"), kTestUserId);
}

TEST_F(SharedFilesTest, LinksAtTheFileOrADanglingLinkAreRefusedWhoeverMadeThem)
{
    WriteFile("/tmp/target-file", "x", 0600);
    MakeDirectories("/tmp/lf-base", 0755);

    // A dangling link where the directory should be: creating fails, and
    // nothing is made where it points.
    MakeSymlink("/tmp/nowhere", "/tmp/lf-base/dangling");
    EXPECT_THROW(CreateSharedUnixDir(WideString(L"/tmp/lf-base/dangling/")), qo::brx::exception::ObjectAlreadyExists);
    EXPECT_FALSE(Exists("/tmp/nowhere"));

    // Links where the file should be, to a file and to nothing, root's own.
    MakeSymlink("/tmp/target-file", "/tmp/lf-base/file-link");
    MakeSymlink("/tmp/missing-file", "/tmp/lf-base/dangling-file");
    for (const wchar_t* path : {L"/tmp/lf-base/file-link", L"/tmp/lf-base/dangling-file"}) {
        EXPECT_EQ(PosixErrorOf([&] { OpenSharedFile(WideString(path)); }, kFileSource), ELOOP) << Narrow(path);
    }
    EXPECT_EQ(ModeOf("/tmp/target-file"), 0600u);
    EXPECT_EQ(ReadFile("/tmp/target-file"), "x");
    EXPECT_FALSE(Exists("/tmp/missing-file"));
}


// /var/tmp/velmar made first by another user, with `shared` a link of its
// own to a directory elsewhere: root's first use makes nothing there.
TEST_F(SharedFilesTest, APlantedSharedLinkUnderADirectoryOfAnotherUserIsRefused)
{
    ExpectLeftover("/var/tmp/velmar/shared"); // the planted link, refused and left alone
    for (const uid_t user : {kTestUserId, kGxUserId}) {
        SCOPED_TRACE(user);
        ResetFixedPaths();
        const std::string target = "/tmp/planted-target-" + std::to_string(user);
        MakeDirectories(target, 0777);
        ASSERT_EQ(RunAsUser(user,
                            [&] {
                                return mkdir("/var/tmp/velmar", 0755) == 0 &&
                                               symlink(target.c_str(), "/var/tmp/velmar/shared") == 0
                                           ? 0
                                           : 1;
                            }),
                  0);
        EXPECT_EQ(
            PosixErrorOf([] { SharedFilePath(WideString(L"mutex"), WideString(L"HalvaneRequestReady")); }, kDirSource),
            ELOOP);
        EXPECT_FALSE(Exists(target + "/mutex"));
        EXPECT_EQ(ModeOf(target), 0777u);
        // The planter itself follows its own link.
        EXPECT_EQ(RunAsUser(user,
                            [] {
                                SharedFilePath(WideString(L"mutex"), WideString(L"HalvaneRequestReady"));
                                return 0;
                            }),
                  0);
        EXPECT_EQ(OwnerOf(target + "/mutex"), user);
    }
}

TEST_F(SharedFilesTest, RegularFileInPlaceOfTheDirectoryIsLeftAlone)
{
    MakeDirectories("/tmp/file-base", 0755);
    WriteFile("/tmp/file-base/mutex", "file", 0640);
    EXPECT_THROW(CreateSharedUnixDir(WideString(L"/tmp/file-base/mutex/")), qo::brx::exception::ObjectAlreadyExists);
    EXPECT_EQ(ModeOf("/tmp/file-base/mutex"), 0640u);
    EXPECT_EQ(ReadFile("/tmp/file-base/mutex"), "file");
    // A directory that is really the file: no file can be made in it.
    EXPECT_THROW(OpenSharedFile(WideString(L"/tmp/file-base/mutex/lock")), qo::brx::exception::ObjectAlreadyExists);
    EXPECT_EQ(ReadFile("/tmp/file-base/mutex"), "file");
}

TEST_F(SharedFilesTest, AnotherUsersDirectoriesAndFilesAreUsedUnchanged)
{
    // Owned by root, not by the test user, who may not change their modes.
    MakeDirectories("/tmp/other/open", 0777);
    MakeDirectories("/tmp/other/unreadable", 0733);
    WriteFile("/tmp/other/open/lock", "", 0646);
    ASSERT_EQ(chown("/tmp/other/open/lock", kGxUserId, kQoGroupId), 0);
    const int status = RunAsTestUser([] {
        CreateSharedUnixDir(WideString(L"/tmp/other/open/"));
        CreateSharedUnixDir(WideString(L"/tmp/other/unreadable/"));
        const int existing = OpenSharedFile(WideString(L"/tmp/other/open/lock"));
        const int created = OpenSharedFile(WideString(L"/tmp/other/unreadable/mine"));
        CHILD_CHECK(existing >= 0);
        CHILD_CHECK(created >= 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ModeOf("/tmp/other/open"), 0777u);
    EXPECT_EQ(ModeOf("/tmp/other/unreadable"), 0733u);
    EXPECT_EQ(ModeOf("/tmp/other/open/lock"), 0646u);
    EXPECT_EQ(OwnerOf("/tmp/other/open/lock"), kGxUserId);
    EXPECT_EQ(OwnerOf("/tmp/other/unreadable/mine"), kTestUserId);
    EXPECT_EQ(ModeOf("/tmp/other/unreadable/mine"), 0666u);
}

TEST_F(SharedFilesTest, OtherUsersCanOpenButNotRemoveALockFile)
{
    const WideString path = SharedFilePath(WideString(L"mutex"), WideString(L"Guarded"));
    const int fd = OpenSharedFile(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string lock = Narrow(path);
    const int status = RunAsTestUser([&] {
        const int opened = OpenSharedFile(path);
        if (opened < 0) {
            return 1;
        }
        close(opened);
        // The sticky bit: the directory is writable, the entry is not ours.
        if (unlink(lock.c_str()) == 0 || errno != EPERM) {
            return 2;
        }
        if (rename(lock.c_str(), (lock + ".moved").c_str()) == 0 || errno != EPERM) {
            return 3;
        }
        // New entries of our own are still possible.
        const int own = OpenSharedFile(Wide(lock + ".own"));
        CHILD_CHECK(own >= 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Exists(lock));
    EXPECT_EQ(OwnerOf(lock + ".own"), kTestUserId);
}

TEST_F(SharedFilesTest, RefusedOpenIsTriedThreeTimesThenRaised)
{
    MakeDirectories("/tmp/refused", 0777);
    WriteFile("/tmp/refused/lock", "", 0600); // root's, closed to others
    const int status = RunAsTestUser([] {
        const auto start = std::chrono::steady_clock::now();
        const int error = PosixErrorOf([] { OpenSharedFile(WideString(L"/tmp/refused/lock")); }, kFileSource);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (error != EACCES) {
            return 1;
        }
        // Three refusals, each followed by a 1 ms pause.
        CHILD_CHECK(waited >= std::chrono::milliseconds(3) && waited < std::chrono::seconds(1));
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ModeOf("/tmp/refused/lock"), 0600u);
}

TEST_F(SharedFilesTest, FailuresOnAReadOnlyFileSystem)
{
    // A private read-only tmpfs: the mode change of an existing directory
    // fails with EROFS (not EPERM, so it is raised), and so does an open for
    // writing of an existing file.
    const int status = RunInChild([] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 90;
        }
        mkdir("/tmp/ro", 0755);
        if (mount("tmpfs", "/tmp/ro", "tmpfs", 0, "mode=0755") != 0 || mkdir("/tmp/ro/d", 0700) != 0) {
            return 91;
        }
        const int made = open("/tmp/ro/d/lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made < 0) {
            return 92;
        }
        close(made);
        if (mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return 93;
        }
        if (PosixErrorOf([] { CreateSharedUnixDir(WideString(L"/tmp/ro/d/")); }, kDirSource) != EROFS) {
            return 1;
        }
        // The mutex walks the directory first, which fails as above; the
        // file's own step, in the directory held, fails the same way.
        const UniqueFd held(open("/tmp/ro/d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!held.IsValid() ||
            PosixErrorOf(
                [&] { CreateSharedUnixFile(held.Get(), NarrowString("lock"), NarrowString("/tmp/ro/d/lock")); },
                kFileSource) != EROFS) {
            return 2;
        }
        try {
            CreateSharedUnixDir(WideString(L"/tmp/ro/new/"));
            return 3;
        } catch (const qo::brx::exception::AccessDenied&) {
        }
        CHILD_CHECK(ModeOf("/tmp/ro/d") == 0700u);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SharedFilesTest, ProcessesCreatingTheDirectoryAtOnceAllSucceed)
{
    // The first users of a fresh machine race to create the chain; every one
    // of them must get its path, the losers of a mkdir included.
    constexpr int kProcesses = 8;
    for (int round = 0; round < 20; ++round) {
        RemoveTree("/var/tmp/velmar");
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                close(start[1]);
                char go;
                alarm(5);
                if (read(start[0], &go, 1) != 0) {
                    _exit(3);
                }
                try {
                    SharedFilePath(WideString(L"mutex"), WideString(L"Race"));
                    _exit(0);
                } catch (...) {
                    _exit(1);
                }
            }
            children.push_back(child);
        }
        close(start[0]);
        close(start[1]); // end of file releases every child at once
        int failed = 0;
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ASSERT_EQ(failed, 0) << "round " << round;
        EXPECT_EQ(ModeOf("/var/tmp/velmar/shared/mutex"), 01777u);
    }
}
