// OpenDirectory: opening through the resolver and the *at calls relative to
// the directory held.
#include "brx/osdep/OpenDirectory.h"

#include "brx/osdep/Publication.h"

#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

OpenDirectory OpenDirectory::TryOpen(const NarrowString& path) { return Opened(AT_FDCWD, path, LastLink::kFollow); }

OpenDirectory OpenDirectory::TryOpenAt(const OpenDirectory& parent, const char* name, LastLink last)
{
    return Opened(parent.fd.Get(), NarrowString(name), last);
}

// Raises nothing for a failed resolution: the errno travels in the returned object, so callers
// test IsOpen before using the descriptor.
OpenDirectory OpenDirectory::Opened(int start, const NarrowString& path, LastLink last)
{
    // Read access, since listing and fsync both refuse a path-only descriptor.
    const ResolveRequest request =
        ResolveRequest::Directory(FileAccess::kRead)
            .With(last == LastLink::kRefuse ? LinkRule::kNoLastLink : LinkRule::kTrustedOwner);
    Resolved opened;
    const int error = ResolvePathAt(start, path, request, CreationModes(), opened);
    // Release passes ownership on, so the destructor of `opened` does not close the descriptor.
    return OpenDirectory(opened.fd.Release(), error);
}

int OpenDirectory::KindOf(const char* name, EntryKind& kind) const noexcept
{
    struct stat info;
    if (RetryOnEintr([&] { return ::fstatat(fd.Get(), name, &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
        // Every failure sets kMissing, so `kind` counts only when the result is 0: ENOENT gives 0
        // and kMissing, EACCES gives EACCES and kMissing.
        const int error = errno;
        kind = EntryKind::kMissing;
        return error == ENOENT ? 0 : error;
    }
    kind = S_ISDIR(info.st_mode)   ? EntryKind::kDirectory
           : S_ISLNK(info.st_mode) ? EntryKind::kSymbolicLink
                                   : EntryKind::kOther;
    return 0;
}

int OpenDirectory::StatEntry(const char* name, struct stat& info) const noexcept
{
    // Unlike KindOf, a missing name is an error here (ENOENT), and `info` is filled only on 0.
    return RetryOnEintr([&] { return ::fstatat(fd.Get(), name, &info, AT_SYMLINK_NOFOLLOW); }) == 0 ? 0 : errno;
}

int OpenDirectory::UnlinkEntry(const char* name, Unlink what) const noexcept
{
    // The flag must match the entry: unlinkat refuses a directory without it and a file or link
    // with it.
    const int flags = what == Unlink::kDirectory ? AT_REMOVEDIR : 0;
    return RetryOnEintr([&] { return ::unlinkat(fd.Get(), name, flags); }) == 0 ? 0 : errno;
}

int OpenDirectory::RenameEntry(const char* from, const char* to) const noexcept
{
    return RetryOnEintr([&] { return ::renameat(fd.Get(), from, fd.Get(), to); }) == 0 ? 0 : errno;
}

// 0 also covers a file system that cannot sync directories, as SyncDirectory turns EINVAL into 0.
int OpenDirectory::Sync() const noexcept { return SyncDirectory(fd.Get()); }

} // namespace osdep
} // namespace brx
} // namespace qo
