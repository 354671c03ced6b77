// ObtainActionLock: finds whether an action holds the lock and, when none
// does, creates the new action's lock directory and its optional holder
// directory.
#include "action/ObtainActionLock.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "action/RequestSerialisation.h"
#include "brx/Exception.h"
#include "brx/osdep/PosixError.h"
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

constexpr mode_t kLockDirectoryMode = 0775;

void TraceDetail(const char* text) { trace::TraceIfEnabled(text, kTraceDetail); }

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
        const CurrentAction found = LookUpCurrentAction();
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
            QO_THROW("qo/action/ObtainActionLock", osdep::PosixError(found.lookupError));
        }

        // The lookup's lock directory serves: a lookup without an error has
        // worked it out.
        WideString lockDir = osdep::JoinPath(*found.lockDirectory, WideString(id));
        osdep::AppendTrailingSlash(lockDir);
        dir.Swap(lockDir);
        osdep::CreateDirectories(dir, kLockDirectoryMode);
        trace::TraceIf(kTraceDetail,
                       [&] { return NarrowString("New ActionDir: ") + NarrowString(dir) + NarrowString(" created"); });
        actionDir->Assign(dir.CStr(), dir.Length());
        if (customLockHolder.IsEmpty()) {
            return kOk;
        }

        TraceDetail("Using Custom Lock Holder");
        WideString holder(osdep::JoinPath(NarrowString(dir), NarrowString("CustomActionLockHolder")));
        osdep::AppendTrailingSlash(holder);
        osdep::CreateDirectories(holder);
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
