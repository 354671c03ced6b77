// The walk of OpenDirectoryChain: each name opened relative to its parent
// through TrustedPath, a missing one made with mkdirat and its mode set on
// the descriptor of the directory just made, never by path.
#include "brx/osdep/DirectoryChain.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/TrustedPath.h"
#include "brx/osdep/path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";
// How often a component that another process made, or removed, between our
// open and our mkdirat is looked at again before the error is raised.
constexpr int kRaceTries = 8;

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY;

// The error of a component that cannot be opened: ENOENT is left to the
// caller (the component is made), a foreign link stays a PosixError, and
// the rest take the classes of directory creation.
[[noreturn]] void RaiseOpenFailure(const PosixError& error, const NarrowString& prefix)
{
    if (error.GetOSError() == ELOOP) {
        throw;
    }
    if (error.GetOSError() == ENOTDIR) {
        QO_THROW(kSource, exception::ObjectAlreadyExists());
    }
    QO_THROW(kSource, exception::AccessDenied(prefix, error.GetOSError()));
}

// Makes `name` in `parent` and gives it exactly `mode` through a descriptor
// opened without following links: a link swapped in after the mkdirat is
// refused, never changed. False when it exists already (EEXIST).
bool MakeDirectory(int parent, const NarrowString& name, mode_t mode, const NarrowString& prefix)
{
    if (RetryOnEintr([&] { return ::mkdirat(parent, name.CStr(), mode); }) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            return false;
        }
        QO_THROW(kSource, exception::AccessDenied(prefix, error));
    }
    const UniqueFd made(RetryOnEintr(
        [&] { return ::openat(parent, name.CStr(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    const bool changed = made.IsValid() && RetryOnEintr([&] { return ::fchmod(made.Get(), mode); }) == 0;
    if (!changed) {
        // The error is the open's or the chmod's, not that of the undoing rmdir.
        const int error = errno;
        RetryOnEintr([&] { return ::unlinkat(parent, name.CStr(), AT_REMOVEDIR); });
        QO_THROW(kSource, exception::AccessDenied(prefix, error));
    }
    return true;
}

// The component `name` of `parent`, made when missing.
UniqueFd OpenOrMake(int parent, const NarrowString& name, mode_t mode, const NarrowString& prefix)
{
    for (int attempt = 1;; ++attempt) {
        try {
            return OpenTrustedAt(parent, name, kDirectoryFlags, /*mode=*/0, prefix);
        } catch (const PosixError& error) {
            if (error.GetOSError() != ENOENT) {
                RaiseOpenFailure(error, prefix);
            }
        }
        // Missing: make it. EEXIST means another process made it meanwhile
        // (open it again), or a trusted link to nowhere is in the way.
        if (!MakeDirectory(parent, name, mode, prefix) && attempt == kRaceTries) {
            QO_THROW(kSource, exception::ObjectAlreadyExists());
        }
    }
}

} // namespace

UniqueFd OpenDirectoryChain(const NarrowString& path, mode_t mode)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    UniqueFd current = OpenTrusted(NarrowString("/"), kDirectoryFlags);
    const char* text = path.CStr();
    const uint32_t length = path.Length();
    for (uint32_t start = 1; start < length;) {
        uint32_t end = start;
        while (end < length && text[end] != '/') {
            ++end;
        }
        if (end > start) {
            const NarrowString name = path.SubString(start, end - start);
            current = OpenOrMake(current.Get(), name, mode, path.SubString(0, end));
        }
        start = end + 1;
    }
    return current;
}

UniqueFd OpenExistingDirectory(const NarrowString& path) noexcept
{
    try {
        if (IsAbsolutePath(path)) {
            return OpenTrusted(path, kDirectoryFlags);
        }
    } catch (...) {
    }
    return UniqueFd();
}

} // namespace osdep
} // namespace brx
} // namespace qo
