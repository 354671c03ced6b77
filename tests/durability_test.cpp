// The order of writes and syncs that makes each answer of the lock's changing
// calls last through a power cut, as the system calls of one call show it:
// what is made is complete and synced before it takes its name, and the
// directory that holds it is synced before the answer; a removal is followed
// by a sync of the directory that held the lock. (The power-cut test in the
// ARM guest judges what a cut leaves; this checks the order on every build.)
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;

namespace {

class DurabilityTest : public BoundedIsolatedTest {};

// One traced line as the step it is; empty for what the order does not
// concern (the mutex's own calls, and a call that failed: the removal's first
// rmdir of a lock that is not empty).
std::string StepOf(const std::string& line)
{
    const auto has = [&](const char* part) { return line.find(part) != std::string::npos; };
    const std::string call = line.substr(0, line.find('('));
    if (has(" = -1 ")) {
        return "";
    }
    if (call == "mkdirat") {
        return has("\".~hv.") ? "mkdir temporary" : has("CustomActionLockHolder") ? "mkdir holder" : "mkdir " + line;
    }
    if (call == "fchmod") {
        return has("/.~hv.") ? "fchmod temporary" : "";
    }
    if (call == "fsync") {
        return has("/.~hv.") ? "fsync temporary" : has("</.trevix-action>") ? "fsync lock directory" : "fsync " + line;
    }
    if (call == "renameat2") {
        return has("\"Install-42\"") && has("RENAME_NOREPLACE") ? "rename into place" : "rename " + line;
    }
    if (call == "unlinkat") {
        return has("\"Install-42\"") ? "rmdir lock" : "unlink inside";
    }
    return "";
}

std::vector<std::string> StepsOf(const std::function<int()>& call)
{
    int status = -1;
    std::vector<std::string> steps;
    for (const std::string& line : SystemCallsOf(call, "mkdirat,fchmod,fsync,renameat2,unlinkat", status)) {
        const std::string step = StepOf(line);
        if (!step.empty()) {
            steps.push_back(step);
        }
    }
    EXPECT_EQ(status, 0) << "the traced call did not answer 0";
    return steps;
}

int Obtain(const char* holder)
{
    const NarrowString id("Install-42");
    const NarrowString holderText(holder);
    WideString actionDir;
    return ObtainActionLock(&id, &holderText, &actionDir) == 0 ? 0 : 1;
}

} // namespace

TEST_F(DurabilityTest, EveryChangeIsOnTheDeviceBeforeTheAnswer)
{
    MakeDirectories("/.trevix-action", 0775);
    ASSERT_EQ(ForceRemoveActionLock(), 1u); // the request's lock file made before any traced call

    EXPECT_EQ(StepsOf([] { return Obtain(""); }),
              (std::vector<std::string>{"mkdir temporary", "fchmod temporary", "fsync temporary", "rename into place",
                                        "fsync lock directory"}));
    EXPECT_EQ(StepsOf([] {
                  const NarrowString id("Install-42");
                  return RemoveActionLock(&id) == 0 ? 0 : 1;
              }),
              (std::vector<std::string>{"rmdir lock", "fsync lock directory"}));

    // The holder directory is made inside the lock before the lock appears.
    EXPECT_EQ(StepsOf([] { return Obtain("Updater"); }),
              (std::vector<std::string>{"mkdir temporary", "fchmod temporary", "mkdir holder", "fsync temporary",
                                        "rename into place", "fsync lock directory"}));
    WriteFile("/.trevix-action/Install-42/CustomActionLockHolder/progress", "x");
    EXPECT_EQ(StepsOf([] { return ForceRemoveActionLock() == 0 ? 0 : 1; }),
              (std::vector<std::string>{"unlink inside", "unlink inside", "rmdir lock", "fsync lock directory"}));
}
