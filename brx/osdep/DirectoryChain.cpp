// OpenDirectoryChain, CreateDirectories and OpenExistingDirectory over the
// resolver, which publishes each missing directory of a chain with its mode
// already set on its own descriptor (Publication.h), never by path; and the
// one translation of its errors into the classes of directory creation.
#include "brx/osdep/DirectoryChain.h"

#include "brx/osdep/Resolve.h"
#include "brx/osdep/path.h"
#include <halvane/brx/MessageException.h>

#include <cerrno>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";

int MakeChain(const NarrowString& path, const CreationModes& modes, Resolved& chain)
{
    return ResolvePath(path, ResolveRequest::DirectoryWithParents(), modes, chain);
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
    const NarrowString chainPath(path.SubString(0, last - 1));
    Resolved chain;
    if (const int error = MakeChain(chainPath, modes, chain)) {
        RaiseDirectoryCreationFailure(error, chainPath, chain.failedAt);
    }
}

} // namespace

int OpenDirectoryChain(const NarrowString& path, mode_t mode, Resolved& chain)
{
    CreationModes modes;
    modes.directory = mode;
    return MakeChain(path, modes, chain);
}

void RaiseDirectoryCreationFailure(int error, const NarrowString& path, uint32_t failedAt)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    switch (error) {
    case ENOTDIR: // something that is not a directory is in the way
    case EEXIST:  // a link to nowhere, or a race lost too often
        QO_THROW(kSource, exception::ObjectAlreadyExists());
    default: // another user's link (ELOOP) included: nothing was made through it
        QO_THROW(kSource, exception::AccessDenied(path.SubString(0, failedAt), error));
    }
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
