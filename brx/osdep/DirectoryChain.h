// A chain of directories opened and made one component at a time through
// directory descriptors, for directories that other local users share with
// the caller (the shared directory tree, the trace log directories).
#pragma once

#include "brx/osdep/Resolve.h"
#include "brx/osdep/UniqueFd.h"
#include <halvane/brx/StringBase.h>

#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// Opens the absolute directory `path` (with or without a trailing '/'):
// 0 with an O_PATH descriptor of it in `chain.fd`, or the errno of the
// failure with `chain.failedAt` (Resolve.h) marking where it failed. Each
// component is opened from its parent's descriptor by the rule of
// Resolve.h: root's links and the caller's own are followed, anybody
// else's is refused. A missing component is made with mkdirat relative to
// its parent with `mode`, opened again without following links, and given
// exactly `mode` through its own descriptor, whatever the umask; a directory
// that was already there keeps its owner and mode, also when it is another
// user's. When another process makes a component at the same moment, its
// directory is taken. Failures:
// - EINVAL for a relative path;
// - ELOOP for a foreign link on the way (failedAt: up to the link): nothing
//   is made through it;
// - ENOTDIR or EEXIST when something that is not a directory (a dangling
//   link included) stands where a directory should be;
// - the errno of the first directory that could not be opened, made or
//   given its mode (a directory just made whose mode cannot be set is
//   removed again).
// Directories made before a failure stay. Raises nothing but std::bad_alloc.
int OpenDirectoryChain(const NarrowString& path, mode_t mode, Resolved& chain);

// What directory creation raises for the chain's failure `error` on `path`
// (source "qo/brx/osdep/path"): exception::InvalidArgument for a relative
// path; exception::ObjectAlreadyExists for ENOTDIR and EEXIST;
// exception::AccessDenied naming the path up to `failedAt` for every other
// error, a foreign link's ELOOP included.
[[noreturn]] void RaiseDirectoryCreationFailure(int error, const NarrowString& path, uint32_t failedAt);

// Creates every directory named by the path up to its last '/' (so /a/b/c
// makes /a and /a/b; /a/b/c/ also makes /a/b/c), by the walk above.
// Existing directories are accepted as they are. The first form creates
// with 0700 filtered by the umask; the second sets exactly `mode` on every
// directory it creates (whatever the umask), removing a directory whose mode
// cannot be set. Raises InvalidArgument (relative path), ObjectAlreadyExists
// (a non-directory in the way, or a racing creator) and AccessDenied naming
// the prefix that failed (every other error, a foreign link's ELOOP
// included). Directories made so far stay.
void CreateDirectories(const WideString& path);
void CreateDirectories(const WideString& path, mode_t mode);

// OpenDirectoryChain without creating anything: the descriptor of the
// directory, or an invalid one when it is missing, not a directory, behind
// a foreign link or cannot be reached (the answer "not usable").
UniqueFd OpenExistingDirectory(const NarrowString& path) noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
