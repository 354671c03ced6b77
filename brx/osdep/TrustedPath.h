// Opening paths among other local users' links. Every component is opened
// from its parent's descriptor without following links; a symbolic link on the
// way is followed only when root or the calling process's own user made it.
// Anybody else's link could point a privileged caller's open, creation or
// change of mode at a file of the link owner's choosing, and the kernel's own
// link safeguards (fs.protected_symlinks and friends) may be switched off.
#pragma once

#include "brx/StringBase.h"
#include "brx/osdep/UniqueFd.h"

#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// True for the owners whose links are followed: root, and the process's
// effective user (its own links cannot redirect it anywhere it could not go).
bool IsTrustedLinkOwner(uid_t owner);

// Opens the absolute `path` with `flags` (O_CLOEXEC always added) and, with
// O_CREAT, `mode`. The path is resolved component by component from "/"
// through O_PATH directory descriptors; a symbolic link on the way, the last
// component included, is followed only when IsTrustedLinkOwner(its owner),
// and its target is resolved in the same way (at most 40 links in all).
// A trailing '/' makes the last component a directory that is itself opened
// with `flags` (the kernel alone would follow a link there even under
// O_NOFOLLOW).
// Raises PosixError(ELOOP, path) for a foreign link or too many links; with
// O_NOFOLLOW in `flags`, for any link as the last component, trusted or not,
// and with O_CREAT | O_EXCL a link there is EEXIST, as for the kernel. Any
// other failing step raises PosixError with its errno and the path.
// Source "qo/brx/osdep/TrustedPath".
UniqueFd OpenTrusted(const NarrowString& path, int flags, mode_t mode = 0);

// The same for a path relative to the directory descriptor `directory` (an
// absolute `path` starts from "/" instead); `shownPath` is the path that
// errors name.
UniqueFd OpenTrustedAt(int directory, const NarrowString& path, int flags, mode_t mode, const NarrowString& shownPath);

} // namespace osdep
} // namespace brx
} // namespace qo
