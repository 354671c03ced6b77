// The shared directory tree: its location, and its directories walked and
// made with the shared mode.
#include "brx/osdep/SharedFiles.h"

#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/path.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kDirSource = "qo/brx/osdep/CreateSharedUnixDir";
constexpr const char* kDefaultBase = "/var/tmp/velmar/shared";
constexpr const char* kBaseVariable = "QOBRXTMPSHAREDFILEDIR";

// Gives the directory held by `directory` (an O_PATH descriptor) the shared
// mode through a descriptor of the directory itself: 0, also when it is
// another user's directory that is used as it is, or the errno.
int SetSharedDirectoryMode(const UniqueFd& directory)
{
    Resolved opened;
    const int error = ResolvePathAt(directory.Get(), NarrowString("."), ResolveRequest::Directory(FileAccess::kRead),
                                    CreationModes(), opened);
    if (error != 0) {
        // Not readable for us: another user's directory is used as it is, as
        // when its owner refuses the mode change with EPERM.
        struct stat info;
        if (error == EACCES && RetryOnEintr([&] { return ::fstat(directory.Get(), &info); }) == 0 &&
            info.st_uid != ::geteuid()) {
            return 0;
        }
        return error;
    }
    if (RetryOnEintr([&] { return ::fchmod(opened.fd.Get(), kSharedDirectoryMode); }) != 0) {
        const int changeError = errno;
        return changeError == EPERM ? 0 : changeError;
    }
    return 0;
}

} // namespace

WideString GetSharedUnixDirectoryPath(const WideString& subdirectory)
{
    WideString base(kDefaultBase);
    if (const char* value = std::getenv(kBaseVariable)) {
        WideString configured(value);
        if (IsAbsolutePath(configured)) {
            base = configured;
        }
    }
    WideString directory = JoinPath(base, subdirectory);
    AppendTrailingSlash(directory);
    return directory;
}

UniqueFd CreateSharedUnixDir(const WideString& path)
{
    const NarrowString narrow(path);
    Resolved chain;
    // Processes that use the shared directory for the first time at the
    // same moment race to make it; the walk takes the winner's directory.
    if (const int error = OpenDirectoryChain(narrow, kSharedDirectoryMode, chain)) {
        if (error == ELOOP) { // a foreign link in the chain
            QO_THROW(kDirSource, PosixError(ELOOP, narrow));
        }
        RaiseDirectoryCreationFailure(error, narrow, chain.failedAt);
    }
    if (const int error = SetSharedDirectoryMode(chain.fd)) {
        QO_THROW(kDirSource, PosixError(error, narrow));
    }
    return std::move(chain.fd);
}

} // namespace osdep
} // namespace brx
} // namespace qo
