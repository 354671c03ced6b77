// Cost of the lock query that every program on the controller polls:
// GetCurrentActionId with no lock present and with one lock present.
// Run inside the isolated view: tests/sandbox/run-isolated lock_query_bench
#include <halvane/Halvane.h>

#include "support/InsideIsolatedView.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

void ClearLocks()
{
    if (!halvane::test::InsideIsolatedView()) {
        std::fprintf(stderr, "run me through tests/sandbox/run-isolated\n");
        std::exit(2);
    }
    if (std::system("rm -rf /.trevix-action") != 0) {
        std::abort();
    }
}

void QueryNoLock(benchmark::State& state)
{
    ClearLocks();
    qo::brx::NarrowString id;
    for (auto _ : state) {
        if (GetCurrentActionId(&id) != HALVANE_S_FALSE) {
            state.SkipWithError("expected no current action");
            break;
        }
    }
}
BENCHMARK(QueryNoLock);

void QueryOneLock(benchmark::State& state)
{
    ClearLocks();
    if (mkdir("/.trevix-action", 0775) != 0 || mkdir("/.trevix-action/Install-42", 0775) != 0) {
        state.SkipWithError("cannot create the lock");
        return;
    }
    qo::brx::NarrowString id;
    for (auto _ : state) {
        if (GetCurrentActionId(&id) != HALVANE_S_OK) {
            state.SkipWithError("expected the current action");
            break;
        }
    }
    ClearLocks();
}
BENCHMARK(QueryOneLock);

} // namespace

BENCHMARK_MAIN();
