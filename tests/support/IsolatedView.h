// Helpers for tests that run the real library against its fixed absolute
// paths inside the private file-system view that tests/sandbox/run-isolated
// builds. The test main refuses to run outside such a view, so nothing here
// can touch the machine's own /.trevix-action, /etc/velmar or /var/tmp/velmar.
#pragma once

#include "support/InsideIsolatedView.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>

namespace halvane {
namespace test {

// Accounts that the view provides.
constexpr uid_t kGxUserId = 4101;     // "gxuser", member of "qo"
constexpr gid_t kQoGroupId = 4102;    // "qo"
constexpr uid_t kTestUserId = 4103;   // "halvanetest", unprivileged, not in "qo"
constexpr gid_t kTestGroupId = 4103;


// Removes whatever the library may have created under its fixed paths and
// recreates the empty /mnt/userfs, so that every test starts from the same state.
void ResetFixedPaths();

// A test whose every case starts with ResetFixedPaths() and umask 022.
class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// Small file-system helpers; each fails the current test (ADD_FAILURE with
// the path and errno) when the system refuses.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
void MakeDirectories(const std::string& path, mode_t mode = 0755); // like mkdir -p, modes set exactly
void MakeSymlink(const std::string& target, const std::string& link);
bool Exists(const std::string& path);                               // lstat succeeds
mode_t ModeOf(const std::string& path);                             // permission bits (07777), lstat
uid_t OwnerOf(const std::string& path);
gid_t GroupOf(const std::string& path);

// Runs `body` in a forked child and returns its exit status, or 128 + the
// signal that ended it. The child never returns into the test framework.
int RunInChild(const std::function<int()>& body);

// The same, with the child switched to the unprivileged test user
// (uid/gid 4103, no supplementary groups) before `body` runs.
int RunAsTestUser(const std::function<int()>& body);

} // namespace test
} // namespace halvane
