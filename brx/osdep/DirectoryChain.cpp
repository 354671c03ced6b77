// OpenDirectoryChain over the resolver, which makes a missing name with
// mkdirat and sets its mode on the descriptor of the directory just made,
// never by path; here its errors take the classes of directory creation.
#include "brx/osdep/DirectoryChain.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/path.h"

#include <cerrno>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";
constexpr ResolveFlags kChainFlags = ResolveFlags::kPathOnly | ResolveFlags::kDirectory;

} // namespace

UniqueFd OpenDirectoryChain(const NarrowString& path, mode_t mode)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    CreationModes modes;
    modes.directory = mode;
    Resolved chain;
    const int error =
        ResolvePath(path, kChainFlags | ResolveFlags::kMakeParents | ResolveFlags::kCreateDirectory, modes, chain);
    if (error == 0) {
        return std::move(chain.fd);
    }
    const NarrowString prefix = path.SubString(0, chain.failedAt);
    switch (error) {
    case ELOOP: // another user's link: nothing is made through it
        QO_THROW(kSource, PosixError(ELOOP, prefix));
    case ENOTDIR: // something that is not a directory is in the way
    case EEXIST:  // a link to nowhere, or a race lost too often
        QO_THROW(kSource, exception::ObjectAlreadyExists());
    default:
        QO_THROW(kSource, exception::AccessDenied(prefix, error));
    }
}

UniqueFd OpenExistingDirectory(const NarrowString& path) noexcept
{
    try {
        Resolved directory;
        if (ResolvePath(path, kChainFlags, CreationModes(), directory) == 0) {
            return std::move(directory.fd);
        }
    } catch (...) {
    }
    return UniqueFd();
}

} // namespace osdep
} // namespace brx
} // namespace qo
