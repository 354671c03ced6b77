// Directories and files that processes of every user on the machine open:
// the lock files of the named mutexes live here.
#pragma once

#include "brx/StringBase.h"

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

// The path of `name` in the subdirectory `subdirectory` of the shared
// directory, which is "/var/tmp/velmar/shared" unless QOBRXTMPSHAREDFILEDIR
// holds an absolute path (a relative or empty value is ignored). Creates the
// subdirectory with CreateSharedUnixDir; raises what that raises.
WideString GetSharedUnixFilePath(const WideString& subdirectory, const WideString& name);

// Makes sure `path` (given with or without a trailing '/') is a directory with
// kSharedDirectoryMode, creating it and its missing parents with exactly that
// mode whatever the umask. An existing directory gets the mode too, unless it
// belongs to another user who did not leave it to us (EPERM, or not even
// readable for us): it is then used as it is.
// A symbolic link as the last component is refused with PosixError(ELOOP),
// and neither the link nor its target is changed.
// Raises what CreateDirectories raises for a missing directory that cannot be
// made (AccessDenied; ObjectAlreadyExists when a non-directory or a dangling
// link is in the way or another process won a race), PosixError(ENOTDIR) when
// the path still is no directory, PosixError for a failed mode change.
// Source "qo/brx/osdep/CreateSharedUnixDir".
void CreateSharedUnixDir(const WideString& path);

// Opens `path` read-write, creating it when missing, and gives it
// kSharedFileMode (a file of another user keeps its mode: EPERM is accepted).
// The caller owns the descriptor and closes it with CloseDescriptor.
// The descriptor is close-on-exec: a program the process starts must not keep
// a lock on the file (a lock held through an inherited descriptor outlives
// the process that took it).
// A symbolic link as the last component is refused (PosixError(ELOOP)).
// An open refused with EACCES is tried three times in all, 1 ms apart (a
// creator of another user may not have set the mode yet), then raises
// PosixError(EACCES); any other failure raises PosixError for it; a failed
// mode change closes the descriptor first.
// Source "qo/brx/osdep/CreateSharedUnixFile".
int32_t CreateSharedUnixFile(const WideString& path);

} // namespace osdep
} // namespace brx
} // namespace qo
