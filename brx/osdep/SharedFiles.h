// Directories and files that processes of every user on the machine open:
// the lock files of the named mutexes live here.
#pragma once

#include "brx/StringBase.h"
#include "brx/osdep/UniqueFd.h"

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

// The path of `name` in GetSharedUnixDirectoryPath(subdirectory). Creates
// the subdirectory with CreateSharedUnixDir; raises what that raises.
WideString GetSharedUnixFilePath(const WideString& subdirectory, const WideString& name);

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
// Raises what OpenDirectoryChain raises for a directory that cannot be made
// (AccessDenied; ObjectAlreadyExists when a non-directory or a dangling link
// is in the way), PosixError for a foreign link or a failed mode change.
// Source "qo/brx/osdep/CreateSharedUnixDir".
UniqueFd OpenSharedUnixDir(const WideString& path);

// OpenSharedUnixDir without keeping the descriptor.
void CreateSharedUnixDir(const WideString& path);

// Opens `path` read-write, creating it when missing, and gives it
// kSharedFileMode (a file of another user keeps its mode: EPERM is accepted).
// The directory is opened by the link rule of OpenSharedUnixDir (nothing is
// made); the file itself is never reached through a link, trusted or not
// (PosixError(ELOOP)).
// The caller owns the descriptor and closes it (UniqueFd).
// The descriptor is close-on-exec: a program the process starts must not keep
// a lock on the file (a lock held through an inherited descriptor outlives
// the process that took it).
// An open refused with EACCES is tried three times in all, 1 ms apart (a
// creator of another user may not have set the mode yet), then raises
// PosixError(EACCES); any other failure raises PosixError for it; a failed
// mode change closes the descriptor first.
// Source "qo/brx/osdep/CreateSharedUnixFile".
int32_t CreateSharedUnixFile(const WideString& path);

// CreateSharedUnixFile for the single name `name` in the open directory
// `directory`; errors name `shownPath`. `created` (when given) tells whether
// this call made the file.
int32_t CreateSharedUnixFileAt(int directory, const NarrowString& name, const NarrowString& shownPath,
                               bool* created = nullptr);

} // namespace osdep
} // namespace brx
} // namespace qo
