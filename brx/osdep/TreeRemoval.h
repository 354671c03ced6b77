// The one walk that removes a directory tree: RemoveDirectoryTree of the path
// layer and the action lock's RemoveDirHierarchy both run it, each with its
// own policy and its own observer of the walk.
#pragma once

#include "brx/Exception.h"
#include "brx/StringBase.h"

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

struct TreeRemovalPolicy {
    // What a failed removal of an entry (or of a directory itself) does:
    // Raise lets the error leave the walk at once; Stop reports it to the
    // observer and ends the walk with -1; GoOn reports it and carries on.
    enum class OnFailure { Raise, Stop, GoOn };
    // What a top directory that cannot be opened for a reason that says it
    // is not there means: Raise (always an error), DoneIfMissing (ENOENT:
    // nothing to remove, 0), DoneIfNotADirectory (also ENOTDIR and ELOOP).
    enum class MissingTop { Raise, DoneIfMissing, DoneIfNotADirectory };

    OnFailure onFailure = OnFailure::Raise;
    MissingTop missingTop = MissingTop::Raise;
    // Remove the top directory too, once nothing below it was kept.
    bool removeTop = false;
    // The top may be a symbolic link to a directory, whose entries are then
    // removed (and the link itself, with removeTop). Without it the top is
    // opened without following a link, so a link swapped in fails (ELOOP).
    bool followTopLink = false;
};

// Hooks for what the walk meets, in the order it meets it. The defaults keep
// nothing and report nothing.
class TreeRemovalObserver {
public:
    virtual ~TreeRemovalObserver() = default;
    // An entry (full path) that stays; every directory above it stays too.
    virtual bool Keep(const NarrowString& /*entry*/) { return false; }
    // Before a directory is opened and listed, and after it was listed.
    virtual void Entering(const NarrowString& /*directory*/) {}
    virtual void Listed(const NarrowString& /*directory*/) {}
    // A file, link or other non-directory entry could not be removed (or
    // examined), with the error.
    virtual void EntryFailed(const NarrowString& /*entry*/, const exception::Exception& /*error*/) {}
    // A subdirectory's own walk failed (Stop policy only).
    virtual void DirectoryFailed(const NarrowString& /*directory*/) {}
    // A directory, emptied, could not be removed itself.
    virtual void SelfFailed(const NarrowString& /*directory*/, const exception::Exception& /*error*/) {}
};

// Removes what lies below the directory `path` (absolute, narrow, the
// system's bytes), hidden entries included, in listing order (glob's order),
// and `path` itself under removeTop. Each directory is held by descriptor
// and every step acts through it: subdirectories are opened without
// following a link, entries are removed with unlinkat, so that a
// subdirectory swapped for a link during the walk cannot redirect a removal
// outside the tree; links are unlinked, never followed. An empty top that
// is to go is removed at once, without being opened.
//
// Answers the number of kept entries found below path, or -1 (Stop policy,
// after a failure). Whatever the policy, a directory that cannot be opened
// or listed (also part-way) raises PosixError out of every level; with Raise
// so does a failed unlink (PosixError) or rmdir (AccessDenied naming the
// directory). What was removed before an error stays removed.
int32_t RemoveTree(const NarrowString& path, const TreeRemovalPolicy& policy, TreeRemovalObserver& observer);

} // namespace osdep
} // namespace brx
} // namespace qo
