// The path tests, each one resolution and at most one fstat (IsRegularFile:
// a stat before them, which alone answers for what is missing).
#include "brx/osdep/PathTests.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/path.h"
#include <halvane/brx/MessageException.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";

} // namespace

int ExamineDirectory(const char* path)
{
    if (path[0] != '/') {
        return EINVAL;
    }
    Resolved directory;
    return ResolvePath(NarrowString(path), ResolveRequest::Directory(), CreationModes(), directory);
}

bool IsDirectory(const char* path) { return ExamineDirectory(path) == 0; }

bool IsDirectory(const NarrowString& path) { return IsDirectory(path.CStr()); }

bool IsDirectory(const WideString& path) { return IsAbsolutePath(path) && IsDirectory(NarrowString(path)); }

bool IsSymbolicLink(const NarrowString& path)
{
    if (!IsAbsolutePath(path) || *(path.End() - 1) == '/') {
        return false;
    }
    // The name itself, from the directory that holds it.
    const NarrowString name = GetLastPathComponent(path);
    Resolved parent;
    if (ResolvePath(path.SubString(0, path.Length() - name.Length()), ResolveRequest::Directory(), CreationModes(),
                    parent) != 0) {
        return false;
    }
    struct stat info;
    return RetryOnEintr([&] { return ::fstatat(parent.fd.Get(), name.CStr(), &info, AT_SYMLINK_NOFOLLOW); }) == 0 &&
           S_ISLNK(info.st_mode);
}

bool IsSymbolicLink(const WideString& path) { return IsAbsolutePath(path) && IsSymbolicLink(NarrowString(path)); }

namespace {

// IsRegularFile for a name that stat found to be a regular file, or could not
// examine for a reason other than its absence: the resolver's answer. Kept
// apart so that the common answer of a stat alone sets up no resolution.
__attribute__((noinline)) bool ResolvedIsRegularFile(const NarrowString& path)
{
    Resolved file;
    const int error =
        ResolvePath(path, ResolveRequest::Open(FileAccess::kPathOnly, FileType::kRegularFile), CreationModes(), file);
    switch (error) {
    case 0:
        return true;
    case ENOENT:
    case EISDIR: // a directory
    case ENXIO:  // a FIFO, socket or device
        return false;
    default:
        QO_THROW(kSource, PosixError(error, path));
    }
}

} // namespace

bool IsRegularFile(const NarrowString& path)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    // One stat first: a name the system finds missing, or finds to be
    // something else than a regular file, is no regular file whatever links
    // lie on the way, since the resolver never reaches anything the system's
    // own walk would not. That answer costs no open (which makes a file
    // object before it walks, and frees it on the way back). Only a regular
    // file found so is reached by the resolver, which applies the link rule;
    // every other failure is left to it, so that its error is the one raised.
    struct stat seen;
    if (RetryOnEintr([&] { return ::stat(path.CStr(), &seen); }) == 0) {
        if (!S_ISREG(seen.st_mode)) {
            return false;
        }
    } else if (errno == ENOENT) {
        return false;
    }
    return ResolvedIsRegularFile(path);
}

bool IsRegularFile(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    return IsRegularFile(NarrowString(path));
}

} // namespace osdep
} // namespace brx
} // namespace qo
