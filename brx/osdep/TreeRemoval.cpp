// The removals of the path layer and the tree-removal walk: one level per
// directory, each held by descriptor, entries named by their single names
// from the listing; a path is built only when an observer or an error asks.
#include "brx/osdep/TreeRemoval.h"

#include "brx/osdep/FindFiles.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"
#include <halvane/brx/MessageException.h>

#include <cerrno>
#include <fcntl.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";
constexpr const char* kListingSource = "qo/brx/osdep/FindFiles";

using EntryKind = OpenDirectory::EntryKind;
using OnFailure = TreeRemovalPolicy::OnFailure;
using Step = TreeRemovalOutcome::Step;
using Unlink = OpenDirectory::Unlink;

// The end of a walk at a failure: its step and path go into `outcome`.
int Ended(int error, Step step, const NarrowString& path, TreeRemovalOutcome& outcome)
{
    outcome.failedStep = step;
    outcome.failedPath = path;
    return error;
}

class RemovalWalk {
public:
    RemovalWalk(const TreeRemovalPolicy& policy, TreeRemovalObserver& observer, TreeRemovalOutcome& outcome)
        : policy(policy), observer(observer), outcome(outcome)
    {
    }

    // The entries of `held` (listed as `path`): 0 with the count of kept
    // entries in `count`, or the errno of the failure that ends the walk.
    //
    // The entries go in glob's order, so that a failure stops the walk with
    // what sorts after the failing entry still there. A directory that holds
    // no directory (as its listing says) and keeps nothing is the exception:
    // its entries are unlinked as listed, and only at the first failure is
    // the rest put in glob's order and walked so. While nothing has gone
    // that sorts after the failing entry (always when the first unlink
    // fails, as it does in a directory the caller may not change), what
    // stays is what the sorted walk leaves; an entry that alone cannot be
    // removed among others that can takes with it those listed before it.
    int RemoveEntries(const OpenDirectory& held, const WalkPath& path, int32_t& count)
    {
        const NarrowString listedAs = path.Text();
        const FindFiles finder;
        FindFiles::Listing entries;
        if (const int error =
                finder.List(held, listedAs, FindFiles::Names::WithHidden, FindFiles::Order::kAsListed, entries)) {
            return Failed(error, Step::kListing, path);
        }
        observer.Listed(path);
        count = 0;
        const bool keeps = observer.KeepsAny();
        size_t from = 0;
        if (!keeps && HoldsNoDirectory(entries)) {
            while (from < entries.Count() && held.UnlinkEntry(entries.Name(from), Unlink::kFile) == 0) {
                ++from;
            }
            if (from == entries.Count()) {
                return 0;
            }
        }
        finder.Sort(entries, listedAs, from);
        for (size_t i = from; i < entries.Count(); ++i) {
            const WalkPath entry(path, entries.Name(i));
            if (keeps && observer.Keep(entry)) {
                ++count;
                continue;
            }
            if (const int error = RemoveEntry(held, entries.Name(i), entries.Kind(i), entry, count)) {
                return error;
            }
        }
        return 0;
    }

    // A directory's own removal from `parent`, once emptied (nothing kept):
    // 0, or the errno that ends the walk.
    int RemoveSelf(const OpenDirectory& parent, const char* name, const WalkPath& path, int32_t kept,
                   Unlink what = Unlink::kDirectory)
    {
        if (kept != 0) {
            return 0;
        }
        if (const int error = parent.UnlinkEntry(name, what)) {
            if (policy.onFailure != OnFailure::kStop) {
                observer.SelfFailed(path, what, error);
            }
            return Failed(error, what == Unlink::kDirectory ? Step::kRmdir : Step::kUnlink, path);
        }
        return 0;
    }

private:
    // Whether the listing names every entry's kind, and none is a directory.
    static bool HoldsNoDirectory(const FindFiles::Listing& entries)
    {
        for (size_t i = 0; i < entries.Count(); ++i) {
            const EntryKind kind = entries.Kind(i);
            if (kind == EntryKind::kDirectory || kind == EntryKind::kUnknown) {
                return false;
            }
        }
        return true;
    }

    // One listed entry: 0 when the walk goes on, with the kept entries
    // below it added to `count`.
    int RemoveEntry(const OpenDirectory& held, const char* name, EntryKind kind, const WalkPath& entry, int32_t& count)
    {
        if (kind == EntryKind::kUnknown) {
            if (const int error = held.KindOf(name, kind)) {
                return EntryFailed(error, entry);
            }
        }
        if (kind == EntryKind::kDirectory) {
            return RemoveSubdirectory(held, name, entry, count);
        }
        // Files, links of every kind (the link goes, its target stays)
        // and anything else.
        if (const int error = held.UnlinkEntry(name, Unlink::kFile)) {
            return EntryFailed(error, entry);
        }
        return 0;
    }

    int RemoveSubdirectory(const OpenDirectory& parent, const char* name, const WalkPath& path, int32_t& count)
    {
        observer.Entering(path);
        const OpenDirectory held = OpenDirectory::TryOpenAt(parent, name, OpenDirectory::LastLink::kRefuse);
        if (!held.IsOpen()) {
            return Failed(held.OpenError(), Step::kListing, path);
        }
        int32_t below = 0;
        int error = RemoveEntries(held, path, below);
        if (error == 0) {
            error = RemoveSelf(parent, name, path, below);
        }
        if (error == 0) {
            count += below;
        } else if (policy.onFailure == OnFailure::kReportAndStop && outcome.failedStep != Step::kListing) {
            observer.DirectoryFailed(path);
        }
        return error;
    }

    int EntryFailed(int error, const WalkPath& entry)
    {
        if (policy.onFailure != OnFailure::kStop) {
            observer.EntryFailed(entry, error);
        }
        return Failed(error, Step::kUnlink, entry);
    }

    // 0 when the policy goes on past the failure; otherwise its errno, with
    // the step and path in `outcome`. A listing failure ends every walk.
    int Failed(int error, Step step, const WalkPath& path)
    {
        if (policy.onFailure == OnFailure::kReportAndGoOn && step != Step::kListing) {
            return 0;
        }
        return Ended(error, step, path.Text(), outcome);
    }

    const TreeRemovalPolicy& policy;
    TreeRemovalObserver& observer;
    TreeRemovalOutcome& outcome;
};

bool MeansNotThere(int error, TreeRemovalPolicy::MissingTop missingTop)
{
    switch (missingTop) {
    case TreeRemovalPolicy::MissingTop::kDoneIfMissing:
        return error == ENOENT;
    case TreeRemovalPolicy::MissingTop::kDoneIfNotADirectory:
        return error == ENOENT || error == ENOTDIR || error == ELOOP;
    default:
        return false;
    }
}

// The path without its trailing '/'s ("/" stays).
NarrowString WithoutTrailingSlashes(const NarrowString& path)
{
    uint32_t length = path.Length();
    while (length > 1 && *path.At(length - 1) == '/') {
        --length;
    }
    return length == path.Length() ? path : path.SubString(0, length);
}

// The directory that holds the last name of `path`, opened by the resolver
// (from the working directory for a relative path), and that name.
struct Parent {
    OpenDirectory directory;
    NarrowString name;
};

Parent OpenParent(const NarrowString& path)
{
    const NarrowString bare = WithoutTrailingSlashes(path);
    NarrowString name = GetLastPathComponent(bare);
    NarrowString holder = bare.SubString(0, bare.Length() - name.Length());
    if (holder.IsEmpty()) {
        holder = NarrowString(".");
    }
    return Parent{OpenDirectory::TryOpen(holder), name};
}

} // namespace

NarrowString WalkPath::Text() const
{
    if (top != nullptr) {
        return *top;
    }
    return JoinPath(parent->Text(), NarrowString(name));
}

int RemoveDirectoryTreeAt(const OpenDirectory& parent, const char* name, const NarrowString& path,
                          const TreeRemovalPolicy& policy, TreeRemovalObserver& observer, TreeRemovalOutcome& outcome)
{
    outcome.kept = 0;
    const WalkPath top(path);
    const bool removeTop = policy.top == TreeRemovalPolicy::Top::kRemove;
    const bool followTop = policy.topLink == TreeRemovalPolicy::TopLink::kFollow;
    if (removeTop && !followTop && parent.UnlinkEntry(name, Unlink::kDirectory) == 0) {
        // It was empty: nothing to open or list. (Any failure, ENOTEMPTY or
        // another, leaves the walk below to meet it or report it.)
        observer.Entering(top);
        observer.Listed(top);
        return 0;
    }
    const OpenDirectory held = OpenDirectory::TryOpenAt(
        parent, name, followTop ? OpenDirectory::LastLink::kFollow : OpenDirectory::LastLink::kRefuse);
    if (!held.IsOpen()) {
        const int error = held.OpenError();
        if (MeansNotThere(error, policy.missingTop)) {
            return 0;
        }
        observer.Entering(top);
        return Ended(error, Step::kListing, path, outcome);
    }
    observer.Entering(top);
    RemovalWalk walk(policy, observer, outcome);
    int32_t kept = 0;
    if (const int error = walk.RemoveEntries(held, top, kept)) {
        return error;
    }
    outcome.kept = kept;
    if (!removeTop) {
        return 0;
    }
    // The top may be the link itself: it goes as RemoveDirectory removes a
    // directory or a link to one.
    EntryKind kind = EntryKind::kDirectory;
    if (followTop && parent.KindOf(name, kind) != 0) {
        kind = EntryKind::kDirectory; // the removal below reports the failure
    }
    return walk.RemoveSelf(parent, name, top, kept,
                           kind == EntryKind::kSymbolicLink ? Unlink::kFile : Unlink::kDirectory);
}

int RemoveDirectoryTree(const NarrowString& path, const TreeRemovalPolicy& policy, TreeRemovalObserver& observer,
                        TreeRemovalOutcome& outcome)
{
    outcome.kept = 0;
    const Parent parent = OpenParent(path);
    if (!parent.directory.IsOpen()) {
        if (MeansNotThere(parent.directory.OpenError(), policy.missingTop)) {
            return 0;
        }
        observer.Entering(WalkPath(path));
        return Ended(parent.directory.OpenError(), Step::kListing, path, outcome);
    }
    return RemoveDirectoryTreeAt(parent.directory, parent.name.CStr(), path, policy, observer, outcome);
}

void RaiseTreeRemovalFailure(int error, const TreeRemovalOutcome& outcome)
{
    if (outcome.failedStep == Step::kRmdir) {
        QO_THROW(kSource, exception::AccessDenied(outcome.failedPath, error));
    }
    // A directory that cannot be opened for its listing is a listing failure.
    QO_THROW(outcome.failedStep == Step::kListing ? kListingSource : kSource, PosixError(error, outcome.failedPath));
}

void RemoveDirectoryTree(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    const NarrowString narrow(path);
    const Parent parent = OpenParent(narrow);
    EntryKind kind = EntryKind::kMissing;
    if (!parent.directory.IsOpen() || parent.name.IsEmpty() || parent.directory.KindOf(parent.name.CStr(), kind) != 0) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    if (kind == EntryKind::kSymbolicLink) {
        // A link to a directory given as the root (with or without a final
        // '/'): only the link goes; the directory it points to is not entered.
        const OpenDirectory target =
            OpenDirectory::TryOpenAt(parent.directory, parent.name.CStr(), OpenDirectory::LastLink::kFollow);
        if (!target.IsOpen()) {
            QO_THROW(kSource, exception::NonexistentException());
        }
        if (const int error = parent.directory.UnlinkEntry(parent.name.CStr(), Unlink::kFile)) {
            QO_THROW(kSource, PosixError(error, WithoutTrailingSlashes(narrow)));
        }
        return;
    }
    if (kind != EntryKind::kDirectory) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    TreeRemovalPolicy policy;
    policy.top = TreeRemovalPolicy::Top::kRemove;
    TreeRemovalObserver silent;
    TreeRemovalOutcome outcome;
    if (const int error =
            RemoveDirectoryTreeAt(parent.directory, parent.name.CStr(), narrow, policy, silent, outcome)) {
        RaiseTreeRemovalFailure(error, outcome);
    }
}

void RemoveFile(const WideString& path, int ignoreErrors)
{
    if (ignoreErrors == 0 && !IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    const NarrowString narrow(path);
    int error = ENOENT;
    if (!narrow.IsEmpty()) {
        // A final '/' names a directory, which unlink refuses.
        const NarrowString name = GetLastPathComponent(narrow);
        const NarrowString holder = narrow.SubString(0, narrow.Length() - name.Length());
        const OpenDirectory parent = OpenDirectory::TryOpen(holder.IsEmpty() ? NarrowString(".") : holder);
        error = !parent.IsOpen() ? parent.OpenError()
                : name.IsEmpty() ? EISDIR
                                 : parent.UnlinkEntry(name.CStr(), Unlink::kFile);
    }
    if (error != 0 && ignoreErrors != 1) {
        QO_THROW(kSource, PosixError(error, narrow));
    }
}

void RemoveDirectory(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    const NarrowString narrow(path);
    const Parent parent = OpenParent(narrow);
    // A directory, or a link to one (by the link rule).
    const bool isDirectory =
        parent.directory.IsOpen() && !parent.name.IsEmpty() &&
        OpenDirectory::TryOpenAt(parent.directory, parent.name.CStr(), OpenDirectory::LastLink::kFollow).IsOpen();
    if (!isDirectory) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    EntryKind kind = EntryKind::kDirectory;
    if (const int error = parent.directory.KindOf(parent.name.CStr(), kind)) {
        QO_THROW(kSource, exception::AccessDenied(narrow, error));
    }
    if (kind == EntryKind::kSymbolicLink) {
        if (const int error = parent.directory.UnlinkEntry(parent.name.CStr(), Unlink::kFile)) {
            QO_THROW(kSource, PosixError(error, WithoutTrailingSlashes(narrow)));
        }
        return;
    }
    if (const int error = parent.directory.UnlinkEntry(parent.name.CStr(), Unlink::kDirectory)) {
        QO_THROW(kSource, exception::AccessDenied(narrow, error));
    }
}

} // namespace osdep
} // namespace brx
} // namespace qo
