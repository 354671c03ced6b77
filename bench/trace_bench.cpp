// Cost of one trace statement that writes: the message line alone and with
// its thread-and-time line, to the log file without and with a low-disk
// threshold (one statvfs per line more). Run it inside the isolated view
// (tests/sandbox/run-isolated): the tracer's lock file goes to the real
// shared directory. The log goes to a fresh directory under /tmp.
#include "trace/TraceSwitch.h"
#include "trace/TraceWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const qo::brx::WideString& LogDirectory()
{
    static const qo::brx::WideString directory = [] {
        char pattern[] = "/tmp/trace_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return qo::brx::WideString(pattern);
    }();
    return directory;
}

// Opens the writer (first call) or changes its threshold (later calls).
void Open(int32_t threshold)
{
    qo::trace::OpenTracer(qo::trace::kTraceDetail, qo::trace::kTargetLogFile, LogDirectory(), threshold);
}

void TraceLine(benchmark::State& state, int32_t threshold, qo::trace::ThreadAndTime threadAndTime)
{
    Open(threshold);
    for (auto _ : state) {
        qo::trace::TraceIfEnabled("ActionDir: /.trevix-action/Install-42/", qo::trace::kTraceDetail, threadAndTime);
    }
    if (qo::trace::tracerState.tracingAborted) {
        state.SkipWithError("the disk of the log directory is below the threshold");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FileLine(benchmark::State& state) { TraceLine(state, 0, qo::trace::ThreadAndTime::Omitted); }
void BM_FileLineWithThreshold(benchmark::State& state) { TraceLine(state, 1024, qo::trace::ThreadAndTime::Omitted); }
void BM_FileLineAndThreadTime(benchmark::State& state) { TraceLine(state, 0, qo::trace::ThreadAndTime::Appended); }
void BM_FileLineAndThreadTimeWithThreshold(benchmark::State& state)
{
    TraceLine(state, 1024, qo::trace::ThreadAndTime::Appended);
}

// A statement whose bit is not set: the cost every statement has while
// tracing is off.
void BM_DisabledStatement(benchmark::State& state)
{
    Open(0);
    for (auto _ : state) {
        qo::trace::TraceIfEnabled("never written", qo::trace::kTraceFailure, qo::trace::ThreadAndTime::Appended);
    }
}

} // namespace

BENCHMARK(BM_FileLine);
BENCHMARK(BM_FileLineWithThreshold);
BENCHMARK(BM_FileLineAndThreadTime);
BENCHMARK(BM_FileLineAndThreadTimeWithThreshold);
BENCHMARK(BM_DisabledStatement);

BENCHMARK_MAIN();
