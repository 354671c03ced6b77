// What every exported function shares: the result codes, and the boundary
// that no error object may cross.
#pragma once

#include "brx/StringBase.h"
#include "brx/osdep/CancellationHeldOff.h"
#include "trace/TracerConfiguration.h"

#include <halvane/Halvane.h>

#include <cstdint>

namespace qo {
namespace action {

// The result codes are the public header's, defined there once.
constexpr uint32_t kOk = HALVANE_S_OK;
constexpr uint32_t kFalse = HALVANE_S_FALSE; // nothing to report, remove or convert
constexpr uint32_t kPointer = HALVANE_E_POINTER;
constexpr uint32_t kInvalidArg = HALVANE_E_INVALIDARG;
constexpr uint32_t kFail = HALVANE_E_FAIL;
constexpr uint32_t kActionLockHeld = HALVANE_E_ACTION_LOCK_HELD;
constexpr uint32_t kOperationFailed = HALVANE_E_ACTION_OPERATION_FAILED;

// Runs an export's work, with cancellation held off, and turns any error that
// leaves it, memory exhaustion included, into `unmappedResult`.
//
// Every export starts the tracer before its entry line is tested, so that a
// configured "swdiag.ini" takes effect from a process's first call; after
// that this is one test. A tracer that cannot start leaves tracing off for
// this call (the next one tries again) and never fails the export.
template <typename Work>
uint32_t RunExport(uint32_t unmappedResult, Work&& work) noexcept
{
    const brx::osdep::CancellationHeldOff heldOff;
    try {
        try {
            qo::trace::GetTraceFlags();
        } catch (...) {
        }
        return work();
    } catch (...) {
        return unmappedResult;
    }
}

// Input strings are not allowed to be null by the interface; a null one is
// read as the empty string rather than crashing the caller.
const brx::NarrowString& InputOrEmpty(const brx::NarrowString* text);

} // namespace action
} // namespace qo
