// Tests of publication: what is made appears whole, with its mode, under its
// name or not at all; an abandoned temporary goes (only while it is still its
// maker's own); and the sweep removes exactly the temporaries whose makers are
// provably gone. /tmp is not cleared between cases, so every case works in
// its own directory.
#include "brx/osdep/Publication.h"

#include "brx/osdep/UniqueFd.h"
#include "support/IsolatedView.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvane::test;
using qo::brx::osdep::ModeRule;
using qo::brx::osdep::Placing;
using qo::brx::osdep::Publication;
using qo::brx::osdep::PublishedKind;
using qo::brx::osdep::RemoveDeadTemporaries;
using qo::brx::osdep::UniqueFd;

namespace {

class PublicationTest : public IsolatedTest {};

UniqueFd OpenDirectory(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)); }

std::vector<std::string> HiddenTemporaries(const std::string& directory)
{
    std::vector<std::string> found;
    for (const std::string& entry : EntriesOf(directory)) {
        if (entry.rfind(".~hv.", 0) == 0) {
            found.push_back(entry);
        }
    }
    return found;
}

// What a maker's tag holds, read here from /proc on its own.
struct Tag {
    uint64_t boot = 0;
    uint64_t pidNamespace = 0;
    uint32_t pid = 0;
};

Tag ThisProcess()
{
    Tag tag;
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    bootFile >> boot;
    std::string hex;
    for (const char c : boot) {
        if (c != '-' && hex.size() < 16) {
            hex += c;
        }
    }
    tag.boot = std::stoull(hex, nullptr, 16);
    char link[64] = {};
    EXPECT_GT(::readlink("/proc/self/ns/pid", link, sizeof link - 1), 0);
    std::sscanf(link, "pid:[%" SCNu64 "]", &tag.pidNamespace);
    tag.pid = static_cast<uint32_t>(::getpid());
    return tag;
}

std::string NameOf(const Tag& tag, uint64_t random = 0x0123456789abcdef)
{
    char name[128];
    std::snprintf(name, sizeof name, ".~hv.%016" PRIx64 ".%" PRIu64 ".%" PRIu32 ".%016" PRIx64, tag.boot,
                  tag.pidNamespace, tag.pid, random);
    return name;
}

// The id of a process that has run and been reaped.
uint32_t GonePid()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<uint32_t>(child);
}

} // namespace

// Made under umask 077, a directory appears under its name with exactly the
// mode asked for, and a file replaces the one there; nothing hidden is left.
// A name that is taken answers EEXIST and keeps what it names.
TEST_F(PublicationTest, WhatIsPublishedAppearsWholeUnderItsName)
{
    const std::string dir = "/tmp/publish";
    MakeDirectories(dir, 0755);
    const UniqueFd parent = OpenDirectory(dir);
    ASSERT_TRUE(parent.IsValid());
    const mode_t oldMask = ::umask(077);
    {
        Publication lock;
        ASSERT_EQ(lock.Begin(parent.Get(), PublishedKind::kDirectory, 0775, ModeRule::kExact), 0);
        ASSERT_EQ(lock.MakeDirectoryInside("inner", 0700), 0);
        EXPECT_FALSE(Exists(dir + "/made"));
        ASSERT_EQ(lock.Commit("made", Placing::kNoReplace), 0);
    }
    {
        Publication file;
        ASSERT_EQ(file.Begin(parent.Get(), PublishedKind::kFile, 0644, ModeRule::kExact), 0);
        ASSERT_EQ(::write(file.Descriptor(), "new\n", 4), 4);
        WriteFile(dir + "/summary", "old\n", 0600);
        ASSERT_EQ(file.Commit("summary", Placing::kReplace), 0);
    }
    ::umask(oldMask);
    EXPECT_EQ(ModeOf(dir + "/made"), 0775u);
    EXPECT_TRUE(Exists(dir + "/made/inner"));
    EXPECT_EQ(ReadFile(dir + "/summary"), "new\n");
    EXPECT_EQ(ModeOf(dir + "/summary"), 0644u);

    WriteFile(dir + "/taken", "someone's\n", 0600);
    {
        Publication late;
        ASSERT_EQ(late.Begin(parent.Get(), PublishedKind::kDirectory, 0775, ModeRule::kExact), 0);
        ASSERT_EQ(late.MakeDirectoryInside("inner", 0700), 0);
        EXPECT_EQ(late.Commit("taken", Placing::kNoReplace), EEXIST);
    }
    EXPECT_EQ(ReadFile(dir + "/taken"), "someone's\n");
    EXPECT_EQ(HiddenTemporaries(dir), std::vector<std::string>{});
}

// An uncommitted publication removes its temporary, but not what another
// process put at that name since.
TEST_F(PublicationTest, AnAbandonedTemporaryGoesOnlyWhileItIsItsOwn)
{
    const std::string dir = "/tmp/abandon";
    MakeDirectories(dir, 0755);
    const UniqueFd parent = OpenDirectory(dir);
    {
        Publication left;
        ASSERT_EQ(left.Begin(parent.Get(), PublishedKind::kFile, 0666, ModeRule::kExact), 0);
        EXPECT_EQ(HiddenTemporaries(dir).size(), 1u);
    }
    EXPECT_EQ(HiddenTemporaries(dir), std::vector<std::string>{});
    std::string name;
    {
        Publication swapped;
        ASSERT_EQ(swapped.Begin(parent.Get(), PublishedKind::kFile, 0666, ModeRule::kExact), 0);
        name = swapped.TemporaryName();
        ASSERT_EQ(::rename((dir + "/" + name).c_str(), (dir + "/moved").c_str()), 0);
        WriteFile(dir + "/" + name, "another file\n", 0644);
    }
    EXPECT_EQ(ReadFile(dir + "/" + name), "another file\n");
}

// Which leftovers the sweep removes: only those whose makers cannot be alive.
TEST_F(PublicationTest, TheSweepRemovesOnlyTemporariesOfGoneMakers)
{
    const Tag self = ThisProcess();
    Tag earlierBoot = self;
    earlierBoot.boot ^= 1;
    Tag gone = self;
    gone.pid = GonePid();
    Tag otherProcess = self;
    otherProcess.pid = 1; // the view's first process: alive, though no maker
    Tag otherNamespace = gone;
    otherNamespace.pidNamespace += 1;
    const std::string tagged = NameOf(self);
    const struct {
        const char* what;
        std::string name;
        bool removed;
    } cases[] = {
        {"made in an earlier boot", NameOf(earlierBoot), true},
        {"its process gone", NameOf(gone), true},
        {"its process id running another process", NameOf(otherProcess), false},
        {"its maker alive", NameOf(self), false},
        {"made in another PID namespace", NameOf(otherNamespace), false},
        {"without a tag", ".~hv.u.0123456789abcdef", false},
        {"a tag cut short", tagged.substr(0, tagged.rfind('.')), false},
        {"no temporary at all", ".hidden", false},
    };
    const std::string dir = "/tmp/sweep";
    MakeDirectories(dir, 0755);
    for (const auto& c : cases) {
        WriteFile(dir + "/" + c.name, "x", 0600);
    }
    // Directories of a gone maker: one holding only an empty directory goes
    // whole; one holding a file stays. A link at a gone maker's name goes,
    // never what it leads to.
    const std::string emptyish = dir + "/" + NameOf(gone, 1);
    MakeDirectories(emptyish + "/CustomActionLockHolder", 0700);
    const std::string full = dir + "/" + NameOf(gone, 2);
    MakeDirectories(full, 0700);
    WriteFile(full + "/kept", "x", 0600);
    const std::string link = dir + "/" + NameOf(gone, 3);
    MakeDirectories("/tmp/sweep-target/inside", 0755);
    MakeSymlink("/tmp/sweep-target", link);

    const UniqueFd parent = OpenDirectory(dir);
    RemoveDeadTemporaries(parent.Get());
    for (const auto& c : cases) {
        EXPECT_EQ(!Exists(dir + "/" + c.name), c.removed) << c.what;
    }
    EXPECT_FALSE(Exists(emptyish));
    EXPECT_TRUE(Exists(full + "/kept"));
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(Exists("/tmp/sweep-target/inside"));
}

// Where /proc hides other users' processes (hidepid), an unprivileged sweep
// still keeps the temporary of root's live maker.
TEST_F(PublicationTest, AMakerThatProcHidesIsKept)
{
    const std::string dir = "/tmp/hidden";
    MakeDirectories(dir, 0777);
    const std::string name = dir + "/" + NameOf(ThisProcess());
    WriteFile(name, "x", 0600);
    ASSERT_EQ(::mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=2"), 0) << std::strerror(errno);
    const int status = RunAsTestUser([&] {
        const UniqueFd parent = OpenDirectory(dir);
        RemoveDeadTemporaries(parent.Get());
        return 0;
    });
    ASSERT_EQ(::mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=0"), 0) << std::strerror(errno);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Exists(name));
}
