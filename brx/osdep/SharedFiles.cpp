// The shared directory tree: its location, directories walked and made with
// the shared mode, and lock files opened without following links.
#include "brx/osdep/SharedFiles.h"

#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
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
constexpr const char* kFileSource = "qo/brx/osdep/CreateSharedUnixFile";
constexpr const char* kDefaultBase = "/var/tmp/velmar/shared";
constexpr const char* kBaseVariable = "QOBRXTMPSHAREDFILEDIR";
constexpr int kAccessTries = 3;

// Gives the directory held by `directory` (an O_PATH descriptor) the shared
// mode through a descriptor of the directory itself.
void SetSharedDirectoryMode(const UniqueFd& directory, const NarrowString& path)
{
    Resolved opened;
    int error = ResolvePathAt(directory.Get(), NarrowString("."), ResolveFlags::kRead | ResolveFlags::kDirectory,
                              CreationModes(), opened);
    const UniqueFd& readable = opened.fd;
    if (error != 0) {
        // Not readable for us: another user's directory is used as it is, as
        // when its owner refuses the mode change with EPERM.
        struct stat info;
        if (error == EACCES && RetryOnEintr([&] { return ::fstat(directory.Get(), &info); }) == 0 &&
            info.st_uid != ::geteuid()) {
            return;
        }
        QO_THROW(kDirSource, PosixError(error, path));
    }
    const int changed = RetryOnEintr([&] { return ::fchmod(readable.Get(), kSharedDirectoryMode); });
    error = errno;
    if (changed != 0 && error != EPERM) {
        QO_THROW(kDirSource, PosixError(error, path));
    }
}

// The lock file, opened read-write when it is there and made when it is not
// (an existing file is opened without O_CREAT: with it, a kernel with
// protected_regular refuses another user's file in a sticky world-writable
// directory, which the shared directories are). Never through a link,
// whoever made it, and never a file with a second name: its mode is changed
// below. Made owner-only, and given the shared mode once, below.
constexpr ResolveFlags kSharedFileFlags = ResolveFlags::kRead | ResolveFlags::kWrite | ResolveFlags::kNoLastLink |
                                          ResolveFlags::kCreateFile | ResolveFlags::kSingleLink;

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

WideString GetSharedUnixFilePath(const WideString& subdirectory, const WideString& name)
{
    const WideString directory = GetSharedUnixDirectoryPath(subdirectory);
    CreateSharedUnixDir(directory);
    return JoinPath(directory, name);
}

UniqueFd OpenSharedUnixDir(const WideString& path)
{
    const NarrowString narrow(path);
    UniqueFd directory;
    try {
        // Processes that use the shared directory for the first time at the
        // same moment race to make it; the walk takes the winner's directory.
        directory = OpenDirectoryChain(narrow, kSharedDirectoryMode);
    } catch (const PosixError& error) {
        // A foreign link in the chain.
        QO_THROW(kDirSource, PosixError(error.GetOSError(), narrow));
    }
    SetSharedDirectoryMode(directory, narrow);
    return directory;
}

void CreateSharedUnixDir(const WideString& path) { OpenSharedUnixDir(path); }

int32_t CreateSharedUnixFile(const WideString& path)
{
    const NarrowString narrow(path);
    const NarrowString name = GetLastPathComponent(narrow);
    if (name.IsEmpty()) {
        QO_THROW(kFileSource, PosixError(EISDIR, narrow));
    }
    Resolved directory;
    const int error = ResolvePath(narrow.SubString(0, narrow.Length() - name.Length()),
                                  ResolveFlags::kPathOnly | ResolveFlags::kDirectory, CreationModes(), directory);
    if (error != 0) {
        QO_THROW(kFileSource, PosixError(error, narrow));
    }
    return CreateSharedUnixFileAt(directory.fd.Get(), name, narrow);
}

int32_t CreateSharedUnixFileAt(int directory, const NarrowString& name, const NarrowString& shownPath, bool* created)
{
    CreationModes modes;
    modes.file = CreationModes::kModeByCaller;
    Resolved file;
    for (int refusals = 0;;) {
        const int error = ResolvePathAt(directory, name, kSharedFileFlags, modes, file);
        if (error == 0) {
            break;
        }
        if (error != EACCES) {
            QO_THROW(kFileSource, PosixError(error, shownPath));
        }
        // The creator (another user, another umask) may be between its open
        // and its mode change.
        SleepMilliseconds(1);
        if (++refusals == kAccessTries) {
            QO_THROW(kFileSource, PosixError(EACCES, shownPath));
        }
    }
    const int changed = RetryOnEintr([&] { return ::fchmod(file.fd.Get(), kSharedFileMode); });
    const int error = errno;
    if (changed != 0 && error != EPERM) {
        QO_THROW(kFileSource, PosixError(error, shownPath));
    }
    if (created != nullptr) {
        *created = file.made == Made::kCreated;
    }
    return file.fd.Release();
}

} // namespace osdep
} // namespace brx
} // namespace qo
