#include "brx/osdep/OpenDirectory.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

// Part of the path layer: its failures carry the path layer's source name.
constexpr const char* kSource = "qo/brx/osdep/path";
// O_PATH: the descriptor only anchors the *at calls, so a directory that
// cannot be read is still held (its listing then fails as the listing does).
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

} // namespace

OpenDirectory::OpenDirectory(const NarrowString& path)
    : fd(RetryOnEintr([&] { return ::open(path.CStr(), kDirectoryFlags); }))
{
    const int error = errno;
    if (!fd.IsValid()) {
        QO_THROW(kSource, PosixError(error, path));
    }
}

OpenDirectory::OpenDirectory(const OpenDirectory& parent, const NarrowString& name, const NarrowString& pathForErrors)
    : fd(RetryOnEintr([&] { return ::openat(parent.fd.Get(), name.CStr(), kDirectoryFlags | O_NOFOLLOW); }))
{
    const int error = errno;
    if (!fd.IsValid()) {
        QO_THROW(kSource, PosixError(error, pathForErrors));
    }
}

OpenDirectory::EntryKind OpenDirectory::KindOf(const NarrowString& name, const NarrowString& pathForErrors) const
{
    struct stat info;
    if (RetryOnEintr([&] { return ::fstatat(fd.Get(), name.CStr(), &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return EntryKind::Missing;
        }
        QO_THROW(kSource, PosixError(error, pathForErrors));
    }
    if (S_ISDIR(info.st_mode)) {
        return EntryKind::Directory;
    }
    return S_ISLNK(info.st_mode) ? EntryKind::SymbolicLink : EntryKind::Other;
}

void OpenDirectory::UnlinkEntry(const NarrowString& name, const NarrowString& pathForErrors) const
{
    if (RetryOnEintr([&] { return ::unlinkat(fd.Get(), name.CStr(), 0); }) != 0) {
        const int error = errno;
        QO_THROW(kSource, PosixError(error, pathForErrors));
    }
}

void OpenDirectory::RemoveDirectoryEntry(const NarrowString& name, const NarrowString& pathForErrors) const
{
    if (RetryOnEintr([&] { return ::unlinkat(fd.Get(), name.CStr(), AT_REMOVEDIR); }) != 0) {
        QO_THROW(kSource, exception::AccessDenied(pathForErrors));
    }
}

} // namespace osdep
} // namespace brx
} // namespace qo
