// The trace switch: the process-wide flag word that every trace statement of
// the library tests before it builds and writes a line.
#pragma once

#include "brx/StringBase.h"

#include <atomic>
#include <cstdint>

namespace qo {
namespace trace {

// Bits of the flag word that the library's statements test.
constexpr uint32_t kTraceFailure = 0x02; // failure lines
constexpr uint32_t kTraceEntry = 0x10;   // entry lines of exports and named routines
constexpr uint32_t kTraceDetail = 0x20;  // ids, paths, contents, progress

// 0 until the tracer is opened; read without a lock by every statement. The
// exports start the tracer (GetTraceFlags of TracerConfiguration.h, through
// RunExport) before their first statement.
extern std::atomic<uint32_t> traceFlags;

inline bool TraceEnabled(uint32_t mask) { return (traceFlags.load(std::memory_order_relaxed) & mask) != 0; }

// Writes the line (and, when asked, a thread-and-time line) to the tracer's
// targets; writes nothing while the writer is not open, or when the
// cross-process trace lock cannot be built or taken. Raises only what
// building the thread or time text raises.
void Trace(int category, const char* message, int withThreadAndTime);

// Trace with category 32 (a blank) when traceFlags has a bit of mask set.
void TraceIfEnabled(const char* message, uint32_t mask, int withThreadAndTime);
void TraceIfEnabled(const char* message, uint32_t mask);

// The form used by the action services: category 32 with thread and time,
// after the test of the statement's bit. Build the message only when
// TraceEnabled(mask) is true; this re-tests the bit for the one-liners.
inline void TraceLine(uint32_t mask, const brx::NarrowString& message) { TraceIfEnabled(message.CStr(), mask, 1); }

// The one form for a statement whose text must be built: the bit is tested
// once, and only when it is set is build() called (it returns the line as a
// NarrowString), so that with the bit clear no text is built, converted or
// formatted. Category 32 with thread and time, as TraceLine.
template <typename BuildMessage>
inline void TraceIf(uint32_t mask, BuildMessage&& build)
{
    if (TraceEnabled(mask)) {
        const brx::NarrowString message = build();
        Trace(32, message.CStr(), 1);
    }
}

} // namespace trace
} // namespace qo
