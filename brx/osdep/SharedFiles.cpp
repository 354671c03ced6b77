// The shared directory tree: its location, directories walked and made with
// the shared mode, and lock files opened without following links.
#include "brx/osdep/SharedFiles.h"

#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/TrustedPath.h"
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
// An existing file is opened without O_CREAT, and a missing one created with
// O_EXCL; between the two another process may create or remove it. This
// bounds how often that race is run again.
constexpr int kCreateRaceTries = 8;

// Gives the directory held by `directory` (an O_PATH descriptor) the shared
// mode through a descriptor of the directory itself.
void SetSharedDirectoryMode(const UniqueFd& directory, const NarrowString& path)
{
    const UniqueFd readable(
        RetryOnEintr([&] { return ::openat(directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
    int error = errno;
    if (!readable.IsValid()) {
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

// One try at opening the file, -1 with errno set on failure. An existing file
// is opened without O_CREAT: with O_CREAT, a kernel with protected_regular
// refuses (EACCES) to open another user's file in a sticky world-writable
// directory, which the shared directories are. O_NOFOLLOW: a link there is
// never followed, whoever made it.
int OpenSharedFile(int directory, const NarrowString& name, bool& created)
{
    for (int race = 0;; ++race) {
        const int existing =
            RetryOnEintr([&] { return ::openat(directory, name.CStr(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
        if (existing >= 0 || errno != ENOENT) {
            return existing;
        }
        const int made = RetryOnEintr([&] {
            return ::openat(directory, name.CStr(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                            kSharedFileMode);
        });
        if (made >= 0) {
            created = true;
        }
        if (made >= 0 || errno != EEXIST || race + 1 == kCreateRaceTries) {
            return made;
        }
    }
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
    UniqueFd directory;
    try {
        directory = OpenTrusted(narrow.SubString(0, narrow.Length() - name.Length()), O_PATH | O_DIRECTORY);
    } catch (const PosixError& error) {
        QO_THROW(kFileSource, PosixError(error.GetOSError(), narrow));
    }
    return CreateSharedUnixFileAt(directory.Get(), name, narrow);
}

int32_t CreateSharedUnixFileAt(int directory, const NarrowString& name, const NarrowString& shownPath, bool* created)
{
    bool made = false;
    UniqueFd file;
    for (int refusals = 0;;) {
        file.Reset(OpenSharedFile(directory, name, made));
        const int error = errno;
        if (file.IsValid()) {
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
    const int changed = RetryOnEintr([&] { return ::fchmod(file.Get(), kSharedFileMode); });
    const int error = errno;
    if (changed != 0 && error != EPERM) {
        QO_THROW(kFileSource, PosixError(error, shownPath));
    }
    if (created != nullptr) {
        *created = made;
    }
    return file.Release();
}

} // namespace osdep
} // namespace brx
} // namespace qo
