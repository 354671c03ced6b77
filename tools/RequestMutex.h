// RequestMutex: the library's request mutex as the tool shows it. The five
// changing exports each hold the flock on one lock file for the whole call;
// no export says who holds it, so the tool reads that from /proc:
//   - /proc/locks says whether the file is locked (its pid is the process
//     that took the lock, who may have forked and gone since);
//   - the holder is the process whose /proc/PID/fdinfo/FD has a "lock:" line
//     for a descriptor of that file: flock belongs to the open file
//     description, and every process that shares the holding description
//     (a child forked after the lock) lists it there.
// Other users' descriptors are visible to root only; an unprivileged tool
// then names the process that took the lock, and says so.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>

namespace halvane_tool {

// /var/tmp/velmar/shared/mutex/HalvaneRequestReady, or the file in "mutex"
// under QOBRXTMPSHAREDFILEDIR when that holds an absolute path (as the
// library works it out).
std::string RequestLockFile();

struct MutexHolder {
    pid_t pid = 0;
    std::string command; // /proc/PID/comm
    std::string user;    // the process's real user by name, or its number
    bool haveStart = false;
    struct timespec started = {}; // the process's start time (wall clock)
};

struct MutexFacts {
    std::string path;
    int openError = 0; // why the file could not be examined (0: examined, or missing)
    bool exists = false;
    bool held = false;
    // Found through fdinfo: a process that shares the holding description.
    // Else, from /proc/locks: the process that took the lock.
    bool holderFound = false;
    bool holderIsTaker = false;
    MutexHolder holder;
    int sharers = 0; // further processes that share the holding description
};

// Reads the lock file's state now; `ignore` (a child of the tool that waits
// for the lock) is never taken for the holder.
MutexFacts ReadMutexFacts(pid_t ignore = 0);

// "free", or "held by process 1234 (flock, user root, process started
// 2024-03-09 07:05:09 CET)"; an unprivileged view says "taken by".
std::string MutexText(const MutexFacts& facts);

// Whether process `pid` is inside the flock system call now (the first
// field of /proc/PID/syscall); true also for a stopped process that was
// stopped there.
bool IsInFlockCall(pid_t pid);

// Whether a descriptor of process `pid` holds a granted flock of `file`
// (true also when that cannot be told). A flock of another file, such as
// one that the tool's caller took and handed down, is not the mutex's.
bool HoldsFlockOf(pid_t pid, const std::string& file);

// The boot time (btime of /proc/stat); false when it cannot be read.
bool BootTime(struct timespec& boot);

} // namespace halvane_tool
