// The three queries of the action lock. They take no mutex, so a caller can
// ask about the lock while another caller holds the request mutex.
#include "action/LockQueries.h"

#include "action/ActionLocations.h"
#include "action/ExportFrame.h"
#include "brx/osdep/path.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

#include <cwctype>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using trace::kTraceDetail;
using trace::kTraceEntry;

namespace {

// The wide comparison of MatchesId, for a listed path and an id that are
// 7-bit text of an ASCII codeset (their wide forms hold the same values):
// the listed path against lockDirectory + "/" + id + "/", without building
// either wide string.
bool SevenBitPathMatches(const NarrowString& listed, const WideString& lockDirectory, const NarrowString& id)
{
    if (listed.Length() != lockDirectory.Length() + id.Length() + 2) {
        return false;
    }
    const auto same = [](wchar_t a, wchar_t b) {
        return a == b || towupper(static_cast<wint_t>(a)) == towupper(static_cast<wint_t>(b));
    };
    const char* at = listed.CStr();
    for (const wchar_t* c = lockDirectory.Begin(); c != lockDirectory.End(); ++c) {
        if (!same(static_cast<unsigned char>(*at++), *c)) {
            return false;
        }
    }
    if (*at++ != '/') {
        return false;
    }
    for (const char* c = id.Begin(); c != id.End(); ++c) {
        if (!same(static_cast<unsigned char>(*at++), static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return *at == '/';
}

uint32_t MatchesId(const NarrowString& id, const CurrentAction& found)
{
    if (found.IsEmpty()) {
        return 0;
    }
    const auto expectedPath = [&] {
        WideString expected = brx::osdep::JoinPath(*found.lockDirectory, WideString(id));
        brx::osdep::AppendTrailingSlash(expected);
        return expected;
    };
    trace::TraceIf(kTraceDetail, [&] {
        return NarrowString(WideString(L"ActionPath: ") + found.Directory() + WideString(L", ExpectedActionPath: ") +
                            expectedPath());
    });
    using brx::osdep::IConv;
    if (IConv::CopiesSevenBitText(found.listed.Begin(), found.listed.End(), "") &&
        IConv::CopiesSevenBitText(id.Begin(), id.End(), "")) {
        return SevenBitPathMatches(found.listed, *found.lockDirectory, id) ? 1 : 0;
    }
    return found.Directory().EqualsNoCase(expectedPath()) ? 1 : 0; // the directory ends in '/' already
}

} // namespace

namespace {

// HasActionLock's frame: the entry line and the test of the id come first;
// only a single name is looked for, with the lookup `lookUp` answers.
template <typename LookUp>
uint32_t HasActionLockBy(const NarrowString& id, LookUp lookUp)
{
    trace::TraceIfEnabled("HasActionLock()", kTraceEntry);
    if (!IsSingleName(id)) {
        return 0;
    }
    return MatchesId(id, lookUp());
}

} // namespace

uint32_t HasActionLockWork(const NarrowString& id) { return HasActionLockBy(id, LookUpCurrentAction); }

uint32_t HasActionLockIn(const NarrowString& id, const CurrentAction& found)
{
    return HasActionLockBy(id, [&]() -> const CurrentAction& { return found; });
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
        qo::trace::TraceIfEnabled("GetCurrentActionId()", qo::trace::kTraceEntry);
        if (id == nullptr) {
            return kPointer;
        }
        // Looked up on this stack: only the id is copied out.
        qo::action::ActionLookup found;
        qo::action::LookUpCurrentActionInto(found);
        if (found.directory.length == 0) {
            id->Erase(0, NarrowString::npos, /*shrink=*/1);
        } else {
            // Only the last name is converted (to wide and back, so that a
            // name the locale cannot express reads as "?"s, as the whole
            // path would); 7-bit text of an ASCII codeset comes back as it is.
            const char* name = found.directory.text + found.directory.nameAt;
            const char* last = found.directory.text + found.directory.length - 1; // before the final '/'
            if (qo::brx::osdep::IConv::CopiesSevenBitText(name, last, "")) {
                id->Assign(name, static_cast<uint32_t>(last - name));
            } else {
                id->Assign(NarrowString(WideString(name, last)).CStr());
            }
        }
        qo::trace::TraceIf(qo::trace::kTraceDetail, [&] { return NarrowString("ActionId: ") + *id; });
        return id->IsEmpty() ? kFalse : kOk;
    });
}

extern "C" uint32_t GetCurrentActionDir(WideString* actionDir)
{
    return qo::action::RunExport(kFalse, [&] {
        qo::trace::TraceIfEnabled("GetCurrentActionDir()", qo::trace::kTraceEntry);
        if (actionDir == nullptr) {
            return kPointer;
        }
        const WideString dir = qo::action::FindCurrentActionDirectory();
        actionDir->Assign(dir.CStr(), dir.Length());
        qo::trace::TraceIf(qo::trace::kTraceDetail,
                           [&] { return NarrowString("ActionDir: ") + NarrowString(*actionDir); });
        return actionDir->IsEmpty() ? kFalse : kOk;
    });
}

extern "C" uint32_t HasActionLock(const NarrowString* id)
{
    return qo::action::RunExport(0, [&] { return qo::action::HasActionLockWork(qo::action::InputOrEmpty(id)); });
}
