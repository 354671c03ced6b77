// The request mutex's lock file and its holder, read from /proc: the lock
// table (/proc/locks), each process's descriptors (/proc/PID/fd) and their
// lock lines (/proc/PID/fdinfo/FD).
#include "RequestMutex.h"

#include "SystemCall.h"
#include "TimeText.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace halvane_tool {

namespace {

// Owns an open DIR*.
class DirectoryList {
public:
    explicit DirectoryList(const std::string& path) : dir(::opendir(path.c_str())) {}
    ~DirectoryList()
    {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
    DirectoryList(const DirectoryList&) = delete;
    DirectoryList& operator=(const DirectoryList&) = delete;

    bool IsOpen() const { return dir != nullptr; }

    // The next name that is all digits (a process or a descriptor); empty at the end.
    std::string NextNumber()
    {
        while (dir != nullptr) {
            const struct dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                return std::string();
            }
            const std::string name = entry->d_name;
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
                return name;
            }
        }
        return std::string();
    }

private:
    DIR* dir;
};

std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether an fdinfo text holds a granted flock (the kernel lists only granted
// locks there, each of the description the descriptor refers to).
bool HasFlockLine(const std::string& fdinfo)
{
    std::istringstream lines(fdinfo);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 5, "lock:") == 0 && line.find("FLOCK") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool ProcessStart(pid_t pid, struct timespec& started)
{
    // Field 22 of /proc/PID/stat, counted after the command's closing
    // parenthesis (the command itself may hold blanks and parentheses).
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    struct timespec boot;
    if (close == std::string::npos || !BootTime(boot)) {
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && (fields >> field); ++number) {
    }
    if (!fields) {
        return false;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const unsigned long long sinceBoot = std::strtoull(field.c_str(), nullptr, 10);
    if (ticks <= 0) {
        return false;
    }
    started.tv_sec = boot.tv_sec + static_cast<time_t>(sinceBoot / static_cast<unsigned long long>(ticks));
    started.tv_nsec = static_cast<long>((sinceBoot % static_cast<unsigned long long>(ticks)) * (1000000000 / ticks));
    return true;
}

MutexHolder DescribeProcess(pid_t pid)
{
    MutexHolder holder;
    holder.pid = pid;
    const std::string proc = "/proc/" + std::to_string(pid);
    holder.command = ReadSmallFile(proc + "/comm");
    if (!holder.command.empty() && holder.command.back() == '\n') {
        holder.command.pop_back();
    }
    struct stat info;
    if (RetryOnEintr([&] { return ::stat(proc.c_str(), &info); }) == 0) {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[1024];
        holder.user = ::getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr
                          ? found->pw_name
                          : std::to_string(info.st_uid);
    }
    holder.haveStart = ProcessStart(pid, holder.started);
    return holder;
}

// The processes with a descriptor of the file (device, inode) whose
// description holds a flock, as far as this user may look.
std::vector<pid_t> DescriptionHolders(dev_t device, ino_t inode, pid_t ignore)
{
    std::vector<pid_t> holders;
    DirectoryList processes("/proc");
    for (std::string pid = processes.NextNumber(); !pid.empty(); pid = processes.NextNumber()) {
        if (std::atoi(pid.c_str()) == ignore) {
            continue;
        }
        const std::string base = "/proc/" + pid;
        DirectoryList descriptors(base + "/fd");
        for (std::string fd = descriptors.NextNumber(); !fd.empty(); fd = descriptors.NextNumber()) {
            struct stat info;
            if (RetryOnEintr([&] { return ::stat((base + "/fd/" + fd).c_str(), &info); }) != 0 ||
                info.st_dev != device || info.st_ino != inode) {
                continue;
            }
            if (HasFlockLine(ReadSmallFile(base + "/fdinfo/" + fd))) {
                holders.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
                break;
            }
        }
    }
    return holders;
}

// The pid that took a granted flock of the file, from /proc/locks; 0 when
// none is listed. Lines read "1: FLOCK  ADVISORY  WRITE 125 08:02:49 0 EOF";
// a waiter's line has "->" after the number. The device there is the one of
// the inode the lock is kept on, which a stacked file system (an overlay)
// does not show to stat: when no line names the device, a line of the same
// inode number is taken.
pid_t LockTaker(dev_t device, ino_t inode)
{
    std::istringstream lines(ReadSmallFile("/proc/locks"));
    char exact[64];
    std::snprintf(exact, sizeof exact, "%02x:%02x:%llu", major(device), minor(device),
                  static_cast<unsigned long long>(inode));
    const std::string inodeSuffix = ":" + std::to_string(static_cast<unsigned long long>(inode));
    pid_t sameInode = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, type, advisory, access, pid, where;
        fields >> number >> type;
        if (type != "FLOCK") {
            continue; // a waiter, or another kind of lock
        }
        fields >> advisory >> access >> pid >> where;
        if (where == exact) {
            return static_cast<pid_t>(std::atoi(pid.c_str()));
        }
        if (where.size() > inodeSuffix.size() &&
            where.compare(where.size() - inodeSuffix.size(), inodeSuffix.size(), inodeSuffix) == 0) {
            sameInode = static_cast<pid_t>(std::atoi(pid.c_str()));
        }
    }
    return sameInode;
}

} // namespace

std::string RequestLockFile()
{
    std::string base = "/var/tmp/velmar/shared";
    const char* chosen = std::getenv("QOBRXTMPSHAREDFILEDIR");
    if (chosen != nullptr && chosen[0] == '/') {
        base = chosen;
        while (base.size() > 1 && base.back() == '/') {
            base.pop_back();
        }
        if (base == "/") {
            base.clear();
        }
    }
    return base + "/mutex/HalvaneRequestReady";
}

MutexFacts ReadMutexFacts(pid_t ignore)
{
    MutexFacts facts;
    facts.path = RequestLockFile();
    struct stat info;
    if (RetryOnEintr([&] { return ::lstat(facts.path.c_str(), &info); }) != 0) {
        facts.openError = errno == ENOENT ? 0 : errno;
        return facts;
    }
    facts.exists = true;
    const std::vector<pid_t> holders = DescriptionHolders(info.st_dev, info.st_ino, ignore);
    if (!holders.empty()) {
        facts.held = true;
        facts.holderFound = true;
        facts.holder = DescribeProcess(holders.front());
        facts.sharers = static_cast<int>(holders.size()) - 1;
        return facts;
    }
    const pid_t taker = LockTaker(info.st_dev, info.st_ino);
    if (taker != 0 && taker != ignore) {
        facts.held = true;
        facts.holderFound = ::kill(taker, 0) == 0 || errno == EPERM;
        facts.holderIsTaker = true;
        facts.holder = facts.holderFound ? DescribeProcess(taker) : MutexHolder();
        facts.holder.pid = taker;
    }
    return facts;
}

std::string MutexText(const MutexFacts& facts)
{
    if (!facts.held) {
        return "free";
    }
    const MutexHolder& holder = facts.holder;
    if (!facts.holderFound) {
        return "held; it was taken by process " + std::to_string(holder.pid) +
               ", which has ended (a process it started may hold it now)";
    }
    std::string text = (facts.holderIsTaker ? "taken by process " : "held by process ") + std::to_string(holder.pid) +
                       " (" + holder.command + ", user " + holder.user;
    if (holder.haveStart) {
        // When the lock was taken is recorded nowhere; the process's start is
        // the earliest it can have been.
        text += ", process started " + LocalTime(holder.started);
    }
    text += ")";
    if (facts.sharers > 0) {
        text += " and " + std::to_string(facts.sharers) + " more process(es) sharing its descriptor";
    }
    return text;
}

bool IsInFlockCall(pid_t pid)
{
    std::istringstream fields(ReadSmallFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    return (fields >> number) && number == SYS_flock;
}

bool HoldsFlockOf(pid_t pid, const std::string& file)
{
    // Unknown counts as held: the caller then waits.
    struct stat locked;
    if (::stat(file.c_str(), &locked) != 0) {
        return true;
    }
    const std::string process = "/proc/" + std::to_string(pid);
    DirectoryList descriptors(process + "/fdinfo/");
    if (!descriptors.IsOpen()) {
        return true;
    }
    for (std::string fd = descriptors.NextNumber(); !fd.empty(); fd = descriptors.NextNumber()) {
        if (!HasFlockLine(ReadSmallFile(process + "/fdinfo/" + fd))) {
            continue;
        }
        struct stat open;
        if (::stat((process + "/fd/" + fd).c_str(), &open) != 0 ||
            (open.st_dev == locked.st_dev && open.st_ino == locked.st_ino)) {
            return true;
        }
    }
    return false;
}

bool BootTime(struct timespec& boot)
{
    std::istringstream lines(ReadSmallFile("/proc/stat"));
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "btime ") == 0) {
            boot.tv_sec = static_cast<time_t>(std::strtoll(line.c_str() + 6, nullptr, 10));
            boot.tv_nsec = 0;
            return boot.tv_sec > 0;
        }
    }
    return false;
}

} // namespace halvane_tool
