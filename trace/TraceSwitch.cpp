/*
 * Holds the process's flag word and lets a message through to Trace only when its mask matches.
 */
#include "trace/TraceSwitch.h"

namespace qo {
namespace trace {

// Zero shares no bit with any mask.
std::atomic<uint32_t> traceFlags{0};

void TraceIfEnabled(const char* message, uint32_t mask, ThreadAndTime threadAndTime)
{
    if (TraceEnabled(mask)) {
        Trace(TraceCategory::Blank, message, threadAndTime);
    }
}

void TraceIfEnabled(const char* message, uint32_t mask) { TraceIfEnabled(message, mask, ThreadAndTime::Appended); }

} // namespace trace
} // namespace qo
