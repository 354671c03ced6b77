// Removing the action lock: the helper that deletes the current action
// directory, the walk that deletes what is below a directory, and the work of
// RemoveActionLock, ForceRemoveActionLock and RemoveActionContents.
#include "action/RemoveActionLock.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "action/LockQueries.h"
#include "action/RequestSerialisation.h"
#include "brx/Exception.h"
#include "brx/MessageException.h"
#include "brx/osdep/FindFiles.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

#include <cstring>
#include <vector>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::WideStringList;
using trace::kTraceDetail;
using trace::kTraceEntry;
using trace::kTraceFailure;
using trace::TraceEnabled;
using trace::TraceLine;
namespace osdep = brx::osdep;

namespace {

bool IsKept(const WideString& entry, const WideStringList& keep)
{
    for (const WideString* kept = keep.Begin(); kept != keep.End(); ++kept) {
        if (kept->EqualsNoCase(entry)) {
            return true;
        }
    }
    return false;
}

// A directory, and not a link to one; an entry that cannot be examined is
// treated as a file, whose removal then reports the failure.
bool IsDirectoryNotLink(const osdep::OpenDirectory& directory, const NarrowString& name, const NarrowString& path)
{
    try {
        return directory.KindOf(name, path) == osdep::OpenDirectory::EntryKind::Directory;
    } catch (const brx::exception::Exception&) {
        return false;
    }
}

void TraceRemovalFailure(const char* what, const NarrowString& path, const brx::exception::Exception& error)
{
    if (TraceEnabled(kTraceFailure)) {
        TraceLine(kTraceFailure, NarrowString(what) + path + NarrowString(", Exception String: ") +
                                     NarrowString(error.what()));
    }
}

// A current action directory found by the lookup that does not name the
// lock on disk: its name holds characters that the caller's locale cannot
// express, which the wide path carries as "?". Removing through that path
// would touch nothing (or another entry) and report success; refuse instead.
void RefuseInexpressibleLock(const WideString& dir)
{
    const NarrowString asListed = ListCurrentActionDirectory();
    const NarrowString asFound(dir);
    if (!asListed.IsEmpty() && (asListed.Length() != asFound.Length() ||
                                std::memcmp(asListed.CStr(), asFound.CStr(), asFound.Length()) != 0)) {
        QO_THROW("qo/action/RemoveActionLock",
                 brx::exception::InvalidArgument2(NarrowString(
                     "the action lock's name cannot be expressed in the caller's locale: ") + asFound));
    }
}

} // namespace

uint32_t RemoveActionLockHelper()
{
    try {
        const WideString dir = FindCurrentActionDirectory();
        if (osdep::IsDirectory(dir)) {
            if (TraceEnabled(kTraceDetail)) {
                TraceLine(kTraceDetail, NarrowString("ActionLock being Removed - ") + NarrowString(dir));
            }
            // The lookup's path ends in '/', through which lstat would follow
            // a link; without it a linked action directory is seen as the link.
            const WideString link = dir.SubString(0, dir.Length() - 1);
            if (osdep::IsSymbolicLink(link)) {
                osdep::RemoveFile(link, 0);
            } else {
                osdep::RemoveDirectoryTree(dir);
            }
            return kOk;
        }
        RefuseInexpressibleLock(dir);
        // The directory vanished or changed kind since the caller's lookup.
        // Because the path ends in '/', the test answers false only when
        // nothing exists there; anything else (an empty path, another kind
        // of object, a path that cannot be examined) raises.
        osdep::IsRegularFile(dir);
        return kOk;
    } catch (const brx::exception::Exception& error) {
        if (TraceEnabled(kTraceFailure)) {
            TraceLine(kTraceFailure, NarrowString("RemoveActionLockHelper failure: ") + NarrowString(error.what()));
        }
        return kOperationFailed;
    }
}

namespace {

// One level of RemoveDirHierarchy. The directory is held open by descriptor
// (opened from its parent's without following a link) and every removal
// acts through it: a subdirectory that another user swaps for a link during
// the walk cannot redirect a removal outside the tree (see OpenDirectory.h).
// Names come from the listing in the system's own bytes, so entries that the
// locale cannot express are removed as well.
int32_t RemoveBelow(const NarrowString& path, const WideStringList& keep, bool removeSelf, bool continueOnError,
                    const osdep::OpenDirectory* parent)
{
    trace::TraceIfEnabled("RemoveDirHierarchy()", kTraceEntry, 1);
    // The directory part is escaped so that only this directory's entries
    // match, whatever characters its path holds. A listing error leaves the
    // whole walk.
    std::vector<NarrowString> entries;
    osdep::FindFiles().FindNarrow(entries, osdep::JoinPath(osdep::EscapeGlobPattern(path), NarrowString("*")),
                                  osdep::FindFiles::IncludeHidden);
    if (TraceEnabled(kTraceDetail)) {
        TraceLine(kTraceDetail, NarrowString("Path to Remove is - ") + path);
    }
    const osdep::OpenDirectory held = parent != nullptr
                                          ? osdep::OpenDirectory(*parent, osdep::GetLastPathComponent(path), path)
                                          : osdep::OpenDirectory(path);

    int32_t count = 0;
    for (const NarrowString& entry : entries) {
        if (IsKept(WideString(entry), keep)) {
            ++count;
            continue;
        }
        const NarrowString name = osdep::GetLastPathComponent(entry);
        if (IsDirectoryNotLink(held, name, entry)) {
            const int32_t below = RemoveBelow(entry, keep, true, continueOnError, &held);
            if (below == -1) {
                if (TraceEnabled(kTraceFailure)) {
                    TraceLine(kTraceFailure, NarrowString("Failed to remove Dir: ") + entry);
                }
                if (!continueOnError) {
                    return -1;
                }
            } else {
                count += below;
            }
            continue;
        }
        // Files, symbolic links of every kind (never followed) and anything else.
        try {
            held.UnlinkEntry(name, entry);
        } catch (const brx::exception::Exception& error) {
            TraceRemovalFailure("Failed to remove File: ", entry, error);
            if (!continueOnError) {
                return -1;
            }
        }
    }

    if (removeSelf && count == 0) {
        try {
            if (parent != nullptr) {
                parent->RemoveDirectoryEntry(osdep::GetLastPathComponent(path), path);
            } else {
                osdep::RemoveDirectory(WideString(path));
            }
        } catch (const brx::exception::Exception& error) {
            TraceRemovalFailure("Failed to remove self: ", path, error);
            return continueOnError ? 0 : -1;
        }
    }
    return count;
}

} // namespace

int32_t RemoveDirHierarchy(const NarrowString& path, const WideStringList& keep, bool removeSelf,
                           bool continueOnError)
{
    return RemoveBelow(path, keep, removeSelf, continueOnError, nullptr);
}

uint32_t RemoveActionLockFor(const NarrowString& id)
{
    trace::TraceIfEnabled("RemoveActionLock()", kTraceEntry, 1);
    if (FindCurrentActionDirectory().IsEmpty()) {
        return kFalse;
    }
    if (HasActionLockFor(id) == 0) {
        return kInvalidArg;
    }
    return RemoveActionLockHelper();
}

uint32_t ForceRemoveActionLockWork()
{
    trace::TraceIfEnabled("ForceRemoveActionLock()", kTraceEntry, 1);
    if (FindCurrentActionDirectory().IsEmpty()) {
        return kFalse;
    }
    return RemoveActionLockHelper();
}

uint32_t RemoveActionContentsFor(const NarrowString& id)
{
    trace::TraceIfEnabled("RemoveActionContents()", kTraceEntry, 1);
    const WideString dir = FindCurrentActionDirectory();
    if (dir.IsEmpty()) {
        return kFalse;
    }
    if (HasActionLockFor(id) == 0) {
        return kInvalidArg;
    }
    if (!osdep::IsDirectory(dir)) {
        try {
            RefuseInexpressibleLock(dir);
        } catch (const brx::exception::Exception& error) {
            TraceRemovalFailure("Failed to remove Dir: ", NarrowString(dir), error);
            return kOperationFailed;
        }
        return kOk;
    }
    const WideStringList keepNothing;
    return RemoveDirHierarchy(NarrowString(dir), keepNothing, false, false) == -1 ? kOperationFailed : kOk;
}

} // namespace action
} // namespace qo

using qo::action::InputOrEmpty;
using qo::action::kOperationFailed;
using qo::action::RunSerialisedExport;
using qo::brx::NarrowString;

extern "C" uint32_t RemoveActionLock(const NarrowString* id)
{
    return RunSerialisedExport(kOperationFailed, [&] { return qo::action::RemoveActionLockFor(InputOrEmpty(id)); });
}

extern "C" uint32_t ForceRemoveActionLock()
{
    return RunSerialisedExport(kOperationFailed, [] { return qo::action::ForceRemoveActionLockWork(); });
}

extern "C" uint32_t RemoveActionContents(const NarrowString* id)
{
    return RunSerialisedExport(kOperationFailed,
                               [&] { return qo::action::RemoveActionContentsFor(InputOrEmpty(id)); });
}
