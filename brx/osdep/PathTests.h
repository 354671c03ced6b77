// Tests of a path that never change anything: is it a directory, a regular
// file, a symbolic link. Each is one resolution (Resolve.h), so a link on
// the way is followed only when root or the caller made it. Failures carry
// the source "qo/brx/osdep/path". Wide paths are converted to the locale's
// narrow encoding first.
#pragma once

#include <halvane/brx/StringBase.h>

namespace qo {
namespace brx {
namespace osdep {

// A directory, links followed by the link rule. Any failure, and a relative
// path, answer false.
bool IsDirectory(const char* path);
bool IsDirectory(const NarrowString& path);
bool IsDirectory(const WideString& path);

// The same test for a caller that must tell "not there" from "cannot be
// examined": 0 for a directory, otherwise the errno of the failure (EINVAL
// for a relative path).
int ExamineDirectory(const char* path);

// The last name is a symbolic link (itself not followed; a final '/' makes
// the name the directory it leads to, which is no link). Any failure, and a
// relative path, answer false.
bool IsSymbolicLink(const NarrowString& path);
bool IsSymbolicLink(const WideString& path);

// A regular file, links followed by the link rule; absence (ENOENT) and
// anything that is not a regular file answer false, also when another
// user's link on the way leads to them (it is not followed to anything).
// Raises InvalidArgument for a relative path and PosixError naming the path
// for every other failure (ENOTDIR, EACCES, ELOOP for another user's link to
// a regular file, ...).
bool IsRegularFile(const NarrowString& path);
bool IsRegularFile(const WideString& path);

} // namespace osdep
} // namespace brx
} // namespace qo
