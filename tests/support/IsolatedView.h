// Helpers for tests that run the real library against its fixed absolute
// paths inside the private file-system view that tests/sandbox/run-isolated
// builds. The test main refuses to run outside such a view, so nothing here
// can touch the machine's own /.trevix-action, /etc/velmar or /var/tmp/velmar.
#pragma once

#include "support/ChildCheck.h"
#include "support/FixedPaths.h"
#include "support/InsideIsolatedView.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvane {
namespace test {

// Removes whatever the library may have created under its fixed paths and
// recreates the empty /mnt/userfs, so that every test starts from the same state.
void ResetFixedPaths();

// A test whose every case starts with ResetFixedPaths(), umask 022 and a
// fresh, empty /tmp of its own (a tmpfs mounted over /tmp for the case and
// taken away after it), and fails when it leaves something behind in the
// fixed paths that it did not expect to leave.
//
// Expected to remain, without a word from the case:
//   - what the case made itself with WriteFile, MakeDirectories and
//     MakeSymlink (also in a child it forked);
//   - what the library keeps by design: the lock directories "/.trevix-action"
//     and "/mnt/userfs/.trevix-action" themselves, the shared directory
//     "/var/tmp/velmar/shared" with "mutex" and the lock files of the named
//     mutexes in it, the last-action summary "/etc/velmar/share/lastAction.xml",
//     and trace log files below /etc/velmar with the directories that hold
//     them (the log directory can be configured).
// Everything else that appeared fails the case, one failure naming each path.
// The check runs when the fixture is destroyed, after every TearDown, so a
// derived fixture's TearDown may still clean up.
class IsolatedTest : public ::testing::Test {
protected:
    ~IsolatedTest() override;
    void SetUp() override;

    // The case leaves `path` and everything below it on purpose.
    void ExpectLeftover(const std::string& path);

    // The case's point is to leave state: no leftover check for it.
    void KeepFixedPaths();

private:
    bool freshTmp = false;
    std::vector<std::string> keptInTmp; // trees of the view bound into the fresh /tmp
    std::string workingDirectory;       // at the start of the case
    bool checkLeftovers = false;
    std::set<std::string> before;
    std::set<std::string> leftovers; // declared with ExpectLeftover
};

// Records `path` as made by the running isolated case, from its process or a
// child forked from it (WriteFile and the other helpers call this).
void ExpectedByTheCase(const std::string& path);

// Every path at and below the fixed paths (symbolic links not followed), sorted.
std::set<std::string> ListFixedPaths();

// Small file-system helpers; each fails the current test (ADD_FAILURE with
// the path and errno) when the system refuses.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
void MakeDirectories(const std::string& path, mode_t mode = 0755); // like mkdir -p, modes set exactly
void MakeSymlink(const std::string& target, const std::string& link);
// Removes `path` and everything below it, as rm -rf does: links are removed,
// never followed; a missing path is no failure. Test set-up walks the tree
// itself (nftw), not through the library's removal.
void RemoveTree(const std::string& path);
// The names in a directory, "." and ".." left out, sorted.
std::vector<std::string> EntriesOf(const std::string& directory);
bool Exists(const std::string& path);   // lstat succeeds
mode_t ModeOf(const std::string& path); // permission bits (07777), lstat
uid_t OwnerOf(const std::string& path);
gid_t GroupOf(const std::string& path);

// Runs `body` in a forked child and returns its exit status, or 128 + the
// signal that ended it. The child never returns into the test framework; it
// reports failed conditions with CHILD_CHECK (support/ChildCheck.h), whose
// texts fail the running case.
int RunInChild(const std::function<int()>& body);

// The same, with the child switched to the unprivileged test user
// (uid/gid 4103, no supplementary groups) before `body` runs.
int RunAsTestUser(const std::function<int()>& body);

// The same as gxuser (uid/gid 4101, with its group qo as a supplementary group).
int RunAsGxUser(const std::function<int()>& body);

// RunAsTestUser for kTestUserId, RunAsGxUser for kGxUserId.
int RunAsUser(uid_t user, const std::function<int()>& body);

} // namespace test
} // namespace halvane
