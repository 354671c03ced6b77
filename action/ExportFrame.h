// What every exported function shares: the result codes, and the boundary
// that no error object may cross.
#pragma once

#include "brx/StringBase.h"
#include "brx/osdep/CancellationHeldOff.h"
#include "trace/TracerConfiguration.h"

#include <cstdint>

namespace qo {
namespace action {

constexpr uint32_t kOk = 0x00000000u;              // S_OK
constexpr uint32_t kFalse = 0x00000001u;           // S_FALSE: nothing to report, remove or convert
constexpr uint32_t kPointer = 0x80004003u;         // E_POINTER: null output string
constexpr uint32_t kInvalidArg = 0x80070057u;      // E_INVALIDARG
constexpr uint32_t kFail = 0x80004005u;            // E_FAIL
constexpr uint32_t kActionLockHeld = 0x800407E2u;  // E_ACTION_LOCK_HELD
constexpr uint32_t kOperationFailed = 0x80041CF0u; // E_ACTION_OPERATION_FAILED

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
