// ObtainActionLock: finds whether an action holds the lock and, when none
// does, creates the new action's lock directory and its optional holder
// directory.
#include "action/ObtainActionLock.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "action/RequestSerialisation.h"
#include "brx/Exception.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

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

void TraceDetail(const char* text) { trace::TraceIfEnabled(text, kTraceDetail, /*withThreadAndTime=*/1); }

[[noreturn]] void RaiseCreationFailure(int error, const WideString& path)
{
    QO_THROW(kSource, osdep::PosixError(error, NarrowString(path)));
}

// The action's lock directory `dir` (ending in '/') made with exactly 0775,
// the lock directory too when it is missing; one that is there already is
// taken as it is. Made through the lock directory that the lookup listed
// when it has one, so that what is made lies in the directory examined.
osdep::UniqueFd MakeLockDirectory(CurrentAction& found, const NarrowString& id, const WideString& dir)
{
    using osdep::ResolveFlags;
    osdep::CreationModes modes;
    modes.directory = kLockDirectoryMode;
    osdep::Resolved made;
    if (found.held.has_value()) {
        const int parent = found.held->Descriptor();
        int error =
            osdep::ResolvePathAt(parent, id, ResolveFlags::kCreateDirectory | ResolveFlags::kExclusive, modes, made);
        if (error == EEXIST) {
            error = osdep::ResolvePathAt(parent, id, ResolveFlags::kDirectory, modes, made);
        }
        if (error != 0) {
            RaiseCreationFailure(error, dir);
        }
        return std::move(made.fd);
    }
    const int error =
        osdep::ResolvePath(NarrowString(dir), ResolveFlags::kCreateDirectory | ResolveFlags::kMakeParents, modes, made);
    if (error != 0) {
        RaiseCreationFailure(error, dir);
    }
    return std::move(made.fd);
}

} // namespace

uint32_t ObtainActionLockWork(const NarrowString& id, const NarrowString& customLockHolder, WideString* actionDir)
{
    trace::TraceIfEnabled("ObtainActionLock()", kTraceEntry, /*withThreadAndTime=*/1);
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
        const osdep::UniqueFd lock = MakeLockDirectory(found, id, dir);
        trace::TraceIf(kTraceDetail,
                       [&] { return NarrowString("New ActionDir: ") + NarrowString(dir) + NarrowString(" created"); });
        actionDir->Assign(dir.CStr(), dir.Length());
        if (customLockHolder.IsEmpty()) {
            return kOk;
        }

        TraceDetail("Using Custom Lock Holder");
        WideString holder(osdep::JoinPath(NarrowString(dir), NarrowString(kHolderName)));
        osdep::AppendTrailingSlash(holder);
        osdep::CreationModes holderModes;
        holderModes.directory = kHolderDirectoryMode;
        holderModes.rule = osdep::CreationModes::Rule::kFilteredByUmask;
        osdep::Resolved madeHolder;
        const int error = osdep::ResolvePathAt(lock.Get(), NarrowString(kHolderName),
                                               osdep::ResolveFlags::kCreateDirectory, holderModes, madeHolder);
        if (error != 0) {
            RaiseCreationFailure(error, holder);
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
