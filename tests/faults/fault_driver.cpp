// The program that run-fault-injection runs under strace: it prepares one
// scenario on the library's real fixed paths, makes the measured call of one
// export between two marker writes, and then judges what the call did.
//
//   fault_driver SCENARIO MODE
//     SCENARIO  obtain | current-id | current-dir | has-lock | remove |
//               force-remove | remove-contents | convert
//     MODE      warm   the same export has been called once before the
//                      measured call (request mutex, caches and converters
//                      built), and the state then prepared afresh;
//               first  the measured call is the process's first call into
//                      the library.
//
// The measured call lies between write(-1, "halvane-fault-window-begin") and
// write(-1, "halvane-fault-window-end"): both fail with EBADF and touch
// nothing, and strace shows their text, so the runner finds the window.
//
// Output on standard output, one item a line:
//   answer 0x........       the measured call's result
//   finding CLASS: TEXT     CLASS is one of false-success, wrong-answer,
//                           leak, stuck-mutex, next-call
//   done                    the judgement is complete
// The exit status is 0 whenever the judgement completed; a crash or hang of
// the measured call shows as a missing "done" line.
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
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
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
constexpr wchar_t kLockDir[] = L"/.trevix-action/Install-42/";

std::vector<std::string> findings;

void Finding(const std::string& kind, const std::string& text) { findings.push_back(kind + ": " + text); }

// --- Plain file-system helpers (no library call) ---------------------------

// Removes in a forked child: how many calls a removal makes depends on what
// an earlier run left, and the runs must number their calls alike.
void RemoveTreeInChild(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        RemoveTree(path);
        _exit(0);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Descriptor number -> what it names.
std::map<int, std::string> OpenDescriptors()
{
    std::map<int, std::string> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd == own) {
            continue;
        }
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(dir);
    return fds;
}

// Whether another process could take the request mutex now.
bool RequestMutexIsFree()
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(kRequestMutexFile.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            _exit(errno == ENOENT ? 0 : 2);
        }
        _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    if (child < 0) {
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- Scenarios ---------------------------------------------------------------

const char kRecordText[] = "<Action Id=\"17\" ActionType=\"Install\" Owner=\"tester\"/>\n";
const char kWarmRecordText[] = "<Action Id=\"16\" ActionType=\"Warm\"/>\n";

void ResetActionState()
{
    RemoveTreeInChild(kLockRoot);
    RemoveTreeInChild("/etc/velmar");
    MakeDir("/etc/velmar", 0755);
    MakeDir(kShare, 0775);
    Check(chown(kShare.c_str(), 0, kQoGroupId) == 0, kShare);
}

void HoldLock()
{
    MakeDir(kLockRoot, 0775);
    MakeDir(kLock, 0775);
}

// The lock with a few entries: files, a hidden file, a subdirectory with a
// file, and the holder directory.
void HoldLockWithEntries()
{
    HoldLock();
    PutFile("/.trevix-action/Install-42/a.txt", "a\n");
    PutFile("/.trevix-action/Install-42/.hidden", "h\n");
    MakeDir("/.trevix-action/Install-42/sub", 0755);
    PutFile("/.trevix-action/Install-42/sub/b.txt", "b\n");
    MakeDir("/.trevix-action/Install-42/CustomActionLockHolder", 0700);
}

struct Scenario {
    const char* name;
    std::set<uint32_t> documented;  // the export's documented results
    std::function<void()> prepare;  // the state before the call
    std::function<uint32_t()> call; // the measured call
    // Judges a result in the measured state: appends findings. `strict` is
    // set for the next call, which no failure is injected into: then only
    // the success answer passes.
    std::function<void(uint32_t, bool strict)> judge;
};

// Output strings of the measured call, kept to judge them.
WideString actionDir;
NarrowString text;

void ExpectOnlyLock(const char* what)
{
    const std::set<std::string> entries = Entries(kLockRoot);
    if (entries.size() != 1 || *entries.begin() != "Install-42") {
        Finding("false-success", std::string(what) + " answered 0 but " + kLockRoot + " holds " +
                                     std::to_string(entries.size()) + " entries");
    }
}

std::vector<Scenario> Scenarios()
{
    const NarrowString id("Install-42");
    const NarrowString holder("Updater");
    std::vector<Scenario> list;

    list.push_back(
        {"obtain",
         {0, 0x80004003, 0x80070057, 0x800407E2, 0x80041CF0},
         [] { ResetActionState(); },
         [id, holder] { return ::ObtainActionLock(&id, &holder, &actionDir); },
         [](uint32_t answer, bool strict) {
             if (answer == 0) {
                 struct stat st;
                 if (std::wcscmp(actionDir.CStr(), kLockDir) != 0) {
                     Finding("false-success", "ObtainActionLock answered 0 with a wrong actionDir");
                 } else if (lstat(kLock.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0775) {
                     Finding("false-success", "ObtainActionLock answered 0 but the lock is not a 0775 directory");
                 } else if (lstat("/.trevix-action/Install-42/CustomActionLockHolder", &st) != 0 ||
                            !S_ISDIR(st.st_mode)) {
                     Finding("false-success", "ObtainActionLock answered 0 but the holder directory is missing");
                 } else {
                     ExpectOnlyLock("ObtainActionLock");
                 }
             } else if (answer == 0x80041CF0 && !strict) {
                 if (actionDir.Length() != 0) {
                     Finding("wrong-answer", "ObtainActionLock failed but left actionDir assigned");
                 }
             } else {
                 Finding("wrong-answer", "ObtainActionLock on a free lock answered " + Hex(answer));
             }
         }});

    // A lock is held: whatever fails, no second lock may be granted beside it.
    list.push_back({"obtain-held",
                    {0, 0x80004003, 0x80070057, 0x800407E2, 0x80041CF0},
                    [] {
                        ResetActionState();
                        HoldLock();
                    },
                    [holder] {
                        const NarrowString other("Other-7");
                        return ::ObtainActionLock(&other, &holder, &actionDir);
                    },
                    [](uint32_t answer, bool strict) {
                        if (answer == 0x800407E2 || (answer == 0x80041CF0 && !strict)) {
                            if (actionDir.Length() != 0) {
                                Finding("wrong-answer", "ObtainActionLock refused but left actionDir assigned");
                            }
                            ExpectOnlyLock("ObtainActionLock beside a held lock");
                        } else {
                            Finding(answer == 0 ? "false-success" : "wrong-answer",
                                    "ObtainActionLock beside a held lock answered " + Hex(answer));
                        }
                    }});

    list.push_back({"current-id",
                    {0, 1, 0x80004003},
                    [] {
                        ResetActionState();
                        HoldLock();
                    },
                    [] { return ::GetCurrentActionId(&text); },
                    [](uint32_t answer, bool strict) {
                        // A lookup that fails counts as no current action.
                        if (answer == 0 && std::strcmp(text.CStr(), "Install-42") == 0) {
                            return;
                        }
                        if (answer == 1 && text.Length() == 0 && !strict) {
                            return;
                        }
                        Finding("wrong-answer",
                                "GetCurrentActionId answered " + Hex(answer) + " with id '" + text.CStr() + "'");
                    }});

    list.push_back({"current-dir",
                    {0, 1, 0x80004003},
                    [] {
                        ResetActionState();
                        HoldLock();
                    },
                    [] { return ::GetCurrentActionDir(&actionDir); },
                    [](uint32_t answer, bool strict) {
                        if (answer == 0 && std::wcscmp(actionDir.CStr(), kLockDir) == 0) {
                            return;
                        }
                        if (answer == 1 && actionDir.Length() == 0 && !strict) {
                            return;
                        }
                        Finding("wrong-answer", "GetCurrentActionDir answered " + Hex(answer) +
                                                    " with a directory of length " +
                                                    std::to_string(actionDir.Length()));
                    }});

    list.push_back({"has-lock",
                    {0, 1},
                    [] {
                        ResetActionState();
                        HoldLock();
                    },
                    [id] { return ::HasActionLock(&id); },
                    [](uint32_t answer, bool strict) {
                        // The query has no failure answer: 0 is how a failed
                        // lookup shows.
                        if (answer == 1 || (answer == 0 && !strict)) {
                            return;
                        }
                        Finding("wrong-answer", "HasActionLock of the holder answered " + Hex(answer));
                    }});

    list.push_back({"remove",
                    {0, 1, 0x80070057, 0x80041CF0},
                    [] {
                        ResetActionState();
                        HoldLockWithEntries();
                    },
                    [id] { return ::RemoveActionLock(&id); },
                    [](uint32_t answer, bool strict) {
                        if (answer == 0) {
                            if (!Entries(kLockRoot).empty()) {
                                Finding("false-success", "RemoveActionLock answered 0 but the lock is still there");
                            }
                        } else if (answer != 0x80041CF0 || strict) {
                            Finding("wrong-answer", "RemoveActionLock of the holder's own id answered " + Hex(answer));
                        }
                    }});

    list.push_back({"force-remove",
                    {0, 1, 0x80041CF0},
                    [] {
                        ResetActionState();
                        HoldLockWithEntries();
                    },
                    [] { return ::ForceRemoveActionLock(); },
                    [](uint32_t answer, bool strict) {
                        if (answer == 0) {
                            if (!Entries(kLockRoot).empty()) {
                                Finding("false-success",
                                        "ForceRemoveActionLock answered 0 but the lock is still there");
                            }
                        } else if (answer != 0x80041CF0 || strict) {
                            Finding("wrong-answer", "ForceRemoveActionLock with a lock held answered " + Hex(answer));
                        }
                    }});

    list.push_back({"remove-contents",
                    {0, 1, 0x80070057, 0x80041CF0},
                    [] {
                        ResetActionState();
                        HoldLockWithEntries();
                    },
                    [id] { return ::RemoveActionContents(&id); },
                    [](uint32_t answer, bool strict) {
                        if (answer == 0) {
                            struct stat st;
                            if (lstat(kLock.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                                Finding("false-success", "RemoveActionContents answered 0 but the lock itself is gone");
                            } else if (!Entries(kLock).empty()) {
                                Finding("false-success", "RemoveActionContents answered 0 but " +
                                                             std::to_string(Entries(kLock).size()) + " entries remain");
                            }
                        } else if (answer != 0x80041CF0 || strict) {
                            Finding("wrong-answer",
                                    "RemoveActionContents of the holder's own id answered " + Hex(answer));
                        }
                    }});

    list.push_back({"convert",
                    {0, 1, 0x80004003, 0x80004005},
                    [] {
                        ResetActionState();
                        PutFile(kRecord, kRecordText);
                    },
                    [] { return ::ConvertCurrentActionProgress(&text); },
                    [](uint32_t answer, bool strict) {
                        if (answer == 0) {
                            struct stat st;
                            const std::string summary = ReadAll(kSummary);
                            if (std::strcmp(text.CStr(), "Install") != 0) {
                                Finding("false-success", "ConvertCurrentActionProgress answered 0 with actionType '" +
                                                             std::string(text.CStr()) + "'");
                            } else if (!IsSuccessSummaryOf(summary, "17", "Install")) {
                                Finding("false-success",
                                        "ConvertCurrentActionProgress answered 0 but the summary is '" + summary + "'");
                            } else if (lstat(kSummary.c_str(), &st) != 0 || st.st_uid != kGxUserId ||
                                       st.st_gid != kQoGroupId || (st.st_mode & 07777) != 0664) {
                                Finding("false-success", "ConvertCurrentActionProgress answered 0 but the summary's "
                                                         "owner, group or mode is wrong");
                            } else if (Exists(kRecord) && !ReadAll(kRecord).empty()) {
                                // A record that cannot be deleted is emptied instead.
                                Finding("false-success", "ConvertCurrentActionProgress answered 0 but the record "
                                                         "remains unconsumed");
                            }
                        } else if (answer == 1 && !strict) {
                            if (Exists(kRecord)) {
                                Finding("wrong-answer", "ConvertCurrentActionProgress answered 1 (no record) "
                                                        "while the record exists");
                            }
                        } else if (answer != 0x80004005 || strict) {
                            Finding("wrong-answer", "ConvertCurrentActionProgress answered " + Hex(answer));
                        }
                    }});
    return list;
}

void Mark(const char* text)
{
    // Fails with EBADF; strace shows the text.
    const ssize_t ignored = write(-1, text, std::strlen(text));
    (void)ignored;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCENARIO warm|first\n", argv[0]);
        return 2;
    }
    if (!halvane::test::InsideIsolatedView()) {
        std::fprintf(stderr, "%s: run me through tests/sandbox/run-isolated, not directly\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const std::string mode = argv[2];
    if (mode != "warm" && mode != "first") {
        std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[2]);
        return 2;
    }
    const std::vector<Scenario> scenarios = Scenarios();
    const Scenario* scenario = nullptr;
    for (const Scenario& candidate : scenarios) {
        if (name == candidate.name) {
            scenario = &candidate;
        }
    }
    if (scenario == nullptr) {
        std::fprintf(stderr, "%s: unknown scenario %s\n", argv[0], argv[1]);
        return 2;
    }

    umask(022);
    // Every run starts from the same state, so that its calls are numbered
    // as in the listing run: the shared directory, and the per-user log
    // directory that the tracer's start looks for (the runner sets HOME).
    RemoveTreeInChild("/var/tmp/velmar");
    if (const char* home = std::getenv("HOME")) {
        if (std::strcmp(home, "/root") == 0) {
            RemoveTreeInChild("/root/velmar");
        }
    }
    if (mode == "warm") {
        // The warm-up: the same export once, on a state of its own (the
        // conversion's leaves a summary of action 16 that must be replaced).
        scenario->prepare();
        if (name == "convert") {
            PutFile(kRecord, kWarmRecordText);
        }
        scenario->call();
    }
    scenario->prepare();
    const std::map<int, std::string> before = OpenDescriptors();
    std::fflush(stdout);

    Mark("halvane-fault-window-begin");
    const uint32_t answer = scenario->call();
    Mark("halvane-fault-window-end");

    std::printf("answer %s\n", Hex(answer).c_str());
    if (scenario->documented.count(answer) == 0) {
        Finding("wrong-answer", std::string(name) + " answered " + Hex(answer) + ", not one of its documented results");
    } else {
        scenario->judge(answer, false);
    }

    // Descriptors: the request mutex keeps its lock file and the directory
    // that holds it open for the life of the process (one each); nothing
    // else may stay open.
    int mutexFiles = 0;
    int mutexDirectories = 0;
    for (const auto& entry : OpenDescriptors()) {
        if (before.count(entry.first) != 0 && before.at(entry.first) == entry.second) {
            continue;
        }
        if (entry.second == kRequestMutexFile && before.count(entry.first) == 0 && ++mutexFiles == 1) {
            continue;
        }
        if (entry.second == kMutexDirectory && before.count(entry.first) == 0 && ++mutexDirectories == 1) {
            continue;
        }
        Finding("leak", "descriptor " + std::to_string(entry.first) + " (" + entry.second + ") left open");
    }
    if (!RequestMutexIsFree()) {
        Finding("stuck-mutex", "another process cannot take the request mutex after the call");
    }

    // The next call, on the prepared state again, must succeed.
    const size_t earlier = findings.size();
    scenario->prepare();
    const uint32_t next = scenario->call();
    scenario->judge(next, true);
    for (size_t i = earlier; i < findings.size(); ++i) {
        findings[i] = "next-call: " + findings[i];
    }
    if (!RequestMutexIsFree()) {
        Finding("stuck-mutex", "another process cannot take the request mutex after the next call");
    }

    for (const std::string& finding : findings) {
        std::printf("finding %s\n", finding.c_str());
    }
    std::printf("done\n");
    return 0;
}
