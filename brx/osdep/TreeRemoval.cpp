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
// A directory that cannot be opened for its listing is a listing failure.
constexpr const char* kListingSource = "qo/brx/osdep/FindFiles";

using EntryKind = OpenDirectory::EntryKind;
using OnFailure = TreeRemovalPolicy::OnFailure;
using Unlink = OpenDirectory::Unlink;

[[noreturn]] void RaiseUnlinkFailure(int error, const WalkPath& path)
{
    QO_THROW(kSource, PosixError(error, path.Text()));
}

[[noreturn]] void RaiseRemovalFailure(int error, const WalkPath& path)
{
    QO_THROW(kSource, exception::AccessDenied(path.Text(), error));
}

class RemovalWalk {
public:
    RemovalWalk(const TreeRemovalPolicy& policy, TreeRemovalObserver& observer) : policy(policy), observer(observer) {}

    // The entries of `held` (listed as `path`): the count of kept entries,
    // or -1 after a failure under Stop.
    int32_t RemoveEntries(const OpenDirectory& held, const WalkPath& path)
    {
        const NarrowString listedAs = path.Text();
        const FindFiles::Listing entries = FindFiles().List(held, listedAs, FindFiles::Names::WithHidden);
        observer.Listed(path);
        int32_t count = 0;
        const bool keeps = observer.KeepsAny();
        for (size_t i = 0; i < entries.Count(); ++i) {
            const char* name = entries.Name(i);
            const WalkPath entry(path, name);
            if (keeps && observer.Keep(entry)) {
                ++count;
                continue;
            }
            EntryKind kind = entries.Kind(i);
            if (kind == EntryKind::kUnknown) {
                if (const int error = held.KindOf(name, kind)) {
                    if (!Passed(error, entry, Report::kEntry)) {
                        return -1;
                    }
                    continue;
                }
            }
            if (kind == EntryKind::kDirectory) {
                const int32_t below = RemoveSubdirectory(held, name, entry);
                if (below == -1) {
                    observer.DirectoryFailed(entry);
                    if (policy.onFailure != OnFailure::GoOn) {
                        return -1;
                    }
                } else {
                    count += below;
                }
                continue;
            }
            // Files, links of every kind (the link goes, its target stays)
            // and anything else.
            if (const int error = held.UnlinkEntry(name, Unlink::kFile)) {
                if (!Passed(error, entry, Report::kEntry)) {
                    return -1;
                }
            }
        }
        return count;
    }

    // A directory's own removal from `parent`, once emptied.
    int32_t RemoveSelf(const OpenDirectory& parent, const char* name, const WalkPath& path, int32_t count,
                       Unlink what = Unlink::kDirectory)
    {
        if (count != 0) {
            return count;
        }
        if (const int error = parent.UnlinkEntry(name, what)) {
            if (!Passed(error, path, what == Unlink::kDirectory ? Report::kSelf : Report::kSelfLink)) {
                return -1;
            }
        }
        return 0;
    }

private:
    int32_t RemoveSubdirectory(const OpenDirectory& parent, const char* name, const WalkPath& path)
    {
        observer.Entering(path);
        const OpenDirectory held = OpenDirectory::TryOpenAt(parent, name, OpenDirectory::LastLink::kRefuse);
        if (!held.IsOpen()) {
            QO_THROW(kListingSource, PosixError(held.OpenError(), path.Text()));
        }
        const int32_t count = RemoveEntries(held, path);
        if (count == -1) {
            return -1;
        }
        return RemoveSelf(parent, name, path, count);
    }

    enum class Report { kEntry, kSelf, kSelfLink };

    // After a failure: raises under Raise; otherwise reports it and answers
    // whether the walk goes on.
    bool Passed(int error, const WalkPath& path, Report report)
    {
        try {
            if (report == Report::kSelf) {
                RaiseRemovalFailure(error, path);
            }
            RaiseUnlinkFailure(error, path);
        } catch (const exception::Exception& failure) {
            if (policy.onFailure == OnFailure::Raise) {
                throw;
            }
            if (report == Report::kEntry) {
                observer.EntryFailed(path, failure);
            } else {
                observer.SelfFailed(path, failure);
            }
        }
        return policy.onFailure == OnFailure::GoOn;
    }

    const TreeRemovalPolicy& policy;
    TreeRemovalObserver& observer;
};

bool MeansNotThere(int error, TreeRemovalPolicy::MissingTop missingTop)
{
    switch (missingTop) {
    case TreeRemovalPolicy::MissingTop::DoneIfMissing:
        return error == ENOENT;
    case TreeRemovalPolicy::MissingTop::DoneIfNotADirectory:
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

int32_t RemoveDirectoryTreeAt(const OpenDirectory& parent, const char* name, const NarrowString& path,
                              const TreeRemovalPolicy& policy, TreeRemovalObserver& observer)
{
    const WalkPath top(path);
    const bool removeTop = policy.top == TreeRemovalPolicy::Top::Remove;
    const bool followTop = policy.topLink == TreeRemovalPolicy::TopLink::Follow;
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
        QO_THROW(kListingSource, PosixError(error, path));
    }
    observer.Entering(top);
    RemovalWalk walk(policy, observer);
    const int32_t count = walk.RemoveEntries(held, top);
    if (count == -1 || !removeTop) {
        return count;
    }
    // The top may be the link itself: it goes as RemoveDirectory removes a
    // directory or a link to one.
    EntryKind kind = EntryKind::kDirectory;
    if (followTop && parent.KindOf(name, kind) != 0) {
        kind = EntryKind::kDirectory; // the removal below reports the failure
    }
    return walk.RemoveSelf(parent, name, top, count,
                           kind == EntryKind::kSymbolicLink ? Unlink::kFile : Unlink::kDirectory);
}

int32_t RemoveDirectoryTree(const NarrowString& path, const TreeRemovalPolicy& policy, TreeRemovalObserver& observer)
{
    const Parent parent = OpenParent(path);
    if (!parent.directory.IsOpen()) {
        if (MeansNotThere(parent.directory.OpenError(), policy.missingTop)) {
            return 0;
        }
        observer.Entering(WalkPath(path));
        QO_THROW(kListingSource, PosixError(parent.directory.OpenError(), path));
    }
    return RemoveDirectoryTreeAt(parent.directory, parent.name.CStr(), path, policy, observer);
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
    policy.top = TreeRemovalPolicy::Top::Remove;
    TreeRemovalObserver silent;
    RemoveDirectoryTreeAt(parent.directory, parent.name.CStr(), narrow, policy, silent);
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
