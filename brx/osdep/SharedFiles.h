// Directories and files that processes of every user on the machine open:
// the lock files of the named mutexes live here.
#pragma once

#include "brx/osdep/UniqueFd.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>
#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// Shared directories are world-writable and carry the sticky bit, as /tmp
// does: any user may create entries, but only an entry's owner (or the
// directory's owner, or root) may remove or rename it. Without the sticky bit
// any user could delete a mutex's lock file and create a new one, after which
// two processes would lock two different files under one name.
constexpr mode_t kSharedDirectoryMode = 01777;
// Shared files: read and write for everybody.
constexpr mode_t kSharedFileMode = 0666;

// The shared directory for `subdirectory` with a trailing '/': under
// "/var/tmp/velmar/shared" unless QOBRXTMPSHAREDFILEDIR holds an absolute
// path (a relative or empty value is ignored). Makes nothing.
WideString GetSharedUnixDirectoryPath(const WideString& subdirectory);

// Makes sure `path` (given with or without a trailing '/') is a directory
// with kSharedDirectoryMode and answers an O_PATH descriptor of it. The
// chain is walked and made with OpenDirectoryChain (DirectoryChain.h): every
// component is opened from its parent's descriptor, root's and the caller's
// own links are followed, anybody else's link anywhere in the chain is
// refused (PosixError(ELOOP)) and nothing is made or changed through it;
// missing directories are made with exactly the shared mode whatever the
// umask. The directory itself gets the mode too, through its descriptor,
// unless it belongs to another user who did not leave it to us (EPERM, or
// not even readable for us): it is then used as it is.
// Raises what directory creation raises (RaiseDirectoryCreationFailure) for
// a directory that cannot be made (AccessDenied; ObjectAlreadyExists when a
// non-directory or a dangling link is in the way), PosixError naming `path`
// for a foreign link or a failed mode change.
// Source "qo/brx/osdep/CreateSharedUnixDir".
UniqueFd CreateSharedUnixDir(const WideString& path);

// The lock files in these directories are opened and made by
// CreateSharedUnixFile (LockFile.h).

} // namespace osdep
} // namespace brx
} // namespace qo
