// Removing the action lock: the helper that deletes the current action
// directory, the walk that deletes what is below a directory, and the work of
// RemoveActionLock, ForceRemoveActionLock and RemoveActionContents.
#include "action/RemoveActionLock.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "action/LockQueries.h"
#include "action/RequestSerialisation.h"
#include "brx/osdep/PathTests.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/TreeRemoval.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"
#include <halvane/brx/Exception.h>
#include <halvane/brx/MessageException.h>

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

void TraceRemovalFailure(const char* what, const osdep::WalkPath& path, const char* errorText)
{
    TraceIf(kTraceFailure, [&] {
        return NarrowString(what) + path.Text() + NarrowString(", Exception String: ") + NarrowString(errorText);
    });
}

// The trace lines of RemoveDirHierarchy, one set per directory of the walk,
// and its keep list.
class HierarchyTrace : public osdep::TreeRemovalObserver {
public:
    explicit HierarchyTrace(const WideStringList& keep) : keep(keep) {}

    bool KeepsAny() const override { return !keep.IsEmpty(); }
    bool Keep(const osdep::WalkPath& entry) override { return IsKept(WideString(entry.Text()), keep); }
    void Entering(const osdep::WalkPath&) override { trace::TraceIfEnabled("RemoveDirHierarchy()", kTraceEntry); }
    void Listed(const osdep::WalkPath& path) override
    {
        TraceIf(kTraceDetail, [&] { return NarrowString("Path to Remove is - ") + path.Text(); });
    }
    // The text of the error that RemoveFile raises.
    void EntryFailed(const osdep::WalkPath& entry, int error) override
    {
        TraceRemovalFailure("Failed to remove File: ", entry, osdep::PosixError(error).what());
    }
    void DirectoryFailed(const osdep::WalkPath& directory) override
    {
        TraceIf(kTraceFailure, [&] { return NarrowString("Failed to remove Dir: ") + directory.Text(); });
    }
    // The text of the error that RemoveDirectory raises: AccessDenied for
    // the directory, the system's text when its link could not go.
    void SelfFailed(const osdep::WalkPath& directory, osdep::OpenDirectory::Unlink what, int error) override
    {
        if (what == osdep::OpenDirectory::Unlink::kDirectory) {
            const brx::exception::AccessDenied denied(directory.Text(), error);
            TraceRemovalFailure("Failed to remove self: ", directory, denied.what());
        } else {
            TraceRemovalFailure("Failed to remove self: ", directory, osdep::PosixError(error).what());
        }
    }

private:
    const WideStringList& keep;
};

// A walk's answer as RemoveDirHierarchy gives it: the kept count, or -1
// after a removal that failed (reported already); a directory that could
// not be listed raises.
int32_t KeptOrFailed(int error, const osdep::TreeRemovalOutcome& outcome)
{
    if (error == 0) {
        return outcome.kept;
    }
    if (outcome.failedStep == osdep::TreeRemovalOutcome::Step::kListing) {
        osdep::RaiseTreeRemovalFailure(error, outcome);
    }
    return -1;
}

// A current action directory found by the lookup whose wide form (the path
// that the exports report and compare) does not name the lock on disk: its
// name holds characters that the caller's locale cannot express, which the
// wide path carries as "?". Reporting a removal through that path as done
// would be false; refuse instead.
// 7-bit text of an ASCII codeset is the same in the wide form, and is passed
// without a conversion.
// The refusal's detail text, or an empty text when the lock is expressible.
NarrowString InexpressibleLock(const CurrentAction& found)
{
    const NarrowString& listed = found.listed;
    if (osdep::IConv::CopiesSevenBitText(listed.Begin(), listed.End(), "")) {
        return NarrowString();
    }
    const NarrowString asFound(found.Directory());
    if (asFound.Length() != listed.Length() || std::memcmp(asFound.CStr(), listed.CStr(), listed.Length()) != 0) {
        return NarrowString("the action lock's name cannot be expressed in the caller's locale: ") + asFound;
    }
    return NarrowString();
}

void RefuseInexpressibleLock(const CurrentAction& found)
{
    const NarrowString detail = InexpressibleLock(found);
    if (!detail.IsEmpty()) {
        QO_THROW("qo/action/RemoveActionLock", brx::exception::InvalidArgument2(detail));
    }
}

// A removed lock stays removed through a power cut: the lock directory that
// held it is synced before the removal is answered.
void SyncLockDirectory(const CurrentAction& found)
{
    if (const int error = found.held->Sync()) {
        QO_THROW("qo/action/RemoveActionLock", osdep::PosixError(error, NarrowString(*found.lockDirectory)));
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
        // Through the lock directory that the lookup listed: the entry is
        // removed there, whatever the lock directory's path names by now
        // (a link put in its place cannot send the removal elsewhere).
        if (!found.held.has_value()) {
            QO_THROW("qo/action/RemoveActionLock", osdep::PosixError(EIO, found.listed));
        }
        const osdep::OpenDirectory& lockDirectory = *found.held;
        const NarrowString name = found.Name();
        osdep::OpenDirectory::EntryKind kind = osdep::OpenDirectory::EntryKind::kDirectory;
        if (found.link == CurrentAction::Link::Unknown) {
            if (const int error = lockDirectory.KindOf(name.CStr(), kind)) {
                QO_THROW("qo/action/RemoveActionLock", osdep::PosixError(error, found.listed));
            }
        }
        if (found.link == CurrentAction::Link::Yes || kind == osdep::OpenDirectory::EntryKind::kSymbolicLink) {
            // A linked action directory: the link goes, never what it leads to.
            if (const int error = lockDirectory.UnlinkEntry(name.CStr(), osdep::OpenDirectory::Unlink::kFile)) {
                const NarrowString link = found.listed.SubString(0, found.listed.Length() - 1);
                QO_THROW("qo/brx/osdep/path", osdep::PosixError(error, link));
            }
            SyncLockDirectory(found);
            return kOk;
        }
        // A directory that has vanished since the lookup leaves nothing to do;
        // one swapped for a link or a file fails (the top is not followed).
        osdep::TreeRemovalPolicy policy;
        policy.missingTop = osdep::TreeRemovalPolicy::MissingTop::kDoneIfMissing;
        policy.top = osdep::TreeRemovalPolicy::Top::kRemove;
        osdep::TreeRemovalObserver silent;
        osdep::TreeRemovalOutcome outcome;
        if (const int error =
                osdep::RemoveDirectoryTreeAt(lockDirectory, name.CStr(), found.listed, policy, silent, outcome)) {
            osdep::RaiseTreeRemovalFailure(error, outcome);
        }
        SyncLockDirectory(found);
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
    policy.onFailure = continueOnError ? osdep::TreeRemovalPolicy::OnFailure::kReportAndGoOn
                                       : osdep::TreeRemovalPolicy::OnFailure::kReportAndStop;
    policy.top = removeSelf ? osdep::TreeRemovalPolicy::Top::kRemove : osdep::TreeRemovalPolicy::Top::kKeep;
    policy.topLink = osdep::TreeRemovalPolicy::TopLink::kFollow;
    HierarchyTrace observer(keep);
    osdep::TreeRemovalOutcome outcome;
    return KeptOrFailed(osdep::RemoveDirectoryTree(path, policy, observer, outcome), outcome);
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
    const NarrowString inexpressible = InexpressibleLock(found);
    if (!inexpressible.IsEmpty()) {
        const brx::exception::InvalidArgument2 refusal(inexpressible);
        const NarrowString shown(found.Directory());
        TraceRemovalFailure("Failed to remove Dir: ", osdep::WalkPath(shown), refusal.what());
        return kOperationFailed;
    }
    // The directory itself stays. One that has vanished, or is no directory
    // any more, leaves nothing to empty; one that cannot be opened or listed
    // raises (the unmapped result).
    osdep::TreeRemovalPolicy policy;
    policy.onFailure = osdep::TreeRemovalPolicy::OnFailure::kReportAndStop;
    policy.missingTop = osdep::TreeRemovalPolicy::MissingTop::kDoneIfNotADirectory;
    policy.topLink = osdep::TreeRemovalPolicy::TopLink::kFollow;
    const WideStringList keepNothing;
    HierarchyTrace observer(keepNothing);
    osdep::TreeRemovalOutcome outcome;
    const int error = found.held.has_value() ? osdep::RemoveDirectoryTreeAt(*found.held, found.Name().CStr(),
                                                                            found.listed, policy, observer, outcome)
                                             : osdep::RemoveDirectoryTree(found.listed, policy, observer, outcome);
    return KeptOrFailed(error, outcome) == -1 ? kOperationFailed : kOk;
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
