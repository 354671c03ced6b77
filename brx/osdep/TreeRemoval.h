// Removal: RemoveFile, RemoveDirectory and RemoveDirectoryTree of the path
// layer, and the one walk behind RemoveDirectoryTree that the action lock's
// removals run with their own policy and observer. Every step acts through a
// directory descriptor reached by the resolver (Resolve.h), never by path.
#pragma once

#include "brx/Exception.h"
#include "brx/StringBase.h"

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

class OpenDirectory;

struct TreeRemovalPolicy {
    // What a failed removal of an entry (or of a directory itself) does:
    // Raise lets the error leave the walk at once; Stop reports it to the
    // observer and ends the walk with -1; GoOn reports it and carries on.
    enum class OnFailure { Raise, Stop, GoOn };
    // What a top directory that cannot be opened for a reason that says it
    // is not there means: Raise (always an error), DoneIfMissing (ENOENT:
    // nothing to remove, 0), DoneIfNotADirectory (also ENOTDIR and ELOOP).
    enum class MissingTop { Raise, DoneIfMissing, DoneIfNotADirectory };
    // Whether the top directory goes too, once nothing below it was kept.
    enum class Top { Keep, Remove };
    // The top may be a symbolic link to a directory (of root or the caller,
    // by the link rule), whose entries are then removed (and the link
    // itself, under Top::Remove). Under Refuse the top is opened without
    // following a link, so a link swapped in fails (ELOOP).
    enum class TopLink { Refuse, Follow };

    OnFailure onFailure = OnFailure::Raise;
    MissingTop missingTop = MissingTop::Raise;
    Top top = Top::Keep;
    TopLink topLink = TopLink::Refuse;
};

// A path of the walk, built only when somebody asks for its text (a trace
// line, a keep list, an error): the walk itself names entries by their
// single names relative to the directory it holds.
class WalkPath {
public:
    explicit WalkPath(const NarrowString& top) : top(&top) {}
    WalkPath(const WalkPath& directory, const char* name) : parent(&directory), name(name) {}
    WalkPath& operator=(const WalkPath&) = delete;

    NarrowString Text() const;

private:
    const NarrowString* top = nullptr;
    const WalkPath* parent = nullptr;
    const char* name = nullptr;
};

// Hooks for what the walk meets, in the order it meets it. The defaults keep
// nothing and report nothing.
class TreeRemovalObserver {
public:
    virtual ~TreeRemovalObserver() = default;
    // Whether Keep can ever answer true (else the walk never asks).
    virtual bool KeepsAny() const { return false; }
    // An entry that stays; every directory above it stays too.
    virtual bool Keep(const WalkPath& /*entry*/) { return false; }
    // Before a directory is opened and listed, and after it was listed.
    virtual void Entering(const WalkPath& /*directory*/) {}
    virtual void Listed(const WalkPath& /*directory*/) {}
    // A file, link or other non-directory entry could not be removed (or
    // examined), with the error.
    virtual void EntryFailed(const WalkPath& /*entry*/, const exception::Exception& /*error*/) {}
    // A subdirectory's own walk failed (Stop policy only).
    virtual void DirectoryFailed(const WalkPath& /*directory*/) {}
    // A directory, emptied, could not be removed itself.
    virtual void SelfFailed(const WalkPath& /*directory*/, const exception::Exception& /*error*/) {}
};

// Removes what lies below the directory `path` (absolute, narrow, the
// system's bytes), hidden entries included, in listing order (glob's order),
// and `path` itself under Top::Remove. The directory that holds `path` is
// reached by the resolver; each directory is then held by descriptor and
// every step acts through it: subdirectories are opened without following a
// link, entries are removed with unlinkat, so that a subdirectory swapped for
// a link during the walk cannot redirect a removal outside the tree; links
// are unlinked, never followed. An empty top that is to go is removed at
// once, without being opened.
//
// Answers the number of kept entries found below path, or -1 (Stop policy,
// after a failure). Whatever the policy, a directory that cannot be opened
// or listed (also part-way) raises PosixError out of every level (source
// "qo/brx/osdep/FindFiles"); with Raise so does a failed unlink (PosixError)
// or rmdir (AccessDenied naming the directory), source "qo/brx/osdep/path".
// What was removed before an error stays removed.
int32_t RemoveDirectoryTree(const NarrowString& path, const TreeRemovalPolicy& policy, TreeRemovalObserver& observer);

// The same for the entry `name` of the open directory `parent`; `path` is
// its full path, for the observer and for errors.
int32_t RemoveDirectoryTreeAt(const OpenDirectory& parent, const char* name, const NarrowString& path,
                              const TreeRemovalPolicy& policy, TreeRemovalObserver& observer);

// Removes a directory and everything below it with the walk above and
// Top::Remove. A symbolic link given as the root, with or without a final
// '/', loses only the link (when it leads to a directory).
// NonexistentException when the path is not a directory (or cannot be
// examined); then PosixError (a listing or unlink failed) or AccessDenied
// (rmdir failed). The first error ends the walk.
void RemoveDirectoryTree(const WideString& path);

// Unlinks a file or a symbolic link (never its target), from the directory
// that holds it. With ignoreErrors 0 a relative path raises InvalidArgument
// and a failure raises PosixError; with 1 a relative path is taken from the
// working directory and failures are quiet.
void RemoveFile(const WideString& path, int ignoreErrors);

// Removes one empty directory; a symbolic link to a directory is unlinked
// instead. NonexistentException when the path is not a directory,
// AccessDenied when the removal fails.
void RemoveDirectory(const WideString& path);

} // namespace osdep
} // namespace brx
} // namespace qo
