// The tree-removal walk: one level per directory, each held by descriptor.
#include "brx/osdep/TreeRemoval.h"

#include "brx/MessageException.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/path.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";
// A directory that cannot be opened for its listing is a listing failure.
constexpr const char* kListingSource = "qo/brx/osdep/FindFiles";

using Entry = OpenDirectory::Entry;
using EntryKind = OpenDirectory::EntryKind;
using OnFailure = TreeRemovalPolicy::OnFailure;

class Walk {
public:
    Walk(const TreeRemovalPolicy& policy, TreeRemovalObserver& observer) : policy(policy), observer(observer) {}

    // The entries of `held` (listed as `path`): the count of kept entries,
    // or -1 after a failure under Stop.
    int32_t RemoveEntries(const OpenDirectory& held, const NarrowString& path)
    {
        const std::vector<Entry> entries = held.List(path, OpenDirectory::Names::WithHidden);
        observer.Listed(path);
        int32_t count = 0;
        for (const Entry& entry : entries) {
            const NarrowString full = JoinPath(path, entry.name);
            if (observer.Keep(full)) {
                ++count;
                continue;
            }
            bool isDirectory = entry.kind == EntryKind::Directory;
            if (entry.kind == EntryKind::Unknown) {
                try {
                    isDirectory = held.KindOf(entry.name, full) == EntryKind::Directory;
                } catch (const exception::Exception& error) {
                    if (!Passed(error, [&] { observer.EntryFailed(full, error); })) {
                        return -1;
                    }
                    continue;
                }
            }
            if (isDirectory) {
                const int32_t below = RemoveSubdirectory(held, entry.name, full);
                if (below == -1) {
                    observer.DirectoryFailed(full);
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
            try {
                held.UnlinkEntry(entry.name, full);
            } catch (const exception::Exception& error) {
                if (!Passed(error, [&] { observer.EntryFailed(full, error); })) {
                    return -1;
                }
            }
        }
        return count;
    }

    // A directory's own removal, once emptied; `remove` raises on failure.
    template <typename Remove>
    int32_t RemoveSelf(const NarrowString& path, int32_t count, Remove remove)
    {
        if (count != 0) {
            return count;
        }
        try {
            remove();
        } catch (const exception::Exception& error) {
            if (!Passed(error, [&] { observer.SelfFailed(path, error); })) {
                return -1;
            }
        }
        return 0;
    }

    const TreeRemovalPolicy& policy;
    TreeRemovalObserver& observer;

private:
    int32_t RemoveSubdirectory(const OpenDirectory& parent, const NarrowString& name, const NarrowString& path)
    {
        observer.Entering(path);
        const OpenDirectory held(parent, name, path);
        const int32_t count = RemoveEntries(held, path);
        if (count == -1) {
            return -1;
        }
        return RemoveSelf(path, count, [&] { parent.RemoveDirectoryEntry(name, path); });
    }

    // After a failure: rethrows under Raise; otherwise reports it and
    // answers whether the walk goes on.
    template <typename Report>
    bool Passed(const exception::Exception&, Report report)
    {
        if (policy.onFailure == OnFailure::Raise) {
            throw;
        }
        report();
        return policy.onFailure == OnFailure::GoOn;
    }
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

void RemoveDirectoryByPath(const NarrowString& path)
{
    if (RetryOnEintr([&] { return ::rmdir(path.CStr()); }) != 0) {
        const int error = errno;
        QO_THROW(kSource, exception::AccessDenied(path, error));
    }
}

} // namespace

int32_t RemoveTree(const NarrowString& path, const TreeRemovalPolicy& policy, TreeRemovalObserver& observer)
{
    if (policy.removeTop && !policy.followTopLink && RetryOnEintr([&] { return ::rmdir(path.CStr()); }) == 0) {
        // It was empty: nothing to open or list. (Any failure, ENOTEMPTY or
        // another, leaves the walk below to meet it or report it.)
        observer.Entering(path);
        observer.Listed(path);
        return 0;
    }
    const OpenDirectory top = OpenDirectory::TryOpen(path, policy.followTopLink);
    if (!top.IsOpen()) {
        const int error = top.OpenError();
        if (MeansNotThere(error, policy.missingTop)) {
            return 0;
        }
        observer.Entering(path);
        QO_THROW(kListingSource, PosixError(error, path));
    }
    observer.Entering(path);
    Walk walk(policy, observer);
    const int32_t count = walk.RemoveEntries(top, path);
    if (count == -1 || !policy.removeTop) {
        return count;
    }
    return walk.RemoveSelf(path, count, [&] {
        if (policy.followTopLink) {
            // The top may be the link itself: it goes as RemoveDirectory
            // removes a directory or a link to one.
            RemoveDirectory(WideString(path));
        } else {
            RemoveDirectoryByPath(path);
        }
    });
}

} // namespace osdep
} // namespace brx
} // namespace qo
