#include "trace/TraceSwitch.h"

namespace qo {
namespace trace {

std::atomic<uint32_t> traceFlags{0};

void TraceIfEnabled(const char* message, uint32_t mask, int withThreadAndTime)
{
    if (TraceEnabled(mask)) {
        Trace(32, message, withThreadAndTime);
    }
}

void TraceIfEnabled(const char* message, uint32_t mask) { TraceIfEnabled(message, mask, 1); }

} // namespace trace
} // namespace qo
