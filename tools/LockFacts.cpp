#include "LockFacts.h"

#include "Locations.h"
#include "RequestMutex.h"
#include "SystemCall.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace halvane_tool {

using qo::brx::NarrowString;
using qo::brx::WideString;

bool IsSafeMode()
{
    struct stat info;
    return RetryOnEintr([&] { return ::stat(kSafeModeMarker, &info); }) == 0 && S_ISREG(info.st_mode);
}

std::string LockDirectory() { return IsSafeMode() ? kSafeModeLockDirectory : kLockDirectory; }

namespace {

struct timespec FromStatx(const struct statx_timestamp& stamp)
{
    struct timespec when;
    when.tv_sec = static_cast<time_t>(stamp.tv_sec);
    when.tv_nsec = static_cast<long>(stamp.tv_nsec);
    return when;
}

// The lock directory's birth time when the file system records one, else its
// modification time (which a lock directory's own changes move on); and in
// `made` the birth time, else the change time: no later than the making.
bool LockSince(const NarrowString& directory, struct timespec& since, struct timespec& made)
{
    struct statx info;
    if (RetryOnEintr([&] {
            return ::statx(AT_FDCWD, directory.CStr(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME | STATX_CTIME,
                           &info);
        }) == 0) {
        const bool born = (info.stx_mask & STATX_BTIME) != 0;
        since = FromStatx(born ? info.stx_btime : info.stx_mtime);
        made = FromStatx(born ? info.stx_btime : info.stx_ctime);
        return true;
    }
    // statx missing (an old kernel or emulator): the modification time.
    struct stat plain;
    if (RetryOnEintr([&] { return ::stat(directory.CStr(), &plain); }) == 0) {
        since = plain.st_mtim;
        made = plain.st_ctim;
        return true;
    }
    return false;
}

} // namespace

LockFacts ReadLockFacts()
{
    LockFacts facts;
    facts.safeMode = IsSafeMode();
    if (GetCurrentActionDir(&facts.directory) != HALVANE_S_OK || facts.directory.IsEmpty()) {
        return facts;
    }
    facts.held = true;
    // The directory ends in '/'; the id is the name before it.
    const wchar_t* last = facts.directory.End() - 1;
    const wchar_t* first = last;
    while (first != facts.directory.Begin() && first[-1] != L'/') {
        --first;
    }
    facts.id = WideString(first, last);
    const NarrowString narrow(facts.directory);
    NarrowString holder(narrow);
    holder.Append(kHolderDirectoryName);
    struct stat info;
    facts.customHolder = RetryOnEintr([&] { return ::lstat(holder.CStr(), &info); }) == 0 && S_ISDIR(info.st_mode);
    struct timespec made;
    facts.haveSince = LockSince(narrow, facts.since, made);
    struct timespec boot;
    facts.beforeBoot = facts.haveSince && BootTime(boot) && made.tv_sec < boot.tv_sec;
    return facts;
}

} // namespace halvane_tool
