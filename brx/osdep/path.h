// Path tests, path text, and directory creation and removal on absolute wide
// paths. Every call converts the path to the locale's narrow encoding, repeats
// interrupted system calls, and reports failures with the error hierarchy
// (source "qo/brx/osdep/path").
#pragma once

#include "brx/StringBase.h"

#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// --- Tests: never change anything -------------------------------------------

// True when the first character is '/'; false for an empty path.
template <typename String>
bool IsAbsolutePath(const String& path)
{
    return !path.IsEmpty() && *path.CStr() == '/';
}

// stat (links followed) says directory; any failure, or a relative path: false.
bool IsDirectory(const WideString& path);
// The same test on a path already in the narrow encoding, for a name that
// the locale cannot express (see LookUpCurrentActionInto).
// When `error` is given it receives stat's errno on failure (0 otherwise).
bool IsNarrowDirectory(const char* path, int* error = nullptr);
// lstat (links not followed) says symbolic link; any failure: false.
bool IsSymbolicLink(const WideString& path);
// lstat of a narrow path, for a caller that must not take a failure for
// "no link": ENOENT answers false, any other failure raises PosixError.
bool IsNarrowSymbolicLink(const NarrowString& path);
// stat (links followed) says regular file; ENOENT answers false. Raises
// InvalidArgument for a relative path and PosixError for any other failure
// (ENOTDIR, EACCES, ...).
bool IsRegularFile(const WideString& path);
// The same test on a path already in the narrow encoding.
bool IsNarrowRegularFile(const NarrowString& path);

// --- Path text: pure ---------------------------------------------------------

// second when it is absolute or first is empty; first + second when first ends
// in '/'; else first + "/" + second. An empty second gives first with a '/'.
// The result is built once at its final size, with room for one more
// element (a trailing '/' appended next costs no reallocation).
template <typename String>
String JoinPath(const String& first, const typename String::ElementType* second, uint32_t secondLength)
{
    const bool whole = (secondLength != 0 && *second == '/') || first.IsEmpty();
    const bool slash = !whole && *(first.End() - 1) != '/';
    const uint32_t firstLength = whole ? 0 : first.Length();
    // One named result, so that it is returned in place with its room.
    String joined = String::WithCapacity(SafeInteger::Add(SafeInteger::Add(firstLength, secondLength), slash ? 2 : 1));
    joined.Append(first.CStr(), firstLength);
    if (slash) {
        joined.Append(1, '/');
    }
    joined.Append(second, secondLength);
    return joined;
}

template <typename String>
String JoinPath(const String& first, const String& second)
{
    return JoinPath(first, second.CStr(), second.Length());
}

// The text after the last '/': the whole path without one, empty after a final '/'.
template <typename String>
String GetLastPathComponent(const String& path)
{
    const auto* last = path.End();
    while (last != path.Begin() && *(last - 1) != '/') {
        --last;
    }
    return String(last, path.End());
}

// Appends '/' unless the path ends with one; an empty path raises InvalidArgument.
void AppendTrailingSlash(WideString& path);
void AppendTrailingSlash(NarrowString& path);

// --- Changes -----------------------------------------------------------------

// Creates every directory named by the path up to its last '/' (so /a/b/c
// makes /a and /a/b; /a/b/c/ also makes /a/b/c). Existing directories are
// accepted as they are. The first form creates with 0700 filtered by the
// umask; the second sets exactly `mode` on every directory it creates
// (whatever the umask), removing a directory whose mode cannot be set.
// Raises InvalidArgument (relative path), ObjectAlreadyExists (EEXIST: a
// non-directory in the way, or a racing creator) and AccessDenied naming the
// prefix that failed (every other error). Directories made so far stay.
void CreateDirectories(const WideString& path);
void CreateDirectories(const WideString& path, mode_t mode);

// Unlinks a file or a symbolic link (never its target). With ignoreErrors 0 a
// relative path raises InvalidArgument and a failure raises PosixError; with
// 1 the path is passed on as it is and failures are quiet.
void RemoveFile(const WideString& path, int ignoreErrors);

// Removes one empty directory; a symbolic link to a directory is unlinked
// instead. NonexistentException when the path is not a directory,
// AccessDenied when rmdir fails.
void RemoveDirectory(const WideString& path);

// Removes a directory and everything below it, hidden entries included, and
// names that the locale cannot express (the walk keeps the system's bytes),
// with the walk of TreeRemoval.h. Symbolic links are unlinked, never
// followed; a link given as the root, with or without a final '/', loses
// only the link. NonexistentException when the path is not a directory (or
// cannot be examined); then PosixError (a listing or unlink failed) or
// AccessDenied (rmdir failed). The first error ends the walk; what was
// removed stays removed.
void RemoveDirectoryTree(const WideString& path);

// "QOUSRAPPDATADIR" when it is an absolute path; otherwise $HOME (or the
// password database's home of the real user) joined with "velmar".
WideString GetUserAppDataDirectory();

} // namespace osdep
} // namespace brx
} // namespace qo
