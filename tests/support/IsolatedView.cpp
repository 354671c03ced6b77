#include "support/IsolatedView.h"

#include "support/ChildCheck.h"
#include "support/InsideIsolatedView.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <new>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace halvane {
namespace test {

void ResetFixedPaths()
{
    // Only ever inside the view: the test main has refused to start otherwise.
    if (!InsideIsolatedView()) {
        std::fprintf(stderr, "ResetFixedPaths outside the isolated view\n");
        std::abort();
    }
    for (const char* path : {"/.trevix-action", "/mnt/userfs", "/etc/velmar", "/var/tmp/velmar"}) {
        RemoveTree(path);
    }
    if (mkdir("/mnt/userfs", 0755) != 0) {
        ADD_FAILURE() << "resetting the fixed paths failed: mkdir /mnt/userfs: " << std::strerror(errno);
    }
}

namespace {

const char* const kFixedPaths[] = {"/.trevix-action", "/mnt/userfs", "/etc/velmar", "/var/tmp/velmar"};

// The paths that the running case made with the helpers, in the case's
// process and in any child forked from it: a shared anonymous mapping, made
// once per program, that every child inherits. Each path is appended with its
// terminating zero at an offset taken with one atomic addition.
struct MadePaths {
    std::atomic<uint32_t> used;
    std::atomic<bool> overflowed;
    char text[8 * 1024 * 1024]; // pages are only touched as they fill
};
MadePaths* madePaths = nullptr;
bool caseRunning = false;

void ListBelow(const std::string& path, std::set<std::string>& paths)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return;
    }
    paths.insert(path);
    if (!S_ISDIR(info.st_mode)) {
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir(" << path << "): " << std::strerror(errno);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        ListBelow(path + "/" + name, paths);
    }
}

bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool AtOrBelow(const std::string& path, const std::string& top)
{
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// A trace log file of the tracer, which nothing removes.
bool IsTraceLog(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string suffix = ".log";
    return path.compare(0, 12, "/etc/velmar/") == 0 && name.find("-tzTracer-") != std::string::npos &&
           name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           IsRegularFile(path);
}

// A log directory: one that holds a trace log file.
bool HoldsATraceLog(const std::string& path)
{
    if (path.compare(0, 12, "/etc/velmar/") != 0 || !IsDirectory(path)) {
        return false;
    }
    std::set<std::string> inside;
    ListBelow(path, inside);
    for (const std::string& entry : inside) {
        if (AtOrBelow(entry, path) && entry.find('/', path.size() + 1) == std::string::npos && IsTraceLog(entry)) {
            return true;
        }
    }
    return false;
}

// What the library leaves on purpose (see IsolatedView.h).
bool KeptByDesign(const std::string& path)
{
    static const std::set<std::string> directories = {"/.trevix-action", "/mnt/userfs/.trevix-action",
                                                      "/var/tmp/velmar", "/var/tmp/velmar/shared",
                                                      "/var/tmp/velmar/shared/mutex"};
    if (directories.count(path) != 0) {
        return IsDirectory(path);
    }
    const std::string::size_type slash = path.rfind('/');
    const std::string parent = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (parent == kMutexDirectory || path == kSummary) {
        return IsRegularFile(path);
    }
    return IsTraceLog(path) || HoldsATraceLog(path);
}

} // namespace

std::set<std::string> ListFixedPaths()
{
    std::set<std::string> paths;
    for (const char* path : kFixedPaths) {
        ListBelow(path, paths);
    }
    return paths;
}

void ExpectedByTheCase(const std::string& path)
{
    if (!caseRunning || madePaths == nullptr) {
        return;
    }
    const uint32_t size = static_cast<uint32_t>(path.size() + 1);
    const uint32_t at = madePaths->used.fetch_add(size);
    if (at + size > sizeof madePaths->text) {
        madePaths->overflowed.store(true);
        return;
    }
    std::memcpy(madePaths->text + at, path.c_str(), size);
}

namespace {

// The trees that the view keeps live (the checkout, the build tree) and that
// lie below /tmp, in the order the view lists them (parents first).
std::vector<std::string> KeptBelowTmp()
{
    std::vector<std::string> below;
    std::ifstream list("/run/halvane-view-kept");
    std::string path;
    while (std::getline(list, path)) {
        if (path.size() > 5 && path.compare(0, 5, "/tmp/") == 0) {
            below.push_back(path);
        }
    }
    return below;
}

// Mounts an empty tmpfs over /tmp. A kept tree below /tmp stays where it is:
// the tmpfs is made elsewhere first, the tree bound into it at the same place
// (the folders above it made searchable), and the whole moved over /tmp.
// Returns whether /tmp was mounted; `bound` gets the trees bound into it.
bool MountFreshTmp(std::vector<std::string>& bound)
{
    const std::vector<std::string> kept = KeptBelowTmp();
    if (kept.empty()) {
        if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            ADD_FAILURE() << "mount tmpfs over /tmp: " << std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string stage = "/run/halvane-case-tmp";
    if (mkdir(stage.c_str(), 0700) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << stage << ": " << std::strerror(errno);
        return false;
    }
    if (mount("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        ADD_FAILURE() << "mount tmpfs over " << stage << ": " << std::strerror(errno);
        return false;
    }
    for (const std::string& tree : kept) {
        const std::string inside = stage + tree.substr(4);
        for (std::string::size_type slash = inside.find('/', stage.size() + 1); slash != std::string::npos;
             slash = inside.find('/', slash + 1)) {
            const std::string folder = inside.substr(0, slash);
            if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                ADD_FAILURE() << "mkdir " << folder << ": " << std::strerror(errno);
            }
        }
        if (mkdir(inside.c_str(), 0755) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "mkdir " << inside << ": " << std::strerror(errno);
        }
        if (mount(tree.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            ADD_FAILURE() << "bind " << tree << " into the fresh /tmp: " << std::strerror(errno);
        } else {
            bound.push_back(tree);
        }
    }
    if (mount(stage.c_str(), "/tmp", nullptr, MS_MOVE, nullptr) != 0) {
        ADD_FAILURE() << "move " << stage << " over /tmp: " << std::strerror(errno);
        umount2(stage.c_str(), MNT_DETACH);
        bound.clear();
        return false;
    }
    return true;
}

} // namespace

void IsolatedTest::SetUp()
{
    umask(022);
    ResetFixedPaths();
    // A fresh /tmp for every case; it goes with the case. The program runs in
    // the private mount namespace of the view, so nobody else sees it.
    char cwd[PATH_MAX];
    workingDirectory = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    freshTmp = MountFreshTmp(keptInTmp);
    before = ListFixedPaths();
    if (madePaths == nullptr) {
        void* mapping = mmap(nullptr, sizeof(MadePaths), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << std::strerror(errno);
            return;
        }
        madePaths = new (mapping) MadePaths();
    }
    madePaths->used.store(0);
    madePaths->overflowed.store(false);
    checkLeftovers = true;
    caseRunning = true;
}

IsolatedTest::~IsolatedTest()
{
    caseRunning = false;
    if (checkLeftovers && madePaths != nullptr) {
        std::set<std::string> expected;
        const uint32_t used = std::min<uint32_t>(madePaths->used.load(), sizeof madePaths->text);
        for (uint32_t at = 0; at < used; at += static_cast<uint32_t>(std::strlen(madePaths->text + at)) + 1) {
            expected.insert(madePaths->text + at);
        }
        if (madePaths->overflowed.load()) {
            ADD_FAILURE() << "the case made too many paths to check what it left";
            expected.clear();
            checkLeftovers = false;
        }
        for (const std::string& path : ListFixedPaths()) {
            if (before.count(path) != 0 || KeptByDesign(path)) {
                continue;
            }
            bool declared = expected.count(path) != 0;
            for (const std::string& top : leftovers) {
                declared = declared || AtOrBelow(path, top);
            }
            if (!declared && checkLeftovers) {
                ADD_FAILURE() << "the case left " << path << " behind";
            }
        }
    }
    // The kept trees bound into the case's /tmp go first (inner mounts first).
    for (auto tree = keptInTmp.rbegin(); tree != keptInTmp.rend(); ++tree) {
        if (umount2(tree->c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "umount " << *tree << ": " << std::strerror(errno);
        }
    }
    keptInTmp.clear();
    if (freshTmp && umount2("/tmp", 0) != 0) {
        // A descriptor still open below it (a child that outlived the case):
        // detach it anyway, so the next case starts empty.
        if (umount2("/tmp", MNT_DETACH) != 0) {
            ADD_FAILURE() << "umount /tmp: " << std::strerror(errno);
        }
    }
    // A case that went back to its working folder below /tmp went back into
    // the copy bound into its own /tmp, which is gone now: the view's is there.
    char cwd[PATH_MAX];
    if (!workingDirectory.empty() && getcwd(cwd, sizeof cwd) == nullptr && chdir(workingDirectory.c_str()) != 0) {
        ADD_FAILURE() << "chdir " << workingDirectory << ": " << std::strerror(errno);
    }
}

void IsolatedTest::ExpectLeftover(const std::string& path) { leftovers.insert(path); }

void IsolatedTest::KeepFixedPaths() { checkLeftovers = false; }

static std::string Describe(const char* call, const std::string& path)
{
    const int error = errno;
    std::ostringstream text;
    text << call << "(" << path << "): " << std::strerror(error) << " (errno " << error << ")";
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << Describe("open", path);
        return;
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << Describe("write", path);
    }
    if (fchmod(fd, mode) != 0) {
        ADD_FAILURE() << Describe("fchmod", path);
    }
    close(fd);
    ExpectedByTheCase(path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << Describe("open", path);
        return std::string();
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void MakeDirectories(const std::string& path, mode_t mode)
{
    for (std::string::size_type slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        const std::string prefix = path.substr(0, slash);
        if (prefix.empty()) {
            continue;
        }
        struct stat info;
        if (stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        if (mkdir(prefix.c_str(), mode) != 0 || chmod(prefix.c_str(), mode) != 0) {
            ADD_FAILURE() << Describe("mkdir", prefix);
            return;
        }
        ExpectedByTheCase(prefix);
    }
}

void MakeSymlink(const std::string& target, const std::string& link)
{
    if (symlink(target.c_str(), link.c_str()) != 0) {
        ADD_FAILURE() << Describe("symlink", link);
        return;
    }
    ExpectedByTheCase(link);
}

namespace {

// The entry whose removal failed first, for the report (nftw's callback
// takes no context).
std::string& FailedRemoval()
{
    static std::string path;
    return path;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    if (remove(path) != 0 && errno != ENOENT) {
        FailedRemoval() = path;
        return -1;
    }
    return 0;
}

} // namespace

void RemoveTree(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return;
    }
    FailedRemoval().clear();
    if (nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        ADD_FAILURE() << Describe("remove", FailedRemoval().empty() ? path : FailedRemoval());
    }
}

std::vector<std::string> EntriesOf(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* listed = opendir(directory.c_str());
    if (listed == nullptr) {
        ADD_FAILURE() << Describe("opendir", directory);
        return names;
    }
    while (const struct dirent* entry = readdir(listed)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(listed);
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

static struct stat LstatOrFail(const std::string& path)
{
    struct stat info;
    std::memset(&info, 0, sizeof info);
    if (lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << Describe("lstat", path);
    }
    return info;
}

mode_t ModeOf(const std::string& path) { return LstatOrFail(path).st_mode & 07777; }

uid_t OwnerOf(const std::string& path) { return LstatOrFail(path).st_uid; }

gid_t GroupOf(const std::string& path) { return LstatOrFail(path).st_gid; }

#if HALVANE_COVERAGE
extern "C" void __gcov_dump(void);
#endif

int RunInChild(const std::function<int()>& body)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return -1;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (child == 0) {
        close(report[0]);
#if HALVANE_COVERAGE
        // The child ends with _exit, which writes no coverage counters: what
        // it ran is written when its body returns.
        detail::RunChildBody(report[1], [&] {
            const int rc = body();
            __gcov_dump();
            return rc;
        });
#else
        detail::RunChildBody(report[1], body);
#endif
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    detail::CollectChildReport(report[0]);
    close(report[0]);
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int RunAsTestUser(const std::function<int()>& body)
{
    return RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kTestGroupId) != 0 || setuid(kTestUserId) != 0) {
            ChildFailure(std::string("switching to the test user failed: ") + std::strerror(errno));
            return 97;
        }
        return body();
    });
}

int RunAsGxUser(const std::function<int()>& body)
{
    return RunInChild([&] {
        const gid_t groups[] = {kQoGroupId};
        if (setgroups(1, groups) != 0 || setgid(kGxUserId) != 0 || setuid(kGxUserId) != 0) {
            ChildFailure(std::string("switching to gxuser failed: ") + std::strerror(errno));
            return 97;
        }
        return body();
    });
}

int RunAsUser(uid_t user, const std::function<int()>& body)
{
    return user == kTestUserId ? RunAsTestUser(body) : RunAsGxUser(body);
}

} // namespace test
} // namespace halvane
