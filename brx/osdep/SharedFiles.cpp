// The shared directory tree: its location, directories with the shared mode,
// and lock files opened without following links.
#include "brx/osdep/SharedFiles.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/UniqueFd.h"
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

// The path without trailing '/': with one, the kernel would follow a link
// in the last component even under O_NOFOLLOW.
NarrowString WithoutTrailingSlash(const WideString& path)
{
    NarrowString narrow(path);
    uint32_t length = narrow.Length();
    while (length > 1 && *narrow.At(length - 1) == '/') {
        --length;
    }
    return narrow.SubString(0, length);
}

// Gives the directory itself (never a link's target) the shared mode. The
// directory is opened with O_NOFOLLOW and changed through its descriptor,
// so a link swapped in after the test of the path is not followed either.
void SetSharedDirectoryMode(const NarrowString& path)
{
    UniqueFd directory(RetryOnEintr(
        [&] { return ::open(path.CStr(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    int error = errno;
    if (!directory.IsValid() && error == EACCES) {
        // Not readable for us. Look at the entry itself (O_PATH needs no
        // permission on it): another user's directory is used as it is, as
        // when its owner refuses the mode change with EPERM.
        UniqueFd entry(RetryOnEintr([&] { return ::open(path.CStr(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat info;
        if (entry.IsValid() && ::fstat(entry.Get(), &info) == 0) {
            if (S_ISLNK(info.st_mode)) {
                QO_THROW(kDirSource, PosixError(ELOOP, path));
            }
            if (S_ISDIR(info.st_mode) && info.st_uid != ::geteuid()) {
                return;
            }
        }
    }
    if (!directory.IsValid()) {
        QO_THROW(kDirSource, PosixError(error, path));
    }
    struct stat info;
    if (::fstat(directory.Get(), &info) != 0) {
        error = errno;
        QO_THROW(kDirSource, PosixError(error, path));
    }
    if (!S_ISDIR(info.st_mode)) {
        QO_THROW(kDirSource, PosixError(ENOTDIR, path));
    }
    const int changed = RetryOnEintr([&] { return ::fchmod(directory.Get(), kSharedDirectoryMode); });
    error = errno;
    if (changed != 0 && error != EPERM) {
        QO_THROW(kDirSource, PosixError(error, path));
    }
}

// One try at opening the file, -1 with errno set on failure. An existing file
// is opened without O_CREAT: with O_CREAT, a kernel with protected_regular
// refuses (EACCES) to open another user's file in a sticky world-writable
// directory, which the shared directories are.
int OpenSharedFile(const NarrowString& path)
{
    for (int race = 0;; ++race) {
        const int existing =
            RetryOnEintr([&] { return ::open(path.CStr(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
        if (existing >= 0 || errno != ENOENT) {
            return existing;
        }
        const int created = RetryOnEintr([&] {
            return ::open(path.CStr(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          kSharedFileMode);
        });
        if (created >= 0 || errno != EEXIST || race + 1 == kCreateRaceTries) {
            return created;
        }
    }
}

} // namespace

WideString GetSharedUnixFilePath(const WideString& subdirectory, const WideString& name)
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
    CreateSharedUnixDir(directory);
    return JoinPath(directory, name);
}

void CreateSharedUnixDir(const WideString& path)
{
    WideString directory(path);
    AppendTrailingSlash(directory);
    // Processes that use the shared directory for the first time at the same
    // moment race to create it: the loser's mkdir finds the winner's
    // directory (ObjectAlreadyExists). The chain is then walked again, which
    // accepts what the other process made; something that is not a directory
    // in the way keeps failing and its error is raised after the last try.
    for (int attempt = 1; attempt <= kCreateRaceTries && !IsDirectory(directory); ++attempt) {
        try {
            CreateDirectories(directory, kSharedDirectoryMode);
        } catch (const exception::ObjectAlreadyExists&) {
            if (attempt == kCreateRaceTries) {
                throw;
            }
        }
    }
    if (!IsDirectory(directory)) {
        QO_THROW(kDirSource, PosixError(ENOTDIR, NarrowString(path)));
    }
    SetSharedDirectoryMode(WithoutTrailingSlash(directory));
}

int32_t CreateSharedUnixFile(const WideString& path)
{
    const NarrowString narrow(path);
    UniqueFd file;
    for (int refusals = 0;;) {
        file.Reset(OpenSharedFile(narrow));
        const int error = errno;
        if (file.IsValid()) {
            break;
        }
        if (error != EACCES) {
            QO_THROW(kFileSource, PosixError(error, narrow));
        }
        // The creator (another user, another umask) may be between its open
        // and its mode change.
        SleepMilliseconds(1);
        if (++refusals == kAccessTries) {
            QO_THROW(kFileSource, PosixError(EACCES, narrow));
        }
    }
    const int changed = RetryOnEintr([&] { return ::fchmod(file.Get(), kSharedFileMode); });
    const int error = errno;
    if (changed != 0 && error != EPERM) {
        QO_THROW(kFileSource, PosixError(error, narrow));
    }
    return file.Release();
}

} // namespace osdep
} // namespace brx
} // namespace qo
