// OpenDirectoryChain over the resolver, which makes a missing name with
// mkdirat and sets its mode on the descriptor of the directory just made,
// never by path; here its errors take the classes of directory creation.
#include "brx/osdep/DirectoryChain.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/path.h"
#include <halvane/brx/MessageException.h>

#include <cerrno>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";

// How another user's link in the chain is reported.
enum class ForeignLink { kPosixError, kAccessDenied };

// The chain of `path` made with `modes`; the errors take the classes of
// directory creation.

UniqueFd MakeChain(const NarrowString& path, const CreationModes& modes, ForeignLink foreignLink)
{
    Resolved chain;
    const int error = ResolvePath(path, ResolveRequest::DirectoryWithParents(), modes, chain);
    if (error == 0) {
        return std::move(chain.fd);
    }
    const NarrowString prefix = path.SubString(0, chain.failedAt);
    switch (error) {
    case ELOOP: // another user's link: nothing is made through it
        if (foreignLink == ForeignLink::kPosixError) {
            QO_THROW(kSource, PosixError(ELOOP, prefix));
        }
        QO_THROW(kSource, exception::AccessDenied(prefix, error));
    case ENOTDIR: // something that is not a directory is in the way
    case EEXIST:  // a link to nowhere, or a race lost too often
        QO_THROW(kSource, exception::ObjectAlreadyExists());
    default:
        QO_THROW(kSource, exception::AccessDenied(prefix, error));
    }
}

void CreateChain(const WideString& path, const CreationModes& modes)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    // What follows the last '/' is not part of the chain.
    uint32_t last = path.Length();
    while (last > 0 && *path.At(last - 1) != '/') {
        --last;
    }
    if (last <= 1) {
        return; // "/" alone, or "/name": no directory in the chain
    }
    MakeChain(NarrowString(path.SubString(0, last - 1)), modes, ForeignLink::kAccessDenied);
}

} // namespace

UniqueFd OpenDirectoryChain(const NarrowString& path, mode_t mode)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    CreationModes modes;
    modes.directory = mode;
    return MakeChain(path, modes, ForeignLink::kPosixError);
}

void CreateDirectories(const WideString& path)
{
    CreationModes modes;
    modes.directory = 0700;
    modes.rule = CreationModes::Rule::kFilteredByUmask;
    CreateChain(path, modes);
}

void CreateDirectories(const WideString& path, mode_t mode)
{
    CreationModes modes;
    modes.directory = mode;
    CreateChain(path, modes);
}

UniqueFd OpenExistingDirectory(const NarrowString& path) noexcept
{
    try {
        Resolved directory;
        if (ResolvePath(path, ResolveRequest::Directory(), CreationModes(), directory) == 0) {
            return std::move(directory.fd);
        }
    } catch (...) {
    }
    return UniqueFd();
}

} // namespace osdep
} // namespace brx
} // namespace qo
