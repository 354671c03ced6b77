// The program that run-crash-test runs to prepare a state, make the measured
// call (which strace kills at one of its system calls) and judge what the
// killed call left on the library's real fixed paths.
//
//   crash_driver prepare SCENARIO MODE   the state before the measured call
//   crash_driver act SCENARIO            the measured call, as the process's
//                                        first call into the library
//   crash_driver judge SCENARIO MODE     the judgement of what is left
//
//   SCENARIO  obtain | remove | force-remove | remove-contents | convert |
//             tool-obtain | tool-run   (the tool scenarios are prepared and
//             judged here; the runner starts the tool itself for the act)
//   MODE      made   the shared directories, /etc/velmar/share and (for the
//                    lock exports) the lock directory already made by the
//                    library's own calls;
//             bare   nothing made yet: the measured call makes it.
//
// The act lies between write(-1, "halvane-crash-window-begin") and
// write(-1, "halvane-crash-window-end"): both fail with EBADF, touch nothing
// and show in the strace log, so that the runner finds the window.
//
// The judge prints, one item a line:
//   finding CLASS: TEXT   a fault (the runner fails the test)
//   note CLASS: TEXT      worth reporting, not a fault
//   done                  the judgement is complete
// Classes of findings:
//   old-or-new           the killed call left neither the state before it
//                        nor the one after it (a lock half made, a wrong type)
//   record-summary       the action's result is lost: the record consumed
//                        and no complete summary with its owner and mode
//   unprivileged-blocked the first serialised call of the unprivileged user
//                        halvanetest after the kill failed
//   next-call            the next call of the same kind, as root, gave a
//                        wrong answer or a wrong effect
//   stuck-mode           after that next call a directory or file of the
//                        library still has a wrong type, owner or mode
// Classes of notes:
//   mode-at-kill         a wrong mode right after the kill that kept the
//                        unprivileged user out of nothing, and that the next
//                        calls repaired in place or removed with its directory
//                        (a lock left by a killed ObtainActionLock was never
//                        handed to anyone: its holder removes it)
//   converted-twice      the new summary is complete but the record is still
//                        there: the next conversion converts it again
//   stray                an entry that is neither the old nor the new state
//                        is still there after the next calls
#include "support/FixedPaths.h"
#include "support/InsideIsolatedView.h"
#include "support/PlainFiles.h"
#include "support/SummaryLine.h"

#include <halvane/Halvane.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qo::brx::NarrowString;
using qo::brx::WideString;

using namespace halvane::test;
using namespace halvane::test::plain;

const std::string kLock = kLockRoot + "/Install-42";
const std::string kHolder = kLock + "/CustomActionLockHolder";

// The modes the library gives what it makes.
constexpr mode_t kLockDirectoryMode = 0775;
constexpr mode_t kSharedDirectoryMode = 01777;
constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kSummaryMode = 0664;

const char kRecordText[] = "<Action Id=\"17\" ActionType=\"Install\" Owner=\"tester\"/>\n";
const char kOldRecordText[] = "<Action Id=\"16\" ActionType=\"Warm\"/>\n";

const NarrowString kId("Install-42");
const NarrowString kHolderName("Updater");

enum class Mode { kMade, kBare };

void Say(const char* kind, const std::string& cls, const std::string& text)
{
    std::printf("%s %s: %s\n", kind, cls.c_str(), text.c_str());
}
void Finding(const std::string& cls, const std::string& text) { Say("finding", cls, text); }
void Note(const std::string& cls, const std::string& text) { Say("note", cls, text); }

std::string Octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// --- Plain file-system helpers (no library call) ---------------------------

// A directory of root's with exactly this mode and group.
void MakeRootDir(const std::string& path, mode_t mode, gid_t group = 0)
{
    MakeDir(path, mode);
    Check(chown(path.c_str(), 0, group) == 0, path);
}

bool Stat(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

// "dir 0775 0:0", "file 0644 0:0 1 link", "absent".
std::string Describe(const std::string& path)
{
    struct stat st;
    if (!Stat(path, st)) {
        return "absent";
    }
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
    std::string text =
        std::string(type) + " " + Octal(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) {
        text += " " + std::to_string(st.st_nlink) + " links";
    }
    return text;
}

// The directories that hold the library's top directories, with the part of
// a name that marks an entry as the library's: a directory made under a
// temporary name beside its final one carries the final name in it.
struct Beside {
    const char* parent;
    const char* mark;
    const char* real;
};
const Beside kBesides[] = {
    {"/", "trevix-action", ".trevix-action"},
    {"/etc", "velmar", "velmar"},
    {"/var/tmp", "velmar", "velmar"},
};

// Entries beside the real top directories that carry their name.
std::vector<std::string> EntriesBeside()
{
    std::vector<std::string> paths;
    for (const Beside& beside : kBesides) {
        for (const std::string& name : Entries(beside.parent)) {
            if (name != beside.real && name.find(beside.mark) != std::string::npos) {
                paths.push_back(std::string(beside.parent) + (beside.parent[1] != '\0' ? "/" : "") + name);
            }
        }
    }
    return paths;
}

// --- The library's own steps used to prepare and to heal ---------------------

uint32_t Obtain(const NarrowString& holder)
{
    WideString dir;
    return ::ObtainActionLock(&kId, &holder, &dir);
}

uint32_t Convert()
{
    NarrowString type;
    return ::ConvertCurrentActionProgress(&type);
}

// The lock with a few entries: files, a hidden file, a subdirectory with a
// file, and the holder directory.
const std::set<std::string> kLockEntries = {"a.txt", ".hidden", "sub", "CustomActionLockHolder"};

void HoldLockWithEntries()
{
    MakeRootDir(kLockRoot, kLockDirectoryMode);
    MakeRootDir(kLock, kLockDirectoryMode);
    PutFile("/.trevix-action/Install-42/a.txt", "a\n");
    PutFile("/.trevix-action/Install-42/.hidden", "h\n");
    MakeRootDir("/.trevix-action/Install-42/sub", 0755);
    PutFile("/.trevix-action/Install-42/sub/b.txt", "b\n");
    MakeRootDir(kHolder, 0700);
}

bool IsObtainScenario(const std::string& s) { return s == "obtain" || s == "tool-obtain" || s == "tool-run"; }
bool IsRemoveScenario(const std::string& s) { return s == "remove" || s == "force-remove"; }

void Prepare(const std::string& scenario, Mode mode)
{
    umask(022);
    RemoveTree(kLockRoot);
    RemoveTree(kEtcDirectory);
    RemoveTree(kSharedTop);
    RemoveTree("/root/velmar");
    // What an earlier kill left beside them: a run must start from the same
    // state to make the same calls.
    for (const std::string& path : EntriesBeside()) {
        RemoveTree(path.c_str());
    }
    if (mode == Mode::kMade || scenario == "convert") {
        MakeRootDir(kEtcDirectory, 0755);
        MakeRootDir(kShare, 0775, kQoGroupId);
    }
    if (mode == Mode::kMade) {
        // The shared tree and its lock file, and a summary of an earlier
        // action, as the library makes them.
        PutFile(kRecord, kOldRecordText);
        Check(Convert() == HALVANE_S_OK, "the preparing conversion");
        if (IsObtainScenario(scenario)) {
            // The lock directory, left behind by an earlier action.
            Check(Obtain(NarrowString()) == HALVANE_S_OK, "the preparing ObtainActionLock");
            Check(::RemoveActionLock(&kId) == HALVANE_S_OK, "the preparing RemoveActionLock");
        }
    }
    if (IsRemoveScenario(scenario) || scenario == "remove-contents") {
        HoldLockWithEntries();
    }
    if (scenario == "convert") {
        PutFile(kRecord, kRecordText);
    }
}

void Mark(const char* text)
{
    const ssize_t ignored = write(-1, text, std::strlen(text));
    (void)ignored;
}

int Act(const std::string& scenario)
{
    umask(022);
    std::function<uint32_t()> call;
    if (scenario == "obtain") {
        call = [] { return Obtain(kHolderName); };
    } else if (scenario == "remove") {
        call = [] { return ::RemoveActionLock(&kId); };
    } else if (scenario == "force-remove") {
        call = [] { return ::ForceRemoveActionLock(); };
    } else if (scenario == "remove-contents") {
        call = [] { return ::RemoveActionContents(&kId); };
    } else if (scenario == "convert") {
        call = [] { return Convert(); };
    } else {
        std::fprintf(stderr, "crash_driver: no act for %s\n", scenario.c_str());
        return 2;
    }
    std::fflush(stdout);
    Mark("halvane-crash-window-begin");
    const uint32_t answer = call();
    Mark("halvane-crash-window-end");
    std::printf("answer %s\n", Hex(answer).c_str());
    return 0;
}

// --- The judgement -----------------------------------------------------------

// One directory or file the library makes, with what it must be.
struct Made {
    std::string path;
    bool directory;
    mode_t mode;
    std::set<uid_t> owners; // who may own it: whoever made it
    gid_t group;            // (gid_t)-1: any
};

std::vector<Made> LibraryObjects()
{
    const std::set<uid_t> anyCaller = {0, kTestUserId};
    return {
        {kLockRoot, true, kLockDirectoryMode, {0}, 0},
        {kLock, true, kLockDirectoryMode, {0}, 0},
        {kSharedTop, true, kSharedDirectoryMode, anyCaller, static_cast<gid_t>(-1)},
        {kSharedDirectory, true, kSharedDirectoryMode, anyCaller, static_cast<gid_t>(-1)},
        {kMutexDirectory, true, kSharedDirectoryMode, anyCaller, static_cast<gid_t>(-1)},
        {kRequestMutexFile, false, kSharedFileMode, anyCaller, static_cast<gid_t>(-1)},
    };
}

// What is wrong with `made` as it is now, or "".
std::string WrongWith(const Made& made)
{
    struct stat st;
    if (!Stat(made.path, st)) {
        return "";
    }
    const bool ok = (made.directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && st.st_nlink == 1) &&
                    (st.st_mode & 07777) == made.mode && made.owners.count(st.st_uid) != 0 &&
                    (made.group == static_cast<gid_t>(-1) || st.st_gid == made.group);
    return ok ? ""
              : std::string(made.path) + " is " + Describe(made.path) + ", not " + (made.directory ? "dir " : "file ") +
                    Octal(made.mode);
}

// The state of the record and the summary, as one line.
struct Conversion {
    bool recordIntact = false;
    bool recordGone = false;
    bool summaryNew = false;
    bool summaryOld = false;
    std::string text;
};

// The summary of a successful action of this id and type, whole, with the
// library's owner, group and mode.
bool SummaryOf(const char* id, const char* type)
{
    struct stat st;
    return Stat(kSummary, st) && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == kGxUserId &&
           st.st_gid == kQoGroupId && (st.st_mode & 07777) == kSummaryMode &&
           IsSuccessSummaryOf(ReadAll(kSummary), id, type);
}

Conversion LookAtConversion(Mode mode)
{
    Conversion c;
    const bool record = Exists(kRecord);
    const std::string recordText = ReadAll(kRecord);
    c.recordIntact = record && recordText == kRecordText;
    c.recordGone = !record || recordText.empty();
    c.summaryNew = SummaryOf("17", "Install");
    c.summaryOld = mode == Mode::kMade ? SummaryOf("16", "Warm") : !Exists(kSummary);
    std::string summaryText = ReadAll(kSummary);
    if (summaryText.size() > 60) {
        summaryText = summaryText.substr(0, 60) + "...";
    }
    c.text = std::string("record ") +
             (c.recordIntact       ? "intact"
              : !record            ? "gone"
              : recordText.empty() ? "empty"
                                   : "changed") +
             ", summary " +
             (c.summaryNew   ? "new"
              : c.summaryOld ? (mode == Mode::kMade ? "old" : "absent")
                             : "neither old nor new") +
             " (" + Describe(kSummary) + ", '" + summaryText + "')";
    return c;
}

// A serialised call as the unprivileged test user, in a child: the answer of
// RemoveActionLock for an id that holds no lock (1: no current action, or
// E_INVALIDARG: the current action is another's). It changes nothing but
// needs the request mutex, which needs the shared tree and its lock file.
uint32_t UnprivilegedSerialisedCall()
{
    int pipeFds[2];
    Check(pipe(pipeFds) == 0, "pipe");
    const pid_t child = fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        close(pipeFds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(kTestGroupId) != 0 || setuid(kTestUserId) != 0) {
            _exit(3);
        }
        const NarrowString other("Other-9");
        const uint32_t answer = ::RemoveActionLock(&other);
        const ssize_t ignored = write(pipeFds[1], &answer, sizeof answer);
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    uint32_t answer = 0xFFFFFFFFu;
    if (read(pipeFds[0], &answer, sizeof answer) != sizeof answer) {
        answer = 0xFFFFFFFFu;
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return answer;
}

void ExpectAnswer(const std::string& what, uint32_t answer, std::set<uint32_t> allowed)
{
    if (allowed.count(answer) == 0) {
        Finding("next-call", what + " answered " + Hex(answer));
    }
}

// Entries of `dir` that are neither of `known`.
void ReportStray(const std::string& dir, const std::set<std::string>& known)
{
    for (const std::string& name : Entries(dir)) {
        if (known.count(name) == 0) {
            Note("stray", std::string(dir) + "/" + name + " (" + Describe((std::string(dir) + "/" + name).c_str()) +
                              ") left after the next calls");
        }
    }
}

// The state right after the kill: is it the old one or the new one?
void JudgeOldOrNew(const std::string& scenario, Mode mode)
{
    struct stat st;
    const bool lock = Stat(kLock, st);
    if (lock && !S_ISDIR(st.st_mode)) {
        Finding("old-or-new", std::string(kLock) + " is " + Describe(kLock));
        return;
    }
    if (IsRemoveScenario(scenario) || scenario == "remove-contents") {
        // A half-removed lock holds some of its entries; nothing new.
        if (!lock && scenario == "remove-contents") {
            Finding("old-or-new", "RemoveActionContents killed: the lock directory itself is gone");
        }
        for (const std::string& name : Entries(kLock)) {
            if (kLockEntries.count(name) == 0) {
                Finding("old-or-new", std::string("an unknown entry in the lock: ") + name);
            }
        }
    }
    if (scenario == "convert") {
        const Conversion c = LookAtConversion(mode);
        if (c.summaryNew && c.recordIntact) {
            Note("converted-twice", c.text);
        } else if (!(c.recordIntact && c.summaryOld) && !(c.summaryNew && c.recordGone)) {
            Finding("record-summary", c.text);
        }
    }
}

// The next call of the same kind, as root, and what it must leave.
void HealAndJudge(const std::string& scenario, Mode mode, const Conversion& atKill)
{
    if (IsObtainScenario(scenario)) {
        const NarrowString holder = scenario == "obtain" ? kHolderName : NarrowString();
        uint32_t answer = Obtain(holder);
        if (answer == HALVANE_E_ACTION_LOCK_HELD) {
            // The killed call's lock: its holder gives it back, then obtains again.
            ExpectAnswer("RemoveActionLock of the killed call's lock", ::RemoveActionLock(&kId), {HALVANE_S_OK});
            answer = Obtain(holder);
        }
        ExpectAnswer("the next ObtainActionLock", answer, {HALVANE_S_OK});
        if (answer == HALVANE_S_OK && scenario == "obtain" && !Exists(kHolder)) {
            Finding("next-call", "the next ObtainActionLock made no holder directory");
        }
        if (scenario == "tool-run") {
            ExpectAnswer("the next run's RemoveActionLock", ::RemoveActionLock(&kId), {HALVANE_S_OK});
        }
    } else if (scenario == "remove") {
        ExpectAnswer("the next RemoveActionLock", ::RemoveActionLock(&kId), {HALVANE_S_OK, HALVANE_S_FALSE});
    } else if (scenario == "force-remove") {
        ExpectAnswer("the next ForceRemoveActionLock", ::ForceRemoveActionLock(), {HALVANE_S_OK, HALVANE_S_FALSE});
    } else if (scenario == "remove-contents") {
        ExpectAnswer("the next RemoveActionContents", ::RemoveActionContents(&kId), {HALVANE_S_OK});
        if (!Entries(kLock).empty() || !Exists(kLock)) {
            Finding("next-call", "after the next RemoveActionContents the lock is " + Describe(kLock) + " with " +
                                     std::to_string(Entries(kLock).size()) + " entries");
        }
    } else if (scenario == "convert") {
        // The record still there: it is converted now (0). Consumed: there is
        // nothing to convert (1); emptied: it has no Id (E_FAIL) and goes.
        std::set<uint32_t> allowed = {atKill.recordIntact ? HALVANE_S_OK : HALVANE_S_FALSE};
        if (Exists(kRecord) && atKill.recordGone) {
            allowed.insert(HALVANE_E_FAIL);
        }
        const uint32_t answer = Convert();
        if (allowed.count(answer) == 0) {
            Finding("next-call", "the second conversion answered " + Hex(answer) + " after " + atKill.text);
        }
        const Conversion after = LookAtConversion(mode);
        if (!after.summaryNew || !after.recordGone) {
            Finding("next-call", "after the second conversion: " + after.text);
        }
    }
    // What the queries show now: the healed lock, or none; never an entry
    // that a killed call left beside it.
    NarrowString current;
    const uint32_t query = ::GetCurrentActionId(&current);
    const bool held = IsObtainScenario(scenario) && scenario != "tool-run";
    if (held ? query != HALVANE_S_OK || std::strcmp(current.CStr(), "Install-42") != 0
             : query != HALVANE_S_FALSE && (scenario != "remove-contents" || query != HALVANE_S_OK ||
                                            std::strcmp(current.CStr(), "Install-42") != 0)) {
        Finding("next-call",
                "GetCurrentActionId answered " + Hex(query) + " with '" + current.CStr() + "' after the next calls");
    }
    if ((IsRemoveScenario(scenario) || scenario == "tool-run") && Exists(kLock)) {
        Finding("next-call", std::string("after the next calls the lock is still there: ") + Describe(kLock));
    }
    if (IsObtainScenario(scenario) && scenario != "tool-run" && !Exists(kLock)) {
        Finding("next-call", "after the next ObtainActionLock there is no lock");
    }
}

int Judge(const std::string& scenario, Mode mode)
{
    umask(022);
    JudgeOldOrNew(scenario, mode);
    const Conversion atKill = scenario == "convert" ? LookAtConversion(mode) : Conversion();
    // What was wrong right after the kill, with the inode it was on.
    struct Wrong {
        std::string text;
        std::string path;
        ino_t inode;
    };
    std::vector<Wrong> wrongAtKill;
    for (const Made& made : LibraryObjects()) {
        const std::string wrong = WrongWith(made);
        struct stat st;
        if (!wrong.empty() && Stat(made.path, st)) {
            wrongAtKill.push_back({wrong, made.path, st.st_ino});
        }
    }

    // Whoever comes first after the crash may be an unprivileged program.
    const uint32_t unprivileged = UnprivilegedSerialisedCall();
    const bool blocked = unprivileged != HALVANE_S_FALSE && unprivileged != HALVANE_E_INVALIDARG;
    if (blocked) {
        std::string left;
        for (const Wrong& wrong : wrongAtKill) {
            left += "; " + wrong.text;
        }
        Finding("unprivileged-blocked",
                "halvanetest's first serialised call after the kill answered " + Hex(unprivileged) + left);
    }

    HealAndJudge(scenario, mode, atKill);

    std::set<std::string> stuck;
    for (const Made& made : LibraryObjects()) {
        const std::string wrong = WrongWith(made);
        if (!wrong.empty()) {
            stuck.insert(made.path);
            Finding("stuck-mode", wrong + " after the next call as root");
        }
    }
    if (!Exists(kRequestMutexFile)) {
        Finding("stuck-mode", std::string(kRequestMutexFile) + " is missing after the next call as root");
    }
    const uint32_t again = UnprivilegedSerialisedCall();
    if (again != HALVANE_S_FALSE && again != HALVANE_E_INVALIDARG) {
        Finding("unprivileged-blocked",
                "halvanetest's serialised call after the next root call answered " + Hex(again));
    }
    if (!blocked) {
        for (const Wrong& wrong : wrongAtKill) {
            struct stat st;
            if (!Stat(wrong.path, st) || st.st_ino != wrong.inode) {
                Note("mode-at-kill", wrong.text + " (removed or replaced by the next calls)");
            } else if (stuck.count(wrong.path) == 0) {
                Note("mode-at-kill", wrong.text + " (repaired in place by the next call)");
            }
        }
    }

    for (const std::string& path : EntriesBeside()) {
        Note("stray", path + " (" + Describe(path) + ") left after the next calls");
    }
    ReportStray(kLockRoot, {"Install-42"});
    ReportStray(kShare, {"currentAction.xml", "lastAction.xml"});
    ReportStray(kSharedTop, {"shared"});
    ReportStray(kSharedDirectory, {"mutex"});
    ReportStray(kMutexDirectory, {"HalvaneRequestReady"});
    std::printf("done\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!halvane::test::InsideIsolatedView()) {
        std::fprintf(stderr, "%s: run me through tests/sandbox/run-isolated, not directly\n", argv[0]);
        return 2;
    }
    const std::set<std::string> scenarios = {"obtain",  "remove",      "force-remove", "remove-contents",
                                             "convert", "tool-obtain", "tool-run"};
    const std::string stage = argc > 1 ? argv[1] : "";
    const bool needsMode = stage == "prepare" || stage == "judge";
    if ((stage != "act" && !needsMode) || argc != (needsMode ? 4 : 3) || scenarios.count(argv[2]) == 0 ||
        (needsMode && std::strcmp(argv[3], "made") != 0 && std::strcmp(argv[3], "bare") != 0)) {
        std::fprintf(stderr, "usage: %s prepare|judge SCENARIO made|bare, or %s act SCENARIO\n", argv[0], argv[0]);
        return 2;
    }
    const std::string scenario = argv[2];
    if (stage == "act") {
        return Act(scenario);
    }
    const Mode mode = std::strcmp(argv[3], "made") == 0 ? Mode::kMade : Mode::kBare;
    if (stage == "prepare") {
        Prepare(scenario, mode);
        std::printf("prepared\n");
        return 0;
    }
    return Judge(scenario, mode);
}
