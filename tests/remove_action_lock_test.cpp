// Tests of removing the action lock and emptying it on the real lock
// directory: ownership checks, whole trees with hidden entries, nested and
// holder directories, symbolic links that must not be followed, directory
// names holding pattern characters, and the state left after a failure.
#include "action/ExportFrame.h"
#include "action/RemoveActionLock.h"
#include "brx/WideStringList.h"
#include "support/IsolatedView.h"
#include "support/LinkSwapRace.h"
#include "support/ProcessHelpers.h"
#include "support/TraceCapture.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/TreeRemoval.h"
#include "brx/osdep/path.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// A fault seam for the one failure that no real condition gives on the file
// systems of the test view: a directory read that fails part-way (EIO from
// getdents64 after a first read succeeded). This program's own definition
// takes the place of the C library's for the library linked into it; once
// armed, every read of the named directory after its first one fails.
namespace {
std::atomic<bool> failingReadsArmed{false};
char failingDirectory[256];
std::atomic<int> readsOfFailingDirectory{0};
} // namespace

extern "C" ssize_t getdents64(int fd, void* buffer, size_t length) noexcept
{
    if (failingReadsArmed.load()) {
        char link[64];
        char target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && std::strcmp(target, failingDirectory) == 0 &&
            readsOfFailingDirectory.fetch_add(1) >= 1) {
            errno = EIO;
            return -1;
        }
    }
    return syscall(SYS_getdents64, fd, buffer, length);
}

namespace {

// Arms the seam for `directory` while it lives.
class FailingReadsOf {
public:
    explicit FailingReadsOf(const char* directory)
    {
        std::snprintf(failingDirectory, sizeof failingDirectory, "%s", directory);
        readsOfFailingDirectory = 0;
        failingReadsArmed = true;
    }
    ~FailingReadsOf() { failingReadsArmed = false; }
    FailingReadsOf(const FailingReadsOf&) = delete;
    FailingReadsOf& operator=(const FailingReadsOf&) = delete;
    int Reads() const { return readsOfFailingDirectory.load(); }
};

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::WideStringList;
namespace action = qo::action;

uint32_t Remove(const char* id)
{
    const NarrowString text(id);
    return ::RemoveActionLock(&text);
}

uint32_t RemoveContents(const char* id)
{
    const NarrowString text(id);
    return ::RemoveActionContents(&text);
}

bool Holds(const char* id)
{
    const NarrowString text(id);
    return ::HasActionLock(&text) == 1;
}

std::string CurrentActionId()
{
    NarrowString id;
    GetCurrentActionId(&id);
    return id.CStr();
}

bool IsDirectoryPath(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for a directory without entries (hidden ones included).
bool IsEmptyDirectory(const std::string& path)
{
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return false;
    }
    bool empty = true;
    while (const struct dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            ADD_FAILURE() << path << " still holds " << name;
            empty = false;
        }
    }
    closedir(directory);
    return empty;
}

// /tmp is not reset between cases; a case that works there starts afresh.
void RemoveIfPresent(const std::string& path) { RemoveTree(path); }

// The tree of a busy action: files, hidden entries, nested directories, the
// holder directory, and links to a directory and a file outside the lock
// (which must survive), plus a dangling one.
void MakeActionTree(const std::string& action)
{
    MakeDirectories(action + "/CustomActionLockHolder", 0700);
    MakeDirectories(action + "/.hidden-dir/deeper/deepest");
    MakeDirectories(action + "/nested/level/.dot");
    WriteFile(action + "/plain", "1");
    WriteFile(action + "/.profile", "2");
    WriteFile(action + "/..double-dot", "3");
    WriteFile(action + "/.hidden-dir/deeper/deepest/.x", "4");
    WriteFile(action + "/nested/level/file", "5");
    WriteFile(action + "/nested/level/.dot/file", "6");
    RemoveIfPresent("/tmp/outside");
    MakeDirectories("/tmp/outside/inner");
    WriteFile("/tmp/outside/inner/data", "outside");
    WriteFile("/tmp/outside-file", "outside file");
    MakeSymlink("/tmp/outside", action + "/link-to-dir");
    MakeSymlink("/tmp/outside-file", action + "/nested/link-to-file");
    MakeSymlink("/tmp/nowhere", action + "/dangling");
}

void ExpectOutsideIntact()
{
    EXPECT_EQ("outside", ReadFile("/tmp/outside/inner/data"));
    EXPECT_EQ("outside file", ReadFile("/tmp/outside-file"));
}

class RemoveActionLockTest : public IsolatedTest {};

TEST_F(RemoveActionLockTest, NoCurrentActionTouchesNothing)
{
    // No lock directory; then one whose first entry is a file.
    EXPECT_EQ(action::kFalse, Remove("Install-42"));
    EXPECT_EQ(action::kFalse, ForceRemoveActionLock());
    EXPECT_EQ(action::kFalse, RemoveContents("Install-42"));

    MakeDirectories("/.trevix-action/b");
    WriteFile("/.trevix-action/a.txt", "x", 0644);
    WriteFile("/.trevix-action/b/work", "kept");
    EXPECT_EQ(action::kFalse, Remove("b"));
    EXPECT_EQ(action::kFalse, ForceRemoveActionLock());
    EXPECT_EQ(action::kFalse, RemoveContents("b"));
    EXPECT_EQ("x", ReadFile("/.trevix-action/a.txt"));
    EXPECT_EQ("kept", ReadFile("/.trevix-action/b/work"));
}

TEST_F(RemoveActionLockTest, OwnershipIsCheckedWithoutLetterCase)
{
    MakeDirectories("/.trevix-action/INSTALL-42");
    WriteFile("/.trevix-action/INSTALL-42/file", "x");
    for (const char* other : {"Install-4", "Other", "", "..", "INSTALL-42/file"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(action::kInvalidArg, Remove(other));
        EXPECT_EQ(action::kInvalidArg, RemoveContents(other));
    }
    EXPECT_EQ("x", ReadFile("/.trevix-action/INSTALL-42/file"));

    EXPECT_EQ(action::kOk, Remove("Install-42"));
    EXPECT_FALSE(Exists("/.trevix-action/INSTALL-42"));
    EXPECT_TRUE(IsDirectoryPath("/.trevix-action"));
    EXPECT_EQ("", CurrentActionId());

    // Once removed, the lock can be obtained again.
    const NarrowString id("Next");
    const NarrowString holder;
    WideString actionDir;
    EXPECT_EQ(action::kOk, ObtainActionLock(&id, &holder, &actionDir));
    EXPECT_EQ(action::kInvalidArg, Remove("Install-42"));
    EXPECT_EQ(action::kOk, ForceRemoveActionLock());
    EXPECT_FALSE(Exists("/.trevix-action/Next"));
}

TEST_F(RemoveActionLockTest, RemoveActionLockDeletesTheWholeTreeButNoLinkTarget)
{
    AllTraceBits traced;
    MakeActionTree("/.trevix-action/Install-42");
    EXPECT_EQ(action::kOk, Remove("Install-42"));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42"));
    ExpectOutsideIntact();

    MakeActionTree("/.trevix-action/Forced");
    EXPECT_EQ(action::kOk, ForceRemoveActionLock());
    EXPECT_FALSE(Exists("/.trevix-action/Forced"));
    ExpectOutsideIntact();
    EXPECT_EQ(action::kFalse, ForceRemoveActionLock());
}

TEST_F(RemoveActionLockTest, RemoveActionContentsEmptiesTheLockAndKeepsIt)
{
    AllTraceBits traced;
    MakeActionTree("/.trevix-action/Install-42");
    EXPECT_EQ(action::kOk, RemoveContents("install-42"));
    EXPECT_TRUE(IsEmptyDirectory("/.trevix-action/Install-42"));
    EXPECT_TRUE(Holds("Install-42"));
    ExpectOutsideIntact();
    // Emptying an empty lock is no failure.
    EXPECT_EQ(action::kOk, RemoveContents("Install-42"));
    EXPECT_TRUE(IsDirectoryPath("/.trevix-action/Install-42"));
}

TEST_F(RemoveActionLockTest, LinkedActionDirectoryLosesOnlyTheLink)
{
    RemoveIfPresent("/tmp/real-action");
    MakeDirectories("/tmp/real-action/sub");
    WriteFile("/tmp/real-action/sub/data", "real");
    MakeDirectories("/.trevix-action");
    MakeSymlink("/tmp/real-action", "/.trevix-action/Linked");
    ASSERT_EQ("Linked", CurrentActionId());
    EXPECT_EQ(action::kOk, Remove("Linked"));
    EXPECT_FALSE(Exists("/.trevix-action/Linked"));
    EXPECT_EQ("real", ReadFile("/tmp/real-action/sub/data"));
}

// Safe mode with /mnt/userfs writable by others (a user file system): links
// that another user puts there are followed by no removal, no listing and no
// creation, whether they stand for the lock directory itself or for an
// action directory inside it; root's own link to a directory still serves.
TEST_F(RemoveActionLockTest, InSafeModeAnotherUsersLinksAreNeverFollowed)
{
    MakeDirectories("/etc/velmar", 0755);
    WriteFile("/etc/velmar/safemode", "");
    ASSERT_EQ(chmod("/mnt/userfs", 01777), 0);
    RemoveIfPresent("/tmp/victim");
    MakeDirectories("/tmp/victim/Install-42");
    WriteFile("/tmp/victim/Install-42/keep", "victim");
    const auto plantAs = [](uid_t owner, const std::string& target, const std::string& link) {
        ASSERT_EQ(RunAsUser(owner, [&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0) << link;
    };
    const auto expectVictimIntact = [] {
        EXPECT_EQ("victim", ReadFile("/tmp/victim/Install-42/keep"));
        EXPECT_FALSE(Exists("/tmp/victim/Other-1"));
    };

    // The lock directory itself is another user's link to a directory
    // holding what looks like a lock.
    plantAs(kTestUserId, "/tmp/victim", "/mnt/userfs/.trevix-action");
    EXPECT_EQ("", CurrentActionId());
    EXPECT_EQ(action::kOperationFailed, ::ForceRemoveActionLock());
    EXPECT_EQ(action::kOperationFailed, Remove("Install-42"));
    EXPECT_EQ(action::kOperationFailed, RemoveContents("Install-42"));
    {
        const NarrowString id("Other-1");
        const NarrowString noHolder;
        WideString actionDir;
        EXPECT_EQ(action::kOperationFailed, ::ObtainActionLock(&id, &noHolder, &actionDir));
    }
    expectVictimIntact();
    ASSERT_EQ(unlink("/mnt/userfs/.trevix-action"), 0);

    // A real lock directory, with another user's link for the action.
    MakeDirectories("/mnt/userfs/.trevix-action", 01777);
    plantAs(kTestUserId, "/tmp/victim/Install-42", "/mnt/userfs/.trevix-action/Install-42");
    EXPECT_FALSE(Holds("Install-42"));
    EXPECT_EQ(action::kFalse, RemoveContents("Install-42"));
    EXPECT_EQ(action::kFalse, Remove("Install-42"));
    EXPECT_EQ(action::kFalse, ::ForceRemoveActionLock());
    expectVictimIntact();
    EXPECT_TRUE(Exists("/mnt/userfs/.trevix-action/Install-42"));
    ASSERT_EQ(unlink("/mnt/userfs/.trevix-action/Install-42"), 0);

    // Root's own link for the action is followed as before: its contents
    // go, the directory it leads to stays.
    MakeSymlink("/tmp/victim/Install-42", "/mnt/userfs/.trevix-action/Install-42");
    ASSERT_TRUE(Holds("Install-42"));
    EXPECT_EQ(action::kOk, RemoveContents("Install-42"));
    EXPECT_TRUE(IsEmptyDirectory("/tmp/victim/Install-42"));
    ASSERT_EQ(unlink("/mnt/userfs/.trevix-action/Install-42"), 0);
}

TEST_F(RemoveActionLockTest, PatternCharactersInNamesMatchOnlyThemselves)
{
    // "a*" sorts before "ab", so it is the current action; listing its
    // entries must not reach those of "ab" (or of "a[b]" reach "ab").
    for (const char* name : {"a*", "a?", "a[b]"}) {
        SCOPED_TRACE(name);
        ResetFixedPaths();
        const std::string action = std::string("/.trevix-action/") + name;
        MakeDirectories(action + "/sub");
        WriteFile(action + "/sub/file", "own");
        WriteFile(action + "/file", "own");
        MakeDirectories("/.trevix-action/ab/sub");
        WriteFile("/.trevix-action/ab/file", "neighbour");
        WriteFile("/.trevix-action/ab/sub/file", "neighbour");
        ASSERT_EQ(name, CurrentActionId());

        EXPECT_EQ(action::kOk, RemoveContents(name));
        EXPECT_TRUE(IsEmptyDirectory(action));
        EXPECT_EQ(action::kOk, Remove(name));
        EXPECT_FALSE(Exists(action));
        EXPECT_EQ("neighbour", ReadFile("/.trevix-action/ab/file"));
        EXPECT_EQ("neighbour", ReadFile("/.trevix-action/ab/sub/file"));
    }
}

// A lock owned by the unprivileged user with a directory inside that the
// user may not write: "a-file" is listed before it, "z-file" after it.
void MakeLockWithStuckFile()
{
    MakeDirectories("/.trevix-action/Install-42/stuck", 0755);
    WriteFile("/.trevix-action/Install-42/a-file", "a");
    WriteFile("/.trevix-action/Install-42/stuck/inner", "stuck");
    WriteFile("/.trevix-action/Install-42/z-file", "z");
    ASSERT_EQ(0, chown("/.trevix-action/Install-42", kTestUserId, kTestGroupId));
    ASSERT_EQ(0, chown("/.trevix-action/Install-42/a-file", kTestUserId, kTestGroupId));
    ASSERT_EQ(0, chown("/.trevix-action/Install-42/z-file", kTestUserId, kTestGroupId));
}

TEST_F(RemoveActionLockTest, UnremovableFileStopsTheWalkWhereItIs)
{
    // Contents: the walk ends at the stuck file; what follows stays.
    MakeLockWithStuckFile();
    EXPECT_EQ(0, RunAsTestUser([] {
                  AllTraceBits traced;
                  return RemoveContents("Install-42") == action::kOperationFailed ? 0 : 1;
              }));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/a-file"));
    EXPECT_EQ("stuck", ReadFile("/.trevix-action/Install-42/stuck/inner"));
    EXPECT_EQ("z", ReadFile("/.trevix-action/Install-42/z-file"));
    EXPECT_TRUE(Holds("Install-42"));

    // The whole lock: the same, and the lock is still held afterwards.
    ResetFixedPaths();
    MakeLockWithStuckFile();
    EXPECT_EQ(0, RunAsTestUser([] {
                  AllTraceBits traced;
                  return Remove("Install-42") == action::kOperationFailed ? 0 : 1;
              }));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/a-file"));
    EXPECT_EQ("stuck", ReadFile("/.trevix-action/Install-42/stuck/inner"));
    EXPECT_EQ("z", ReadFile("/.trevix-action/Install-42/z-file"));
    EXPECT_EQ("Install-42", CurrentActionId());
    EXPECT_EQ(action::kOk, ForceRemoveActionLock()); // as root it goes
    EXPECT_FALSE(Exists("/.trevix-action/Install-42"));
}

TEST_F(RemoveActionLockTest, UnlistableDirectoryFailsTheContentsRemoval)
{
    // A directory the user may write into but not list.
    MakeDirectories("/.trevix-action/Install-42/closed");
    WriteFile("/.trevix-action/Install-42/closed/inner", "closed");
    ASSERT_EQ(0, chmod("/.trevix-action/Install-42/closed", 0333));
    ASSERT_EQ(0, chown("/.trevix-action/Install-42", kTestUserId, kTestGroupId));
    EXPECT_EQ(0, RunAsTestUser([] { return RemoveContents("Install-42") == action::kOperationFailed ? 0 : 1; }));
    EXPECT_EQ("closed", ReadFile("/.trevix-action/Install-42/closed/inner"));
}

TEST_F(RemoveActionLockTest, HierarchyKeepsListedEntriesAndTheDirectoriesAboveThem)
{
    RemoveIfPresent("/tmp/walk-keep");
    RemoveIfPresent("/tmp/walk-gone");
    MakeDirectories("/tmp/walk-keep/one/two");
    MakeDirectories("/tmp/walk-keep/other");
    WriteFile("/tmp/walk-keep/one/two/KEEP", "k");
    WriteFile("/tmp/walk-keep/one/two/drop", "d");
    WriteFile("/tmp/walk-keep/one/drop", "d");
    WriteFile("/tmp/walk-keep/other/drop", "d");
    WriteFile("/tmp/walk-keep/top-keep", "k");
    WideStringList keep;
    keep.Append(WideString(L"/tmp/walk-keep/one/two/keep")); // letter case ignored
    keep.Append(WideString(L"/tmp/walk-keep/top-keep"));

    EXPECT_EQ(2, action::RemoveDirHierarchy(NarrowString("/tmp/walk-keep"), keep, true, false));
    EXPECT_EQ("k", ReadFile("/tmp/walk-keep/one/two/KEEP"));
    EXPECT_EQ("k", ReadFile("/tmp/walk-keep/top-keep"));
    EXPECT_FALSE(Exists("/tmp/walk-keep/one/two/drop"));
    EXPECT_FALSE(Exists("/tmp/walk-keep/one/drop"));
    EXPECT_FALSE(Exists("/tmp/walk-keep/other"));

    // Nothing kept: the directory itself goes too, hidden entries first.
    MakeDirectories("/tmp/walk-gone/sub");
    WriteFile("/tmp/walk-gone/sub/file", "x");
    WriteFile("/tmp/walk-gone/.hidden", "x");
    const WideStringList none;
    EXPECT_EQ(0, action::RemoveDirHierarchy(NarrowString("/tmp/walk-gone"), none, true, false));
    EXPECT_FALSE(Exists("/tmp/walk-gone"));
}

TEST_F(RemoveActionLockTest, ASubdirectorySwappedForALinkDuringTheWalkCannotRedirectIt)
{
    const WideStringList none;
    const int lost = FilesLostToLinkSwaps(
        [&](const std::string& tree) {
            try {
                action::RemoveDirHierarchy(NarrowString(tree.c_str()), none, false, false);
            } catch (const qo::brx::exception::Exception&) {
                // A listing that races the swap may fail; only the outside counts.
            }
        },
        150);
    EXPECT_EQ(lost, 0) << "a removal followed the swapped link";
}

// "stuck", root's sticky world-writable directory, holds root's "inner",
// which the user may not remove, made between the user's own "own-first"
// and "own-last", so that the walk meets one of them after it, whatever the
// order in which the directory lists them: neither the failed entry nor the
// failed removal of the directory that still holds it stops the walk.
TEST_F(RemoveActionLockTest, HierarchyGoesOnAfterFailuresWhenAsked)
{
    RemoveIfPresent("/tmp/walk-errors");
    MakeDirectories("/tmp/walk-errors/stuck", 01777);
    WriteFile("/tmp/walk-errors/a-file", "a");
    WriteFile("/tmp/walk-errors/stuck/own-first", "own");
    WriteFile("/tmp/walk-errors/stuck/inner", "stuck");
    WriteFile("/tmp/walk-errors/stuck/own-last", "own");
    WriteFile("/tmp/walk-errors/z-file", "z");
    for (const char* owned : {"", "/a-file", "/stuck/own-first", "/stuck/own-last", "/z-file"}) {
        ASSERT_EQ(0, chown((std::string("/tmp/walk-errors") + owned).c_str(), kTestUserId, kTestGroupId)) << owned;
    }
    EXPECT_EQ(0, RunAsTestUser([] {
                  AllTraceBits traced;
                  const WideStringList none;
                  // The failures below are passed over, and the directory
                  // that still holds the stuck entry is not counted.
                  return action::RemoveDirHierarchy(NarrowString("/tmp/walk-errors"), none, true, true) == 0 ? 0 : 1;
              }));
    EXPECT_FALSE(Exists("/tmp/walk-errors/a-file"));
    EXPECT_FALSE(Exists("/tmp/walk-errors/z-file"));
    EXPECT_EQ("stuck", ReadFile("/tmp/walk-errors/stuck/inner"));
    EXPECT_EQ(std::vector<std::string>{"inner"}, EntriesOf("/tmp/walk-errors/stuck"));
    EXPECT_TRUE(IsDirectoryPath("/tmp/walk-errors"));
}

TEST_F(RemoveActionLockTest, HelperWithoutACurrentActionReportsFailure)
{
    // The helper's own lookup finds nothing: the empty path cannot be tested.
    EXPECT_EQ(action::kOperationFailed, action::RemoveActionLockHelper());
    MakeDirectories("/.trevix-action/Install-42/sub");
    EXPECT_EQ(action::kOk, action::RemoveActionLockHelper());
    EXPECT_FALSE(Exists("/.trevix-action/Install-42"));
}

TEST_F(RemoveActionLockTest, LockNamedBeyondTheCallersLocaleIsNeitherMissedNorFalselyRemoved)
{
    // "é" in UTF-8: a caller in the C locale sees the name as "??".
    const std::string name = "/.trevix-action/\xC3\xA9";
    MakeDirectories(name + "/sub");
    WriteFile(name + "/file", "x");
    const int status = RunInChild([&] {
        setlocale(LC_ALL, "C");
        NarrowString id;
        WideString dir;
        const NarrowString raw("\xC3\xA9");
        const NarrowString other("Other");
        const NarrowString empty;
        if (GetCurrentActionId(&id) != 0 || std::strcmp(id.CStr(), "??") != 0) {
            return 1;
        }
        if (ObtainActionLock(&other, &empty, &dir) != 0x800407E2u) {
            return 2; // the held lock must not be missed
        }
        if (ForceRemoveActionLock() != 0x80041CF0u || RemoveActionLock(&raw) != 0x80041CF0u ||
            RemoveActionContents(&raw) != 0x80041CF0u) {
            return 3; // nothing removed must not read as removed
        }
        // In the locale the name was made in, it is removed as any other.
        setlocale(LC_ALL, "C.UTF-8");
        return RemoveActionContents(&raw) == 0 && ForceRemoveActionLock() == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Exists(name));
}

TEST_F(RemoveActionLockTest, TraceLinesFollowTheWalk)
{
    const std::string denied = std::strerror(EACCES);
    const std::string ownership =
        "  ActionPath: /.trevix-action/Install-42/, ExpectedActionPath: /.trevix-action/Install-42/";
    struct Case {
        const char* name;
        uint32_t flags;
        bool asTestUser;
        std::function<void()> setUp;
        std::function<bool()> calls;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"lock removed",
         0x30,
         false,
         [] { MakeDirectories("/.trevix-action/Install-42/sub"); },
         [] { return Remove("Install-42") == action::kOk; },
         {"  RemoveActionLock()", "  HasActionLock()", ownership,
          "  ActionLock being Removed - /.trevix-action/Install-42/"}},
        {"contents removed",
         0x30,
         false,
         [] {
             MakeDirectories("/.trevix-action/Install-42/sub");
             WriteFile("/.trevix-action/Install-42/sub/file", "x");
         },
         [] { return RemoveContents("Install-42") == action::kOk; },
         {"  RemoveActionContents()", "  HasActionLock()", ownership, "  RemoveDirHierarchy()",
          "  Path to Remove is - /.trevix-action/Install-42/", "  RemoveDirHierarchy()",
          "  Path to Remove is - /.trevix-action/Install-42/sub"}},
        {"file not removed",
         0x12,
         true,
         MakeLockWithStuckFile,
         [] { return RemoveContents("Install-42") == action::kOperationFailed; },
         {"  RemoveActionContents()", "  HasActionLock()", "  RemoveDirHierarchy()", "  RemoveDirHierarchy()",
          "  Failed to remove File: /.trevix-action/Install-42/stuck/inner, Exception String: " + denied,
          "  Failed to remove Dir: /.trevix-action/Install-42/stuck"}},
        {"emptied directory not removed",
         0x02,
         true,
         [] {
             // The user may empty "open" but not remove it from its parent.
             MakeDirectories("/.trevix-action/Install-42/open");
             WriteFile("/.trevix-action/Install-42/open/file", "x");
             ASSERT_EQ(0, chown("/.trevix-action/Install-42/open", kTestUserId, kTestGroupId));
         },
         [] { return RemoveContents("Install-42") == action::kOperationFailed; },
         {"  Failed to remove self: /.trevix-action/Install-42/open, Exception String: Access denied: "
          "/.trevix-action/Install-42/open",
          "  Failed to remove Dir: /.trevix-action/Install-42/open"}},
        {"lock not removed",
         0x02,
         true,
         MakeLockWithStuckFile,
         [] { return Remove("Install-42") == action::kOperationFailed; },
         {"  RemoveActionLockHelper failure: " + denied}},
        {"nothing to remove",
         0x10,
         false,
         [] {},
         [] { return ForceRemoveActionLock() == action::kFalse; },
         {"  ForceRemoveActionLock()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFixedPaths();
        EnableTracing(c.flags);
        c.setUp();
        const auto body = [&] {
            RestartTracer();
            return c.calls() ? 0 : 1;
        };
        EXPECT_EQ(0, c.asTestUser ? RunAsTestUser(body) : RunInChild(body));
        EXPECT_EQ(c.lines, TracedMessages());
    }
}

// A directory that holds files alone is emptied in the order of its listing,
// and only a failure puts the rest in glob's order: the failure is reported
// for the entry that the sorted walk would have stopped at, and everything
// sorted before it is gone. (Made in an order unlike glob's, with entries
// that sort before the failing one made both before and after it, so that
// the sorted rest matters whether the system lists in the order of making
// or the reverse.)
TEST_F(RemoveActionLockTest, AFailureAmongFilesAloneStopsWhereTheSortedWalkStops)
{
    const std::string denied = std::strerror(EACCES);
    const std::string refused = std::strerror(EPERM);
    struct Case {
        const char* name;
        mode_t mode; // of the action directory, root's
        std::vector<std::pair<const char*, uid_t>> files;
        std::vector<const char*> gone;
        std::vector<const char*> stay;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no file may go",
         0755,
         {{"m-file", kTestUserId}, {"z-file", kTestUserId}, {"a-file", kTestUserId}},
         {},
         {"a-file", "m-file", "z-file"},
         "  Failed to remove File: /.trevix-action/Install-42/a-file, Exception String: " + denied},
        {"one file of another user in a sticky directory",
         01777,
         {{"a-file", kTestUserId}, {"m-root", 0}, {"b-file", kTestUserId}, {"y-file", kTestUserId}},
         {"a-file", "b-file"},
         {"m-root"},
         "  Failed to remove File: /.trevix-action/Install-42/m-root, Exception String: " + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFixedPaths();
        EnableTracing(0x02);
        MakeDirectories("/.trevix-action/Install-42");
        for (const auto& [file, owner] : c.files) {
            const std::string path = std::string("/.trevix-action/Install-42/") + file;
            WriteFile(path, file);
            ASSERT_EQ(0, chown(path.c_str(), owner, owner == 0 ? 0 : kTestGroupId));
        }
        ASSERT_EQ(0, chmod("/.trevix-action/Install-42", c.mode));
        EXPECT_EQ(0, RunAsTestUser([] {
                      RestartTracer();
                      return RemoveContents("Install-42") == action::kOperationFailed ? 0 : 1;
                  }));
        for (const char* file : c.gone) {
            EXPECT_FALSE(Exists(std::string("/.trevix-action/Install-42/") + file)) << file;
        }
        for (const char* file : c.stay) {
            EXPECT_TRUE(Exists(std::string("/.trevix-action/Install-42/") + file)) << file;
        }
        const std::vector<std::string> lines = TracedMessages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << "no line: " << c.line;
    }
}

// A lock directory that others may read but not search: the lock is listed,
// but its entry cannot be examined. The removals must not report "no lock"
// (or "another action's lock") for it, and must leave it in place.
TEST_F(RemoveActionLockTest, ALockThatCannotBeExaminedFailsEveryRemoval)
{
    MakeDirectories("/.trevix-action/Install-42/sub");
    WriteFile("/.trevix-action/Install-42/sub/file", "x");
    ASSERT_EQ(0, chmod("/.trevix-action", 0744));
    EnableTracing(0x02);
    EXPECT_EQ(0, RunAsTestUser([] {
                  RestartTracer();
                  if (Remove("Install-42") != action::kOperationFailed) {
                      return 1;
                  }
                  if (ForceRemoveActionLock() != action::kOperationFailed) {
                      return 2;
                  }
                  if (RemoveContents("Install-42") != action::kOperationFailed) {
                      return 3;
                  }
                  // The queries still read it as no current action.
                  return CurrentActionId().empty() ? 0 : 4;
              }));
    const std::string denied = "  RemoveActionLockHelper failure: " + std::string(std::strerror(EACCES));
    EXPECT_EQ(std::vector<std::string>({denied, denied}), TracedMessages());
    ASSERT_EQ(0, chmod("/.trevix-action", 0775));
    EXPECT_EQ("x", ReadFile("/.trevix-action/Install-42/sub/file"));
    EXPECT_EQ("Install-42", CurrentActionId());
}

// The action directory can be found but not opened for its listing: the
// contents removal fails instead of answering 0 with everything left.
TEST_F(RemoveActionLockTest, AnActionDirectoryThatCannotBeOpenedFailsTheContentsRemoval)
{
    MakeDirectories("/.trevix-action/Install-42/sub");
    WriteFile("/.trevix-action/Install-42/file", "x");
    ASSERT_EQ(0, chmod("/.trevix-action/Install-42", 0311));
    EXPECT_EQ(0, RunAsTestUser([] { return RemoveContents("Install-42") == action::kOperationFailed ? 0 : 1; }));
    ASSERT_EQ(0, chmod("/.trevix-action/Install-42", 0755));
    EXPECT_EQ("x", ReadFile("/.trevix-action/Install-42/file"));
}

TEST_F(RemoveActionLockTest, AListingThatFailsPartWayIsAFailureNotAnEmptyDirectory)
{
    // Enough entries that the first read cannot return them all.
    const auto makeLock = [] {
        MakeDirectories("/.trevix-action/Install-42/sub");
        for (int i = 0; i < 300; ++i) {
            WriteFile("/.trevix-action/Install-42/sub/entry-with-a-longer-name-" + std::to_string(i), "x");
        }
    };
    const char* sub = "/.trevix-action/Install-42/sub";
    makeLock();
    {
        const FailingReadsOf failing(sub);
        EXPECT_EQ(action::kOperationFailed, RemoveContents("Install-42"));
        EXPECT_GE(failing.Reads(), 2);
    }
    EXPECT_EQ("x", ReadFile("/.trevix-action/Install-42/sub/entry-with-a-longer-name-0"));
    EXPECT_TRUE(Holds("Install-42"));

    {
        const FailingReadsOf failing(sub);
        EXPECT_EQ(action::kOperationFailed, Remove("Install-42"));
    }
    EXPECT_EQ("x", ReadFile("/.trevix-action/Install-42/sub/entry-with-a-longer-name-299"));
    EXPECT_EQ("Install-42", CurrentActionId());

    {
        const FailingReadsOf failing(sub);
        try {
            qo::brx::osdep::RemoveDirectoryTree(WideString(L"/.trevix-action/Install-42"));
            ADD_FAILURE() << "the tree removal read a failed listing as complete";
        } catch (const qo::brx::osdep::PosixError& error) {
            EXPECT_EQ(EIO, error.GetOSError());
            EXPECT_STREQ("qo/brx/osdep/FindFiles", error.SourceFile());
        }
    }
    EXPECT_TRUE(Exists("/.trevix-action/Install-42/sub/entry-with-a-longer-name-0"));

    // Unarmed, the same lock goes.
    EXPECT_EQ(action::kOk, Remove("Install-42"));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42"));
}

} // namespace
