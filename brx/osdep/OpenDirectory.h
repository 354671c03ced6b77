// OpenDirectory: a directory held by descriptor while its entries are
// examined and removed, so that every step acts on that very directory.
#pragma once

#include "brx/Noncopyable.h"
#include "brx/StringBase.h"
#include "brx/osdep/UniqueFd.h"

namespace qo {
namespace brx {
namespace osdep {

// Removing a tree by path is open to a swap: between the test "a directory,
// not a link" and the unlink of an entry below it, another user who can
// write in the tree could replace that directory by a link, and the unlink
// (which follows links in every component but the last) would delete a file
// of the same name wherever the link points. Working relative to an open
// descriptor, and opening each subdirectory without following a link, every
// removal stays inside the tree that was examined.
//
// Names are single entry names in the system's own bytes. Errors are
// PosixError with the error number and the full path given for messages
// (source "qo/brx/osdep/path", as the rest of the path layer), except where
// a member says otherwise.
class OpenDirectory : private Noncopyable {
public:
    enum class EntryKind { Missing, Directory, SymbolicLink, Other };

    // Opens the directory at an absolute path; a link in its last component
    // IS followed (the root of a walk may be a linked directory).
    explicit OpenDirectory(const NarrowString& path);
    // Opens the entry `name` of `parent`; a link there is NOT followed (ELOOP).
    OpenDirectory(const OpenDirectory& parent, const NarrowString& name, const NarrowString& pathForErrors);

    // What the entry is, links not followed; Missing when it does not exist.
    // Any other failure of fstatat raises.
    EntryKind KindOf(const NarrowString& name, const NarrowString& pathForErrors) const;
    // unlinkat of a file or link (never its target).
    void UnlinkEntry(const NarrowString& name, const NarrowString& pathForErrors) const;
    // unlinkat of an empty subdirectory; failure raises AccessDenied naming
    // the path, as the removal of a directory by path does.
    void RemoveDirectoryEntry(const NarrowString& name, const NarrowString& pathForErrors) const;

private:
    UniqueFd fd;
};

} // namespace osdep
} // namespace brx
} // namespace qo
