// ObtainActionLock: finds whether an action holds the lock and, when none
// does, creates the new action's lock directory and its optional holder
// directory.
#include "action/ObtainActionLock.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "action/RequestSerialisation.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/Publication.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"
#include <halvane/brx/Exception.h>

#include <halvane/Halvane.h>

#include <cerrno>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using trace::kTraceDetail;
using trace::kTraceEntry;
namespace osdep = brx::osdep;

namespace {

constexpr const char* kSource = "qo/action/ObtainActionLock";
constexpr mode_t kLockDirectoryMode = 0775;
// The holder directory keeps the mode mkdir gives it: 0700 under the umask.
constexpr mode_t kHolderDirectoryMode = 0700;
constexpr const char* kHolderName = "CustomActionLockHolder";

void TraceDetail(const char* text) { trace::TraceIfEnabled(text, kTraceDetail); }

[[noreturn]] void RaiseCreationFailure(int error, const WideString& path)
{
    QO_THROW(kSource, osdep::PosixError(error, NarrowString(path)));
}

// The lock directory, made when it is missing (published by the resolver,
// with exactly 0775), open for reading: the one the lookup listed when it
// has one, so that what is made lies in the directory examined. Temporaries
// that the listing showed are removed first when their makers are gone.
// `made` owns the descriptor when this call opened it.
int OpenLockDirectory(const CurrentAction& found, const WideString& dir, osdep::UniqueFd& made)
{
    if (found.held.has_value()) {
        if (found.temporarySeen) {
            osdep::RemoveDeadTemporaries(found.held->Descriptor());
        }
        return found.held->Descriptor();
    }
    osdep::CreationModes modes;
    modes.directory = kLockDirectoryMode;
    osdep::Resolved opened;
    const int error =
        osdep::ResolvePath(NarrowString(*found.lockDirectory),
                           osdep::ResolveRequest::DirectoryWithParents(osdep::FileAccess::kRead), modes, opened);
    if (error != 0) {
        RaiseCreationFailure(error, dir);
    }
    made = std::move(opened.fd);
    return made.Get();
}

// The action's lock `id` in the lock directory `parent`, published: made
// under a temporary name with exactly 0775, the holder directory made inside
// it (when `withHolder`) before anyone can see it, synced, put in place
// without replacing anything and the lock directory synced, so that a lock
// answered 0 is on the device with its mode and holder. A directory of that
// name that is there already (not the current action: the lookup found none)
// is taken as it is, and the holder made in it. `holderError` gets the errno
// of the holder's creation (0 when made or not asked for); the lock itself
// stays even when the holder failed.
void MakeLock(int parent, const NarrowString& id, bool withHolder, const WideString& dir, int& holderError)
{
    holderError = 0;
    {
        osdep::Publication lock;
        int error = lock.Begin(parent, osdep::PublishedKind::kDirectory, kLockDirectoryMode, osdep::ModeRule::kExact);
        if (error == 0 && withHolder) {
            holderError = lock.MakeDirectoryInside(kHolderName, kHolderDirectoryMode);
        }
        if (error == 0) {
            error = lock.Commit(id.CStr(), osdep::Placing::kNoReplace);
        }
        if (error == 0) {
            return;
        }
        if (error != EEXIST) {
            RaiseCreationFailure(error, dir);
        }
    }
    using osdep::ResolveRequest;
    osdep::Resolved existing;
    if (const int error =
            osdep::ResolvePathAt(parent, id, ResolveRequest::Directory(), osdep::CreationModes(), existing)) {
        RaiseCreationFailure(error, dir);
    }
    holderError = 0;
    if (withHolder) {
        osdep::CreationModes holderModes;
        holderModes.directory = kHolderDirectoryMode;
        holderModes.rule = osdep::CreationModes::Rule::kFilteredByUmask;
        osdep::Resolved holder;
        holderError = osdep::ResolvePathAt(existing.fd.Get(), NarrowString(kHolderName),
                                           ResolveRequest::Directory().With(osdep::CreationDisposition::kCreate),
                                           holderModes, holder);
    }
}

} // namespace

uint32_t ObtainActionLockWork(const NarrowString& id, const NarrowString& customLockHolder, WideString* actionDir)
{
    trace::TraceIfEnabled("ObtainActionLock()", kTraceEntry);
    if (actionDir == nullptr) {
        return kPointer;
    }
    if (!IsSingleName(id)) {
        return kInvalidArg;
    }
    trace::TraceIf(kTraceDetail,
                   [&] { return NarrowString("id: ") + id + NarrowString(", customLockHolder: ") + customLockHolder; });

    // The lock's path once it has been worked out; the failure line names it
    // even when the holder directory inside it was what failed.
    WideString dir;
    try {
        CurrentAction found = LookUpCurrentAction();
        // The wide form converted back, as every traced path: a name the
        // locale cannot express shows as "?"s.
        trace::TraceIf(kTraceDetail,
                       [&] { return NarrowString("Existing ActionDir: ") + NarrowString(found.Directory()); });
        if (!found.IsEmpty()) {
            actionDir->Erase(0, WideString::npos, /*shrink=*/1);
            TraceDetail("ActionDir Empty");
            return kActionLockHeld;
        }
        // A lookup that failed may have missed a lock that is held; granting
        // another beside it would make two holders.
        if (found.lookupError != 0) {
            QO_THROW(kSource, osdep::PosixError(found.lookupError));
        }

        // The lookup's lock directory serves: a lookup without an error has
        // worked it out.
        WideString lockDir = osdep::JoinPath(*found.lockDirectory, WideString(id));
        osdep::AppendTrailingSlash(lockDir);
        dir.Swap(lockDir);
        osdep::UniqueFd madeParent;
        const int parent = OpenLockDirectory(found, dir, madeParent);
        int holderError = 0;
        MakeLock(parent, id, !customLockHolder.IsEmpty(), dir, holderError);
        trace::TraceIf(kTraceDetail,
                       [&] { return NarrowString("New ActionDir: ") + NarrowString(dir) + NarrowString(" created"); });
        actionDir->Assign(dir.CStr(), dir.Length());
        if (customLockHolder.IsEmpty()) {
            return kOk;
        }

        TraceDetail("Using Custom Lock Holder");
        WideString holder(osdep::JoinPath(NarrowString(dir), NarrowString(kHolderName)));
        osdep::AppendTrailingSlash(holder);
        if (holderError != 0) {
            RaiseCreationFailure(holderError, holder);
        }
        trace::TraceIf(kTraceDetail, [&] {
            return NarrowString("CustomLockHolder: ") + customLockHolder + NarrowString(". Custom Lock Directory - ") +
                   NarrowString(holder) + NarrowString(" created.");
        });
        return kOk;
    } catch (const brx::exception::Exception&) {
        // Nothing made so far is undone: a lock directory whose holder
        // directory failed stays, and the next call finds it held.
        actionDir->Erase(0, WideString::npos, /*shrink=*/1);
        trace::TraceIf(kTraceDetail, [&] {
            return NarrowString("Caught Exception trying to create directory: ") + NarrowString(dir) +
                   NarrowString(", customLockHolder: ") + customLockHolder;
        });
        return kOperationFailed;
    }
}

} // namespace action
} // namespace qo

extern "C" uint32_t ObtainActionLock(const qo::brx::NarrowString* id, const qo::brx::NarrowString* customLockHolder,
                                     qo::brx::WideString* actionDir)
{
    bool reached = false;
    const uint32_t result = qo::action::RunSerialisedExport(qo::action::kOperationFailed, [&] {
        reached = true;
        return qo::action::ObtainActionLockWork(qo::action::InputOrEmpty(id),
                                                qo::action::InputOrEmpty(customLockHolder), actionDir);
    });
    // The request mutex could not be built or taken: the call failed before
    // its lookup, and the caller's string must not keep an earlier path that
    // reads as a lock obtained. (Erasing without shrinking cannot fail.)
    if (!reached && actionDir != nullptr) {
        actionDir->Erase(0, qo::brx::WideString::npos, /*shrink=*/0);
    }
    return result;
}
