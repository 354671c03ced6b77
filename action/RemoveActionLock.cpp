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
#include "brx/osdep/PosixError.h"
#include "brx/osdep/TreeRemoval.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

#include <cstring>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::WideStringList;
using trace::kTraceDetail;
using trace::kTraceEntry;
using trace::kTraceFailure;
using trace::TraceIf;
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

void TraceRemovalFailure(const char* what, const NarrowString& path, const brx::exception::Exception& error)
{
    TraceIf(kTraceFailure, [&] {
        return NarrowString(what) + path + NarrowString(", Exception String: ") + NarrowString(error.what());
    });
}

// The trace lines of RemoveDirHierarchy, one set per directory of the walk,
// and its keep list.
class HierarchyTrace : public osdep::TreeRemovalObserver {
public:
    explicit HierarchyTrace(const WideStringList& keep) : keep(keep) {}

    bool Keep(const NarrowString& entry) override { return !keep.IsEmpty() && IsKept(WideString(entry), keep); }
    void Entering(const NarrowString&) override { trace::TraceIfEnabled("RemoveDirHierarchy()", kTraceEntry); }
    void Listed(const NarrowString& path) override
    {
        TraceIf(kTraceDetail, [&] { return NarrowString("Path to Remove is - ") + path; });
    }
    void EntryFailed(const NarrowString& entry, const brx::exception::Exception& error) override
    {
        TraceRemovalFailure("Failed to remove File: ", entry, error);
    }
    void DirectoryFailed(const NarrowString& directory) override
    {
        TraceIf(kTraceFailure, [&] { return NarrowString("Failed to remove Dir: ") + directory; });
    }
    void SelfFailed(const NarrowString& directory, const brx::exception::Exception& error) override
    {
        TraceRemovalFailure("Failed to remove self: ", directory, error);
    }

private:
    const WideStringList& keep;
};

// A current action directory found by the lookup whose wide form (the path
// that the exports report and compare) does not name the lock on disk: its
// name holds characters that the caller's locale cannot express, which the
// wide path carries as "?". Reporting a removal through that path as done
// would be false; refuse instead.
// 7-bit text of an ASCII codeset is the same in the wide form, and is passed
// without a conversion.
void RefuseInexpressibleLock(const CurrentAction& found)
{
    const NarrowString& listed = found.listed;
    if (osdep::IConv::CopiesSevenBitText(listed.Begin(), listed.End(), "")) {
        return;
    }
    const NarrowString asFound(found.Directory());
    if (asFound.Length() != listed.Length() || std::memcmp(asFound.CStr(), listed.CStr(), listed.Length()) != 0) {
        QO_THROW("qo/action/RemoveActionLock",
                 brx::exception::InvalidArgument2(
                     NarrowString("the action lock's name cannot be expressed in the caller's locale: ") + asFound));
    }
}

} // namespace

uint32_t RemoveActionLockHelper(const CurrentAction& found)
{
    try {
        if (found.IsEmpty()) {
            if (found.lookupError != 0) {
                // The lock may be there; it cannot be told, so nothing is removed.
                QO_THROW("qo/action/RemoveActionLock", osdep::PosixError(found.lookupError));
            }
            // No current action: the empty path cannot be tested (raises).
            osdep::IsRegularFile(WideString());
        }
        RefuseInexpressibleLock(found);
        TraceIf(kTraceDetail,
                [&] { return NarrowString("ActionLock being Removed - ") + NarrowString(found.Directory()); });
        // The lookup's path ends in '/', through which lstat would follow a
        // link; without it a linked action directory is seen as the link.
        const bool isLink = found.link == CurrentAction::Link::Yes ||
                            (found.link == CurrentAction::Link::Unknown &&
                             osdep::IsNarrowSymbolicLink(found.listed.SubString(0, found.listed.Length() - 1)));
        if (isLink) {
            const WideString dir = found.Directory();
            osdep::RemoveFile(dir.SubString(0, dir.Length() - 1), /*ignoreErrors=*/0);
            return kOk;
        }
        // A directory that has vanished since the lookup leaves nothing to do;
        // one swapped for a link or a file fails (the top is not followed).
        osdep::TreeRemovalPolicy policy;
        policy.missingTop = osdep::TreeRemovalPolicy::MissingTop::DoneIfMissing;
        policy.removeTop = true;
        osdep::TreeRemovalObserver silent;
        osdep::RemoveTree(found.listed, policy, silent);
        return kOk;
    } catch (const brx::exception::Exception& error) {
        TraceIf(kTraceFailure,
                [&] { return NarrowString("RemoveActionLockHelper failure: ") + NarrowString(error.what()); });
        return kOperationFailed;
    }
}

uint32_t RemoveActionLockHelper() { return RemoveActionLockHelper(LookUpCurrentAction()); }

int32_t RemoveDirHierarchy(const NarrowString& path, const WideStringList& keep, bool removeSelf, bool continueOnError)
{
    // Names are kept in the system's own bytes, so entries that the locale
    // cannot express are removed as well.
    osdep::TreeRemovalPolicy policy;
    policy.onFailure =
        continueOnError ? osdep::TreeRemovalPolicy::OnFailure::GoOn : osdep::TreeRemovalPolicy::OnFailure::Stop;
    policy.removeTop = removeSelf;
    policy.followTopLink = true;
    HierarchyTrace observer(keep);
    return osdep::RemoveTree(path, policy, observer);
}

uint32_t RemoveActionLockWork(const NarrowString& id)
{
    trace::TraceIfEnabled("RemoveActionLock()", kTraceEntry);
    const CurrentAction found = LookUpCurrentAction();
    if (found.IsEmpty()) {
        // A lookup that could not tell may have missed this caller's lock:
        // the helper reports the failure instead of "no lock".
        return found.lookupError != 0 ? RemoveActionLockHelper(found) : kFalse;
    }
    if (HasActionLockIn(id, found) == 0) {
        return kInvalidArg;
    }
    return RemoveActionLockHelper(found);
}

uint32_t ForceRemoveActionLockWork()
{
    trace::TraceIfEnabled("ForceRemoveActionLock()", kTraceEntry);
    const CurrentAction found = LookUpCurrentAction();
    if (found.IsEmpty() && found.lookupError == 0) {
        return kFalse;
    }
    return RemoveActionLockHelper(found);
}

uint32_t RemoveActionContentsWork(const NarrowString& id)
{
    trace::TraceIfEnabled("RemoveActionContents()", kTraceEntry);
    const CurrentAction found = LookUpCurrentAction();
    if (found.IsEmpty()) {
        return found.lookupError != 0 ? kOperationFailed : kFalse;
    }
    if (HasActionLockIn(id, found) == 0) {
        return kInvalidArg;
    }
    try {
        RefuseInexpressibleLock(found);
    } catch (const brx::exception::Exception& error) {
        TraceRemovalFailure("Failed to remove Dir: ", NarrowString(found.Directory()), error);
        return kOperationFailed;
    }
    // The directory itself stays. One that has vanished, or is no directory
    // any more, leaves nothing to empty; one that cannot be opened or listed
    // raises (the unmapped result).
    osdep::TreeRemovalPolicy policy;
    policy.onFailure = osdep::TreeRemovalPolicy::OnFailure::Stop;
    policy.missingTop = osdep::TreeRemovalPolicy::MissingTop::DoneIfNotADirectory;
    policy.followTopLink = true;
    const WideStringList keepNothing;
    HierarchyTrace observer(keepNothing);
    return osdep::RemoveTree(found.listed, policy, observer) == -1 ? kOperationFailed : kOk;
}

} // namespace action
} // namespace qo

using qo::action::InputOrEmpty;
using qo::action::kOperationFailed;
using qo::action::RunSerialisedExport;
using qo::brx::NarrowString;

extern "C" uint32_t RemoveActionLock(const NarrowString* id)
{
    return RunSerialisedExport(kOperationFailed, [&] { return qo::action::RemoveActionLockWork(InputOrEmpty(id)); });
}

extern "C" uint32_t ForceRemoveActionLock()
{
    return RunSerialisedExport(kOperationFailed, [] { return qo::action::ForceRemoveActionLockWork(); });
}

extern "C" uint32_t RemoveActionContents(const NarrowString* id)
{
    return RunSerialisedExport(kOperationFailed,
                               [&] { return qo::action::RemoveActionContentsWork(InputOrEmpty(id)); });
}
