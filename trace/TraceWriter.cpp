#include "trace/TraceSwitch.h"

namespace qo {
namespace trace {

// The writer is not opened by anything yet, so there is nowhere to write.
void Trace(int /*category*/, const char* /*message*/, int /*withThreadAndTime*/) {}

} // namespace trace
} // namespace qo
