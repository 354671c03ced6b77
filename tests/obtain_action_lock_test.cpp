// Tests of claiming the action lock on the real lock directory: the created
// directories and their modes, the holder directory, refusals before and
// after anything exists, the quirks of the first-entry lookup, and the state
// that each failure leaves behind.
#include "action/ExportFrame.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/TraceCapture.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;
namespace action = qo::action;

uint32_t Obtain(const char* id, const char* holder, WideString* actionDir)
{
    const NarrowString idText(id);
    const NarrowString holderText(holder);
    return ObtainActionLock(&idText, &holderText, actionDir);
}

std::string Narrow(const WideString& text) { return NarrowString(text).CStr(); }

bool IsDirectoryPath(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string CurrentActionId()
{
    NarrowString id;
    GetCurrentActionId(&id);
    return id.CStr();
}

class ObtainActionLockTest : public IsolatedTest {};

TEST_F(ObtainActionLockTest, CreatesTheLockWithExactModesWhateverTheUmask)
{
    ExpectLeftover("/.trevix-action/Install-42"); // the lock obtained
    // One case with the lock directory present and empty, one without it.
    for (const bool lockDirectoryPresent : {true, false}) {
        SCOPED_TRACE(lockDirectoryPresent ? "empty lock directory" : "no lock directory");
        ResetFixedPaths();
        if (lockDirectoryPresent) {
            MakeDirectories("/.trevix-action", 0755);
        }
        umask(077);
        WideString actionDir(L"previous");
        EXPECT_EQ(action::kOk, Obtain("Install-42", "", &actionDir));
        umask(022);
        EXPECT_EQ("/.trevix-action/Install-42/", Narrow(actionDir));
        EXPECT_EQ(0775u, ModeOf("/.trevix-action/Install-42"));
        // An existing lock directory keeps its mode; a new one gets 0775.
        EXPECT_EQ(lockDirectoryPresent ? 0755u : 0775u, ModeOf("/.trevix-action"));
        EXPECT_FALSE(Exists("/.trevix-action/Install-42/CustomActionLockHolder"));
        EXPECT_EQ("Install-42", CurrentActionId());
    }
}

TEST_F(ObtainActionLockTest, HolderDirectoryIsMadeWithTheUmaskApplied)
{
    ExpectLeftover("/.trevix-action/Install-42"); // the lock obtained, with its holder
    struct Case {
        mode_t umaskValue;
        mode_t holderMode;
    };
    for (const Case& c : {Case{022, 0700}, Case{077, 0700}, Case{0300, 0400}}) {
        SCOPED_TRACE(c.umaskValue);
        ResetFixedPaths();
        AllTraceBits traced;
        umask(c.umaskValue);
        WideString actionDir;
        EXPECT_EQ(action::kOk, Obtain("Install-42", "Updater", &actionDir));
        umask(022);
        EXPECT_EQ("/.trevix-action/Install-42/", Narrow(actionDir));
        EXPECT_EQ(0775u, ModeOf("/.trevix-action/Install-42"));
        const std::string holder = "/.trevix-action/Install-42/CustomActionLockHolder";
        ASSERT_TRUE(IsDirectoryPath(holder));
        EXPECT_EQ(c.holderMode, ModeOf(holder));
        // The holder's text is stored nowhere on disk.
        EXPECT_FALSE(Exists("/.trevix-action/Install-42/CustomActionLockHolder/Updater"));
        EXPECT_FALSE(Exists("/.trevix-action/Install-42/Updater"));
    }
}

TEST_F(ObtainActionLockTest, SecondObtainIsRefusedWhateverTheId)
{
    ExpectLeftover("/.trevix-action/Install-42"); // the lock obtained first
    WideString actionDir;
    ASSERT_EQ(action::kOk, Obtain("Install-42", "", &actionDir));
    for (const char* id : {"Install-42", "INSTALL-42", "Other"}) {
        SCOPED_TRACE(id);
        WideString second(L"stale text");
        EXPECT_EQ(action::kActionLockHeld, Obtain(id, "Updater", &second));
        EXPECT_TRUE(second.IsEmpty());
    }
    EXPECT_FALSE(Exists("/.trevix-action/Other"));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/CustomActionLockHolder"));
    EXPECT_EQ("Install-42", CurrentActionId());
}

TEST_F(ObtainActionLockTest, OnlyTheFirstListedEntryCountsAsALock)
{
    ExpectLeftover("/.trevix-action/c"); // obtained beside the file that hides b
    // A file sorts before the directory b, so no current action is found.
    MakeDirectories("/.trevix-action/b");
    WriteFile("/.trevix-action/a.txt", "x");
    WriteFile("/.trevix-action/b/work", "kept");

    WideString actionDir;
    EXPECT_EQ(action::kOk, Obtain("b", "", &actionDir));
    EXPECT_EQ("/.trevix-action/b/", Narrow(actionDir));
    EXPECT_EQ(0755u, ModeOf("/.trevix-action/b")); // accepted as it was
    EXPECT_EQ("kept", ReadFile("/.trevix-action/b/work"));

    EXPECT_EQ(action::kOk, Obtain("c", "", &actionDir));
    EXPECT_EQ("/.trevix-action/c/", Narrow(actionDir));
    EXPECT_EQ(0775u, ModeOf("/.trevix-action/c"));
    EXPECT_EQ("", CurrentActionId());
}

TEST_F(ObtainActionLockTest, RefusedIdsCreateNothing)
{
    AllTraceBits traced;
    // Names that begin with '.' are hidden from the lookup: a lock of one
    // would let the next caller obtain a second lock beside it.
    for (const char* id : {"", "/tmp/x", "..", ".", "a/b", "Install-42/", ".x", "...", ".Install-42"}) {
        SCOPED_TRACE(id);
        WideString actionDir(L"untouched");
        EXPECT_EQ(action::kInvalidArg, Obtain(id, "Updater", &actionDir));
        EXPECT_EQ("untouched", Narrow(actionDir));
    }
    EXPECT_FALSE(Exists("/.trevix-action"));
    EXPECT_FALSE(Exists("/tmp/x"));
    EXPECT_FALSE(Exists("/a"));
}

TEST_F(ObtainActionLockTest, NullPointersAreCheckedOutputFirst)
{
    ExpectLeftover("/.trevix-action/Install-42"); // the lock obtained
    const NarrowString empty;
    const NarrowString id("Install-42");
    EXPECT_EQ(action::kPointer, ObtainActionLock(&empty, &empty, nullptr));
    EXPECT_EQ(action::kPointer, ObtainActionLock(&id, &empty, nullptr));
    // A null id reads as an empty one; a null holder as no holder.
    WideString actionDir;
    EXPECT_EQ(action::kInvalidArg, ObtainActionLock(nullptr, &empty, &actionDir));
    EXPECT_FALSE(Exists("/.trevix-action"));
    EXPECT_EQ(action::kOk, ObtainActionLock(&id, nullptr, &actionDir));
    EXPECT_EQ("/.trevix-action/Install-42/", Narrow(actionDir));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/CustomActionLockHolder"));
}

TEST_F(ObtainActionLockTest, SafeModeMovesTheLockUnderUserfs)
{
    ExpectLeftover("/mnt/userfs/.trevix-action/Install-42"); // the lock obtained
    MakeDirectories("/etc/velmar");
    WriteFile("/etc/velmar/safemode", "");
    WideString actionDir;
    EXPECT_EQ(action::kOk, Obtain("Install-42", "", &actionDir));
    EXPECT_EQ("/mnt/userfs/.trevix-action/Install-42/", Narrow(actionDir));
    EXPECT_EQ(0775u, ModeOf("/mnt/userfs/.trevix-action"));
    EXPECT_FALSE(Exists("/.trevix-action"));
}

// In a child: obtaining Install-42 answers 0x80041CF0 and clears the output
// string.
int ObtainFailsAndClearsTheOutput()
{
    WideString dir(L"stale");
    const uint32_t result = Obtain("Install-42", "", &dir);
    CHILD_CHECK_EQ(action::kOperationFailed, result);
    CHILD_CHECK(dir.IsEmpty());
    return 0;
}

TEST_F(ObtainActionLockTest, CreationFailuresClearTheOutput)
{
    AllTraceBits traced;
    // The lock directory's place holds a file: nothing is found, and the
    // creation meets the file.
    WriteFile("/.trevix-action", "not a directory");
    WideString actionDir(L"stale");
    EXPECT_EQ(action::kOperationFailed, Obtain("Install-42", "", &actionDir));
    EXPECT_TRUE(actionDir.IsEmpty());
    EXPECT_EQ("not a directory", ReadFile("/.trevix-action"));

    // A lock directory the caller may not write into.
    ResetFixedPaths();
    MakeDirectories("/.trevix-action", 0755);
    EXPECT_EQ(0, RunAsTestUser(ObtainFailsAndClearsTheOutput));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42"));

    // The safe-mode marker cannot be examined: the lookup reads that as no
    // lock, then working out where to create it fails.
    ResetFixedPaths();
    MakeDirectories("/etc/velmar", 0700);
    EXPECT_EQ(0, RunAsTestUser(ObtainFailsAndClearsTheOutput));
    EXPECT_FALSE(Exists("/.trevix-action"));
}

TEST_F(ObtainActionLockTest, FailedHolderDirectoryLeavesTheLockHeld)
{
    // A file system with room for one more inode: the lock directory fits,
    // its holder directory does not.
    MakeDirectories("/.trevix-action", 0775);
    ASSERT_EQ(0, mount("tmpfs", "/.trevix-action", "tmpfs", 0, "nr_inodes=2,mode=0775")) << std::strerror(errno);
    WideString actionDir(L"stale");
    EXPECT_EQ(action::kOperationFailed, Obtain("Install-42", "Updater", &actionDir));
    EXPECT_TRUE(actionDir.IsEmpty());
    EXPECT_TRUE(Exists("/.trevix-action/Install-42"));
    EXPECT_FALSE(Exists("/.trevix-action/Install-42/CustomActionLockHolder"));

    EXPECT_EQ(action::kActionLockHeld, Obtain("Install-43", "", &actionDir));
    EXPECT_EQ(action::kOk, ForceRemoveActionLock());
    EXPECT_EQ(action::kOk, Obtain("Install-43", "", &actionDir));
    EXPECT_EQ("/.trevix-action/Install-43/", Narrow(actionDir));
    EXPECT_EQ(0, umount("/.trevix-action")) << std::strerror(errno);
}

TEST_F(ObtainActionLockTest, TraceLinesNameIdsHolderAndPaths)
{
    struct Case {
        const char* name;
        uint32_t flags;
        std::function<void()> setUp;
        std::function<bool()> calls;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"created with a holder",
         0x30,
         [] {},
         [] {
             WideString dir;
             return Obtain("Install-42", "Updater", &dir) == action::kOk;
         },
         {"  ObtainActionLock()", "  id: Install-42, customLockHolder: Updater", "  Existing ActionDir: ",
          "  New ActionDir: /.trevix-action/Install-42/ created", "  Using Custom Lock Holder",
          "  CustomLockHolder: Updater. Custom Lock Directory - /.trevix-action/Install-42/CustomActionLockHolder/ "
          "created."}},
        {"held",
         0x30,
         [] { MakeDirectories("/.trevix-action/Install-42"); },
         [] {
             WideString dir;
             return Obtain("Other", "", &dir) == action::kActionLockHeld;
         },
         {"  ObtainActionLock()",
          "  id: Other, customLockHolder: ", "  Existing ActionDir: /.trevix-action/Install-42/", "  ActionDir Empty"}},
        {"refused id, entry line only",
         0x10,
         [] {},
         [] {
             WideString dir;
             return Obtain("a/b", "", &dir) == action::kInvalidArg;
         },
         {"  ObtainActionLock()"}},
        {"creation failed",
         0x32,
         [] { WriteFile("/.trevix-action", "file"); },
         [] {
             WideString dir;
             return Obtain("Install-42", "Updater", &dir) == action::kOperationFailed;
         },
         {"  ObtainActionLock()", "  id: Install-42, customLockHolder: Updater", "  Existing ActionDir: ",
          "  Caught Exception trying to create directory: /.trevix-action/Install-42/, customLockHolder: Updater"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFixedPaths();
        EnableTracing(c.flags);
        c.setUp();
        EXPECT_EQ(0, RunInChild([&] {
                      RestartTracer();
                      CHILD_CHECK(c.calls());
                      return 0;
                  }));
        EXPECT_EQ(c.lines, TracedMessages());
    }
}

} // namespace

namespace {

void RemoveIfPresent(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
}

// An obtain in a child that strace kills at the `nth` call named `call`.
void ObtainKilledAt(const char* call, int nth)
{
    const std::string inject = std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(nth);
    const TracedRun run = RunTraced(
        [] {
            WideString actionDir;
            return Obtain("Install-42", "", &actionDir) == 0 ? 0 : 1;
        },
        {"-e", std::string("trace=") + call, "-e", inject});
    EXPECT_EQ(run.status, 128 + SIGKILL) << call << " " << nth;
}

} // namespace

// Killed at any step of making the lock directory or the action directory,
// an obtain leaves nothing under either name with another mode than the one
// it gives (each is made under a temporary name, given its mode, synced, then
// put in place), and the next obtain makes both with exactly 0775 and removes
// the temporary that the killed one left.
TEST_F(ObtainActionLockTest, AKilledObtainLeavesNoDirectoryWithAnotherMode)
{
    ExpectLeftover("/.trevix-action/Install-42"); // the lock the last obtain takes
    const struct {
        const char* call;
        int nth;
        bool lockDirectoryMissing;
    } cases[] = {
        {"fchmod", 1, false}, {"fsync", 1, false},    {"renameat2", 1, false}, {"fsync", 1, true},
        {"fchmod", 1, true},  {"renameat2", 1, true}, {"fchmod", 2, true},     {"renameat2", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth) +
                     (c.lockDirectoryMissing ? ", no lock directory" : ""));
        RemoveIfPresent("/.trevix-action");
        if (!c.lockDirectoryMissing) {
            MakeDirectories("/.trevix-action", 0775);
        }
        ::umask(077);
        ObtainKilledAt(c.call, c.nth);
        ::umask(022);
        for (const char* path : {"/.trevix-action", "/.trevix-action/Install-42"}) {
            if (Exists(path)) {
                EXPECT_EQ(0775u, ModeOf(path)) << path;
            }
        }
        WideString actionDir;
        EXPECT_EQ(action::kOk, Obtain("Install-42", "", &actionDir));
        EXPECT_EQ(0775u, ModeOf("/.trevix-action"));
        EXPECT_EQ(0775u, ModeOf("/.trevix-action/Install-42"));
        // What the killed call left under a temporary name (hidden, its
        // maker gone) the next obtain has removed.
        for (const char* directory : {"/", "/.trevix-action"}) {
            for (const std::string& entry : EntriesOf(directory)) {
                EXPECT_NE(entry.rfind(".~hv.", 0), 0u) << directory << ": " << entry;
            }
        }
    }
}
