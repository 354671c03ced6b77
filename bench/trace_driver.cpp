// The library side of the "trace" operation of bench/run-baseline: one
// trace statement of the library's own form (a detail line and its
// thread-and-time line) through the writer, to a log file in the shared log
// directory, opened as the tracer configuration opens it with every severity
// bit on. Same command line as the floor program (harness.h); it offers only
// "trace".
#include "trace/TraceSwitch.h"
#include "trace/TraceWriter.h"

#include "harness.h"

#include <sys/stat.h>

#include <cerrno>
#include <clocale>

namespace {

void LibraryTrace() { qo::trace::TraceIfEnabled("ActionDir: /.trevix-action/Bench/", qo::trace::kTraceDetail); }

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    harness_make_directories();
    if (mkdir(HARNESS_LOG_DIRECTORY, 01777) != 0 && errno != EEXIST) {
        harness_fail(HARNESS_LOG_DIRECTORY);
    }
    qo::trace::OpenTracer(0xFFFFFFFFu, qo::trace::kTargetLogFile, qo::brx::WideString(HARNESS_LOG_DIRECTORY "/"), 0);
    static const harness_ops ops = {nullptr, nullptr, nullptr, nullptr, nullptr, LibraryTrace, nullptr};
    return harness_main(argc, argv, &ops);
}
