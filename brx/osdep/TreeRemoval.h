// Removal: RemoveFile, RemoveDirectory and RemoveDirectoryTree of the path
// layer, and the one walk behind RemoveDirectoryTree that the action lock's
// removals run with their own policy and observer. Every step acts through a
// directory descriptor reached by the resolver (Resolve.h), never by path.
#pragma once

#include "brx/osdep/OpenDirectory.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

struct TreeRemovalPolicy {
    // What a failed removal of an entry (or of a directory itself) does:
    // kStop ends the walk at once with it; kReportAndStop reports it to the
    // observer first; kReportAndGoOn reports it and carries on.
    enum class OnFailure { kStop, kReportAndStop, kReportAndGoOn };
    // What a top directory that cannot be opened for a reason that says it
    // is not there means: kFail (always an error), kDoneIfMissing (ENOENT:
    // nothing to remove), kDoneIfNotADirectory (also ENOTDIR and ELOOP).
    enum class MissingTop { kFail, kDoneIfMissing, kDoneIfNotADirectory };
    // Whether the top directory goes too, once nothing below it was kept.
    enum class Top { kKeep, kRemove };
    // The top may be a symbolic link to a directory (of root or the caller,
    // by the link rule), whose entries are then removed (and the link
    // itself, under Top::kRemove). Under kRefuse the top is opened without
    // following a link, so a link swapped in fails (ELOOP).
    enum class TopLink { kRefuse, kFollow };

    OnFailure onFailure = OnFailure::kStop;
    MissingTop missingTop = MissingTop::kFail;
    Top top = Top::kKeep;
    TopLink topLink = TopLink::kRefuse;
};

// How a walk ended. After success, `kept` counts the kept entries found
// below the top. After a failure, the step that failed and the full path it
// worked on.
struct TreeRemovalOutcome {
    // kListing: a directory could not be opened or listed (also part-way);
    // kUnlink: a file or link could not be removed (or examined); kRmdir: an
    // emptied directory could not be removed itself.
    enum class Step { kListing, kUnlink, kRmdir };

    int32_t kept = 0;
    Step failedStep = Step::kListing;
    NarrowString failedPath;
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
    // examined), with the errno.
    virtual void EntryFailed(const WalkPath& /*entry*/, int /*error*/) {}
    // A subdirectory's own walk ended on a reported failure (kReportAndStop).
    virtual void DirectoryFailed(const WalkPath& /*directory*/) {}
    // A directory, emptied, could not be removed itself (Unlink::kFile: the
    // top was a link to a directory, and the link could not go), with the
    // errno.
    virtual void SelfFailed(const WalkPath& /*directory*/, OpenDirectory::Unlink /*what*/, int /*error*/) {}
};

// Removes what lies below the directory `path` (absolute, narrow, the
// system's bytes), hidden entries included, in listing order (glob's order),
// and `path` itself under Top::kRemove. The directory that holds `path` is
// reached by the resolver; each directory is then held by descriptor and
// every step acts through it: subdirectories are opened without following a
// link, entries are removed with unlinkat, so that a subdirectory swapped for
// a link during the walk cannot redirect a removal outside the tree; links
// are unlinked, never followed. An empty top that is to go is removed at
// once, without being opened.
//
// Answers 0, with the count of kept entries in `outcome`, or the errno of
// the failure that ended the walk, with its step and path in `outcome`.
// Whatever the policy, a directory that cannot be opened or listed ends the
// walk at every level, unreported; a failed removal ends it as the policy
// says (a failure under kReportAndStop has been reported when it is
// answered). A listing that fails part-way raises PosixError (source
// "qo/brx/osdep/FindFiles"). What was removed before a failure stays
// removed.
int RemoveDirectoryTree(const NarrowString& path, const TreeRemovalPolicy& policy, TreeRemovalObserver& observer,
                        TreeRemovalOutcome& outcome);

// The same for the entry `name` of the open directory `parent`; `path` is
// its full path, for the observer and for errors.
int RemoveDirectoryTreeAt(const OpenDirectory& parent, const char* name, const NarrowString& path,
                          const TreeRemovalPolicy& policy, TreeRemovalObserver& observer, TreeRemovalOutcome& outcome);

// The error that a removal by path raises for the walk's failure `error`:
// PosixError naming the directory for a listing (source
// "qo/brx/osdep/FindFiles"), PosixError naming the entry for an unlink and
// AccessDenied naming the directory for an rmdir (source "qo/brx/osdep/path").
[[noreturn]] void RaiseTreeRemovalFailure(int error, const TreeRemovalOutcome& outcome);

// Removes a directory and everything below it with the walk above and
// Top::kRemove. A symbolic link given as the root, with or without a final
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
