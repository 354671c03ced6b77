// What every exported function shares: the result codes, and the boundary
// that no error object may cross.
#pragma once

#include "brx/StringBase.h"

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

// Runs an export's work and turns any error that leaves it, memory
// exhaustion included, into `unmappedResult`.
template <typename Work>
uint32_t RunExport(uint32_t unmappedResult, Work&& work) noexcept
{
    try {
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
