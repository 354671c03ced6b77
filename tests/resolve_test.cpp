// Tests of the resolver: plain paths as the kernel opens them, the link rule
// (root's and the caller's links followed, anybody else's refused, in every
// position), the flags that refuse links, the type and second-name checks,
// creation with exact modes, the failing prefix, resolution from a
// descriptor, and all of it once more on the component walk alone (openat2
// made unavailable by a seccomp filter in a child).
#include "brx/osdep/Resolve.h"

#include "support/IsolatedView.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using halvane::test::Exists;
using halvane::test::IsolatedTest;
using halvane::test::kGxUserId;
using halvane::test::kTestUserId;
using halvane::test::MakeDirectories;
using halvane::test::MakeSymlink;
using halvane::test::ModeOf;
using halvane::test::ReadFile;
using halvane::test::RunAsGxUser;
using halvane::test::RunAsTestUser;
using halvane::test::RunInChild;
using halvane::test::WriteFile;
using qo::brx::NarrowString;
using qo::brx::osdep::CreationDisposition;
using qo::brx::osdep::CreationModes;
using qo::brx::osdep::FileAccess;
using qo::brx::osdep::FileType;
using qo::brx::osdep::LinkRule;
using qo::brx::osdep::Made;
using qo::brx::osdep::Resolved;
using qo::brx::osdep::ResolvePath;
using qo::brx::osdep::ResolvePathAt;
using qo::brx::osdep::ResolveRequest;
using qo::brx::osdep::SecondName;

namespace {

constexpr ResolveRequest kRead = ResolveRequest::Open(FileAccess::kRead);
constexpr ResolveRequest kWrite = ResolveRequest::Open(FileAccess::kWrite);
constexpr ResolveRequest kPathOnly = ResolveRequest::Open(FileAccess::kPathOnly);
constexpr ResolveRequest kDirectory = ResolveRequest::Directory();
constexpr CreationDisposition kCreate = CreationDisposition::kCreate;

class ResolveTest : public IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = std::string("/tmp/resolve-") + info->name();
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

// The errno that the resolution answers, 0 when it opens.
int ErrorOf(const std::string& path, const ResolveRequest& request, const CreationModes& modes = CreationModes())
{
    Resolved out;
    const int error = ResolvePath(NarrowString(path.c_str()), request, modes, out);
    EXPECT_EQ(error == 0, out.fd.IsValid()) << path;
    return error;
}

std::string ContentThrough(const std::string& path)
{
    Resolved out;
    if (ResolvePath(NarrowString(path.c_str()), kRead, CreationModes(), out) != 0) {
        return "open failed";
    }
    char buffer[64] = {};
    const ssize_t got = ::read(out.fd.Get(), buffer, sizeof buffer - 1);
    return got < 0 ? std::string("read failed") : std::string(buffer, static_cast<size_t>(got));
}

CreationModes Modes(mode_t directory, mode_t file)
{
    CreationModes modes;
    modes.directory = directory;
    modes.file = file;
    return modes;
}

// Runs `body` in a child in which openat2 answers ENOSYS, as on kernels
// before 5.6 and under emulators: every resolution takes the walk.
int WithoutOpenat2(const std::function<int()>& body)
{
    return RunInChild([&] {
        // An emulator that offers no openat2 needs no filter (and cannot
        // install one for its guest).
        struct open_how how {};
        how.flags = O_PATH | O_CLOEXEC;
        const long probe = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
        if (probe < 0 && errno == ENOSYS) {
            return body();
        }
        if (probe >= 0) {
            ::close(static_cast<int>(probe));
        }
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            return 90;
        }
        return body();
    });
}

void ExpectPlainPaths(const std::string& base)
{
    EXPECT_EQ(ContentThrough(base + "/real/sub/file"), "content");
    EXPECT_EQ(ContentThrough(base + "//real/./sub/../sub/file"), "content");
    EXPECT_EQ(ErrorOf("/", kDirectory), 0);
    EXPECT_EQ(ErrorOf(base + "/real/sub/", ResolveRequest::Directory(FileAccess::kRead)), 0);
    EXPECT_EQ(ErrorOf(base + "/real/missing/file", kRead), ENOENT);
    EXPECT_EQ(ErrorOf(base + "/real/sub/file/more", kRead), ENOTDIR);
    EXPECT_EQ(ErrorOf(base + "/real/sub/file/", kRead), ENOTDIR);
    EXPECT_EQ(ErrorOf("relative/path", kRead), EINVAL);
    EXPECT_EQ(ErrorOf(base + "/real/" + std::string(NAME_MAX + 1, 'x') + "/file", kRead), ENAMETOOLONG);
}

TEST_F(ResolveTest, PlainPathsOpenAsTheKernelWouldOpenThem)
{
    ExpectPlainPaths(base);
    EXPECT_EQ(WithoutOpenat2([&] {
                  ExpectPlainPaths(base);
                  return 0;
              }),
              0);
}

// Links made by root (the caller here) and links made by another user, in
// every position a name can take; the refused ones touch nothing.
void ExpectLinkRule(const std::string& base)
{
    struct Case {
        const char* through; // the path opened, relative to base, through the link
        int expected;
    };
    const Case cases[] = {
        {"root-dir/file", 0},         {"root-dir-abs/real/sub/file", 0}, {"root-file", 0},
        {"real/root-dotdot/file", 0}, {"foreign-dir/file", ELOOP},       {"foreign-file", ELOOP},
        {"foreign-slash/", ELOOP},    {"foreign-dangling", ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.through);
        EXPECT_EQ(ErrorOf(base + "/" + c.through, kRead), c.expected);
        // Creation through the link: a foreign dangling link must not make
        // its target, and a foreign link to a file must not open it.
        EXPECT_EQ(ErrorOf(base + "/" + c.through, kWrite.With(kCreate), Modes(0, 0600)), c.expected);
    }
    EXPECT_FALSE(Exists(base + "/real/sub/created"));
    EXPECT_EQ(ReadFile(base + "/real/sub/file"), "content");
}

TEST_F(ResolveTest, OnlyRootsAndTheCallersOwnLinksAreFollowed)
{
    LinkOwnedBy(base + "/real/sub", base + "/root-dir", 0);
    LinkOwnedBy(base, base + "/root-dir-abs", 0);
    LinkOwnedBy(base + "/real/sub/file", base + "/root-file", 0);
    LinkOwnedBy("../real/sub", base + "/real/root-dotdot", 0);
    LinkOwnedBy(base + "/real/sub", base + "/foreign-dir", kTestUserId);
    LinkOwnedBy(base + "/real/sub/file", base + "/foreign-file", kTestUserId);
    LinkOwnedBy(base + "/real/sub", base + "/foreign-slash", kGxUserId);
    LinkOwnedBy(base + "/real/sub/created", base + "/foreign-dangling", kGxUserId);
    ExpectLinkRule(base);
    EXPECT_EQ(WithoutOpenat2([&] {
                  ExpectLinkRule(base);
                  return 0;
              }),
              0);
}

TEST_F(ResolveTest, FlagsThatRefuseLinks)
{
    LinkOwnedBy(base + "/real/sub/file", base + "/link", 0);
    LinkOwnedBy(base + "/real/sub", base + "/dir-link", 0);
    const auto check = [&] {
        EXPECT_EQ(ErrorOf(base + "/link", kRead), 0);
        EXPECT_EQ(ErrorOf(base + "/link", kRead.With(LinkRule::kNoLastLink)), ELOOP);
        EXPECT_EQ(ErrorOf(base + "/dir-link/file", kRead.With(LinkRule::kNoLastLink)), 0);
        EXPECT_EQ(ErrorOf(base + "/dir-link/file", kRead.With(LinkRule::kNoLinks)), ELOOP);
        EXPECT_EQ(ErrorOf(base + "/link", kPathOnly.With(LinkRule::kNoLinks)), ELOOP);
        EXPECT_EQ(ErrorOf(base + "/link", kWrite.With(CreationDisposition::kCreateExclusive), Modes(0, 0600)), EEXIST);
        // An O_PATH open alone would hand out the link itself: it is followed too.
        Resolved out;
        ASSERT_EQ(ResolvePath(NarrowString((base + "/link").c_str()), kPathOnly.With(FileType::kRegularFile),
                              CreationModes(), out),
                  0);
        EXPECT_TRUE(S_ISREG(out.info.st_mode));
    };
    check();
    EXPECT_EQ(WithoutOpenat2([&] {
                  check();
                  return 0;
              }),
              0);
}

TEST_F(ResolveTest, LinkLoopsEndWithEloop)
{
    LinkOwnedBy(base + "/loop-b", base + "/loop-a", 0);
    LinkOwnedBy(base + "/loop-a", base + "/loop-b", 0);
    EXPECT_EQ(ErrorOf(base + "/loop-a/file", kRead), ELOOP);
    EXPECT_EQ(ErrorOf(base + "/loop-a", kRead), ELOOP);
}

// An unprivileged caller follows its own links and root's, not a third user's.
TEST_F(ResolveTest, AnUnprivilegedCallerTrustsItselfAndRoot)
{
    ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((base + "/real/sub/file").c_str(), 0644), 0);
    LinkOwnedBy(base + "/real/sub", base + "/own", kTestUserId);
    LinkOwnedBy(base + "/real/sub", base + "/roots", 0);
    LinkOwnedBy(base + "/real/sub", base + "/gxusers", kGxUserId);
    const std::string dir = base;
    const int status = RunAsTestUser([dir] {
        const int own = ErrorOf(dir + "/own/file", kRead);
        const int roots = ErrorOf(dir + "/roots/file", kRead);
        const int gxusers = ErrorOf(dir + "/gxusers/file", kRead);
        CHILD_CHECK_EQ(0, own);
        CHILD_CHECK_EQ(0, roots);
        CHILD_CHECK_EQ(ELOOP, gxusers);
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Its own links are those of its effective user, as the kernel's are: a
    // set-user-ID program follows its owner's links, not its invoker's.
    const int setUserId = RunInChild([dir] {
        CHILD_CHECK_EQ(0, ::setresuid(kTestUserId, kGxUserId, 0));
        const int effectives = ErrorOf(dir + "/gxusers/file", kRead);
        const int reals = ErrorOf(dir + "/own/file", kRead);
        CHILD_CHECK_EQ(0, effectives);
        CHILD_CHECK_EQ(ELOOP, reals);
        return 0;
    });
    EXPECT_EQ(setUserId, 0);
}

// Links at the end of a path in another user's sticky world-writable
// directory. A kernel with fs.protected_symlinks=1 follows such a link only
// for its owner or when the directory's owner made it, and refuses it to
// anybody else (EACCES, also through openat2): here to gxuser, for root's
// link. The library's own rule follows root's link for root and for gxuser,
// and refuses the directory owner's link beside it, with either setting.
TEST_F(ResolveTest, TheLinkRuleDecidesInAStickyDirectoryWhateverTheKernelSetting)
{
    const std::string sticky = base + "/sticky";
    MakeDirectories(sticky, 01777);
    ASSERT_EQ(::chown(sticky.c_str(), kTestUserId, kTestUserId), 0);
    ASSERT_EQ(::chmod((base + "/real/sub/file").c_str(), 0644), 0);
    LinkOwnedBy(base + "/real/sub/file", sticky + "/roots", 0);
    LinkOwnedBy(base + "/real/sub/file", sticky + "/owners", kTestUserId);
    EXPECT_EQ(ContentThrough(sticky + "/roots"), "content");
    EXPECT_EQ(ErrorOf(sticky + "/owners", kRead), ELOOP);
    EXPECT_EQ(RunAsGxUser([sticky] {
                  CHILD_CHECK_EQ(std::string("content"), ContentThrough(sticky + "/roots"));
                  return 0;
              }),
              0);
}

TEST_F(ResolveTest, WhatTheLastNameMustBe)
{
    MakeDirectories(base + "/dir", 0755);
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0666), 0);
    const auto check = [&] {
        const FileType regular = FileType::kRegularFile;
        EXPECT_EQ(ErrorOf(base + "/real/sub/file", kRead.With(regular)), 0);
        EXPECT_EQ(ErrorOf(base + "/dir", kRead.With(regular)), EISDIR);
        EXPECT_EQ(ErrorOf(base + "/dir", kPathOnly.With(regular)), EISDIR);
        // A FIFO is recognised without blocking, for reading as for writing.
        EXPECT_EQ(ErrorOf(base + "/fifo", kRead.With(regular)), ENXIO);
        EXPECT_EQ(ErrorOf(base + "/fifo", kWrite.With(regular)), ENXIO);
        EXPECT_EQ(ErrorOf("/dev/null", kWrite.With(regular)), ENXIO);
        EXPECT_EQ(ErrorOf(base + "/real/sub/file", kDirectory), ENOTDIR);
        EXPECT_EQ(ErrorOf(base + "/dir", kDirectory), 0);
    };
    check();
    EXPECT_EQ(WithoutOpenat2([&] {
                  check();
                  return 0;
              }),
              0);
}

// A second name of a file (a hard link, made here by root as the kernel's
// fs.protected_hardlinks would refuse it to an unprivileged user) is refused
// under kSingleLink before anything is written, truncated or changed.
TEST_F(ResolveTest, ASecondNameIsRefusedUnderSingleLink)
{
    const std::string victim = base + "/real/sub/file";
    const std::string second = base + "/second";
    ASSERT_EQ(::link(victim.c_str(), second.c_str()), 0);
    const SecondName single = SecondName::kRefused;
    EXPECT_EQ(ErrorOf(second, kRead), 0);
    EXPECT_EQ(ErrorOf(second, kRead.With(single)), EMLINK);
    EXPECT_EQ(ErrorOf(victim, kWrite.With(single)), EMLINK);
    EXPECT_EQ(ErrorOf(second, kWrite.With(kCreate).With(single), Modes(0, 0666)), EMLINK);
    EXPECT_EQ(ModeOf(victim), 0600u);
    EXPECT_EQ(ReadFile(victim), "content");
    // With one name again, it opens.
    ASSERT_EQ(::unlink(second.c_str()), 0);
    EXPECT_EQ(ErrorOf(victim, kWrite.With(single)), 0);
    // Directories always have several links and are not concerned.
    EXPECT_EQ(ErrorOf(base + "/real", kDirectory.With(single)), 0);
}

// What the separate choices can still spell but no open can carry out (a
// file made through an O_PATH open, a directory written) is refused before
// anything is opened or made.
TEST_F(ResolveTest, ImpossibleRequestsAreRefused)
{
    const ResolveRequest requests[] = {
        kPathOnly.With(kCreate),
        kPathOnly.With(FileType::kRegularFile).With(CreationDisposition::kCreateWithParents),
        ResolveRequest::DirectoryWithParents(FileAccess::kWrite),
        ResolveRequest::Directory(FileAccess::kAppend).With(kCreate),
        ResolveRequest::Directory(FileAccess::kReadWrite),
    };
    for (const ResolveRequest& request : requests) {
        SCOPED_TRACE(&request - requests);
        EXPECT_EQ(ErrorOf(base + "/new/sub", request, Modes(0755, 0644)), EINVAL);
        EXPECT_EQ(ErrorOf(base + "/real/sub", request, Modes(0755, 0644)), EINVAL);
    }
    EXPECT_FALSE(Exists(base + "/new"));
}

// What the resolver makes has exactly the mode asked for, set on its
// descriptor whatever the umask, and the answer says it was made.
TEST_F(ResolveTest, CreatesWithExactModes)
{
    ::umask(077);
    struct Case {
        const char* path; // relative to base
        ResolveRequest request;
        mode_t expected; // of the last name
        int error;
    };
    const ResolveRequest file = kWrite.With(kCreate);
    const ResolveRequest directory = kDirectory.With(kCreate);
    const CreationDisposition parents = CreationDisposition::kCreateWithParents;
    const CreationDisposition exclusive = CreationDisposition::kCreateExclusive;
    const Case cases[] = {
        {"new-file", file, 0664, 0},
        {"new-dir", directory, 0775, 0},
        {"new-dir-slash/", directory, 0775, 0},
        {"a/b/c", directory.With(parents), 0775, 0},
        {"d/e/file", file.With(parents), 0664, 0},
        {"missing/file", file, 0, ENOENT},
        {"missing/dir", directory, 0, ENOENT},
        {"real/sub/file", file.With(exclusive), 0600, EEXIST},
        {"real/sub", directory.With(exclusive), 0755, EEXIST},
        {"real/sub/file/x", directory.With(parents), 0600, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Resolved out;
        const std::string path = base + "/" + c.path;
        const int error = ResolvePath(NarrowString(path.c_str()), c.request, Modes(0775, 0664), out);
        EXPECT_EQ(error, c.error);
        if (error == 0) {
            EXPECT_EQ(out.made, Made::kCreated);
            EXPECT_EQ(ModeOf(path), c.expected);
        }
    }
    EXPECT_EQ(ModeOf(base + "/a"), 0775u);
    EXPECT_EQ(ModeOf(base + "/a/b"), 0775u);
    EXPECT_EQ(ModeOf(base + "/d/e"), 0775u);
    EXPECT_FALSE(Exists(base + "/missing"));
    // Found again: nothing made, nothing changed.
    ASSERT_EQ(::chmod((base + "/a/b/c").c_str(), 0700), 0);
    Resolved again;
    ASSERT_EQ(ResolvePath(NarrowString((base + "/a/b/c").c_str()), directory.With(parents), Modes(0775, 0664), again),
              0);
    EXPECT_EQ(again.made, Made::kFound);
    EXPECT_EQ(ModeOf(base + "/a/b/c"), 0700u);
    // Filtered by the umask (077 here) when that is asked for.
    CreationModes filtered = Modes(0775, 0664);
    filtered.rule = CreationModes::Rule::kFilteredByUmask;
    Resolved umaskFile;
    ASSERT_EQ(ResolvePath(NarrowString((base + "/umask-file").c_str()), file, filtered, umaskFile), 0);
    EXPECT_EQ(ModeOf(base + "/umask-file"), 0600u);
    Resolved umaskDirectory;
    ASSERT_EQ(ResolvePath(NarrowString((base + "/umask-dir").c_str()), directory, filtered, umaskDirectory), 0);
    EXPECT_EQ(ModeOf(base + "/umask-dir"), 0700u);
    // A file whose caller sets its mode is made for its owner alone.
    CreationModes byCaller;
    byCaller.file = CreationModes::kModeByCaller;
    Resolved owned;
    ASSERT_EQ(ResolvePath(NarrowString((base + "/by-caller").c_str()), file, byCaller, owned), 0);
    EXPECT_EQ(ModeOf(base + "/by-caller"), 0600u);
}

// Nothing is made through another user's link, nor inside the target of a
// dangling one, and the failure names the path up to the name that failed.
TEST_F(ResolveTest, CreationStopsAtLinksAndNamesTheFailingPrefix)
{
    LinkOwnedBy(base + "/real/sub", base + "/foreign", kTestUserId);
    LinkOwnedBy(base + "/nowhere", base + "/dangling", 0);
    const ResolveRequest chain = ResolveRequest::DirectoryWithParents();
    struct Case {
        const char* path; // relative to base
        int error;
        const char* failed; // the prefix named, relative to base
    };
    const Case cases[] = {
        {"foreign/x/y", ELOOP, "foreign"},
        {"foreign", ELOOP, "foreign"},
        {"dangling/x", EEXIST, "dangling"},
        {"dangling/", EEXIST, "dangling"},
        {"real/sub/file/x/y", ENOTDIR, "real/sub/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Resolved out;
        const std::string path = base + "/" + c.path;
        EXPECT_EQ(ResolvePath(NarrowString(path.c_str()), chain, Modes(0775, 0), out), c.error);
        EXPECT_EQ(path.substr(0, out.failedAt), base + "/" + c.failed);
    }
    EXPECT_FALSE(Exists(base + "/real/sub/x"));
    EXPECT_FALSE(Exists(base + "/nowhere"));
}

TEST_F(ResolveTest, ResolvesFromADirectoryDescriptor)
{
    LinkOwnedBy("sub", base + "/real/rel-link", 0);
    LinkOwnedBy("sub", base + "/real/foreign-link", kTestUserId);
    Resolved real;
    ASSERT_EQ(ResolvePath(NarrowString((base + "/real").c_str()), kDirectory, CreationModes(), real), 0);
    const auto from = [&](const char* path, const ResolveRequest& request) {
        Resolved out;
        return ResolvePathAt(real.fd.Get(), NarrowString(path), request, Modes(0750, 0640), out);
    };
    EXPECT_EQ(from("sub/file", kRead), 0);
    EXPECT_EQ(from("rel-link/file", kRead), 0);
    EXPECT_EQ(from("foreign-link/file", kRead), ELOOP);
    EXPECT_EQ(from("", kRead), ENOENT);
    EXPECT_EQ(from("made", kDirectory.With(kCreate)), 0);
    EXPECT_EQ(ModeOf(base + "/real/made"), 0750u);
    EXPECT_EQ(from((base + "/real/sub/file").c_str(), kRead), 0); // absolute: from "/"
    // From the working directory, by the same rule.
    ASSERT_EQ(::chdir(base.c_str()), 0);
    Resolved relative;
    EXPECT_EQ(ResolvePathAt(AT_FDCWD, NarrowString("real/rel-link/file"), kRead, CreationModes(), relative), 0);
    EXPECT_EQ(ResolvePathAt(AT_FDCWD, NarrowString("real/foreign-link/file"), kRead, CreationModes(), relative), ELOOP);
    EXPECT_EQ(ResolvePath(NarrowString("real"), kRead, CreationModes(), relative), EINVAL);
    ASSERT_EQ(::chdir("/"), 0);
}

} // namespace
