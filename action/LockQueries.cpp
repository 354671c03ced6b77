// The three queries of the action lock. They take no mutex, so a caller can
// ask about the lock while another caller holds the request mutex.
#include "action/LockQueries.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using trace::kTraceDetail;
using trace::kTraceEntry;
using trace::TraceEnabled;
using trace::TraceLine;

uint32_t HasActionLockFor(const NarrowString& id)
{
    trace::TraceIfEnabled("HasActionLock()", kTraceEntry, 1);
    if (!IsSingleName(id)) {
        return 0;
    }
    WideString dir = FindCurrentActionDirectory();
    if (dir.IsEmpty()) {
        return 0;
    }
    brx::osdep::AppendTrailingSlash(dir);
    WideString expected = brx::osdep::JoinPath(GetActionLockDirectory(), WideString(id));
    brx::osdep::AppendTrailingSlash(expected);
    if (TraceEnabled(kTraceDetail)) {
        TraceLine(kTraceDetail, NarrowString(WideString(L"ActionPath: ") + dir + WideString(L", ExpectedActionPath: ") +
                                             expected));
    }
    return dir.EqualsNoCase(expected) ? 1 : 0;
}

} // namespace action
} // namespace qo

using qo::action::kFalse;
using qo::action::kOk;
using qo::action::kPointer;
using qo::brx::NarrowString;
using qo::brx::WideString;

extern "C" uint32_t GetCurrentActionId(NarrowString* id)
{
    return qo::action::RunExport(kFalse, [&] {
        qo::trace::TraceIfEnabled("GetCurrentActionId()", qo::trace::kTraceEntry, 1);
        if (id == nullptr) {
            return kPointer;
        }
        const WideString dir = qo::action::FindCurrentActionDirectory();
        if (dir.IsEmpty()) {
            id->Erase(0, NarrowString::npos, 1);
        } else {
            id->Assign(NarrowString(qo::action::GetActionIdFromDirectory(dir)).CStr());
        }
        if (qo::trace::TraceEnabled(qo::trace::kTraceDetail)) {
            qo::trace::TraceLine(qo::trace::kTraceDetail, NarrowString("ActionId: ") + *id);
        }
        return id->IsEmpty() ? kFalse : kOk;
    });
}

extern "C" uint32_t GetCurrentActionDir(WideString* actionDir)
{
    return qo::action::RunExport(kFalse, [&] {
        qo::trace::TraceIfEnabled("GetCurrentActionDir()", qo::trace::kTraceEntry, 1);
        if (actionDir == nullptr) {
            return kPointer;
        }
        const WideString dir = qo::action::FindCurrentActionDirectory();
        actionDir->Assign(dir.CStr(), dir.Length());
        if (qo::trace::TraceEnabled(qo::trace::kTraceDetail)) {
            qo::trace::TraceLine(qo::trace::kTraceDetail, NarrowString("ActionDir: ") + NarrowString(*actionDir));
        }
        return actionDir->IsEmpty() ? kFalse : kOk;
    });
}

extern "C" uint32_t HasActionLock(const NarrowString* id)
{
    return qo::action::RunExport(0, [&] { return qo::action::HasActionLockFor(qo::action::InputOrEmpty(id)); });
}
