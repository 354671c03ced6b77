// Benchmarks of one action lock cycle, ObtainActionLock followed by
// RemoveActionLock, on the real lock directory: alone, and while competing
// processes run the same cycle with their own ids.
//
// Run it only inside the isolated view (tests/sandbox/run-isolated), which
// gives it private copies of the fixed paths:
//   run-isolated lock_cycle_bench [benchmark flags]
//   run-isolated lock_cycle_bench --cycles N    N cycles, nothing else (for strace -c)
#include <halvane/Halvane.h>

#include "support/InsideIsolatedView.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qo::brx::NarrowString;
using qo::brx::WideString;

// One cycle; false when the lock was held by someone else.
bool Cycle(const NarrowString& id)
{
    static const NarrowString noHolder;
    WideString actionDir;
    const uint32_t obtained = ObtainActionLock(&id, &noHolder, &actionDir);
    if (obtained == HALVANE_E_ACTION_LOCK_HELD) {
        return false;
    }
    if (obtained != HALVANE_S_OK || RemoveActionLock(&id) != HALVANE_S_OK) {
        std::fprintf(stderr, "lock cycle failed: obtain 0x%08X\n", static_cast<unsigned>(obtained));
        std::abort();
    }
    return true;
}

// A competitor is this program started afresh, so that it opens its own
// lock file instead of sharing the benchmark's open one.
int Compete(const char* id)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const NarrowString name(id);
    for (;;) {
        Cycle(name);
    }
}

class Competitors {
public:
    explicit Competitors(int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string id = "Competitor-" + std::to_string(i);
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                execl("/proc/self/exe", "lock_cycle_bench", "--compete", id.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
    }
    ~Competitors()
    {
        for (const pid_t pid : pids) {
            kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
        // A competitor killed between its two calls leaves its lock behind.
        ForceRemoveActionLock();
    }
    Competitors(const Competitors&) = delete;
    Competitors& operator=(const Competitors&) = delete;

private:
    std::vector<pid_t> pids;
};

void LockCycleUncontended(benchmark::State& state)
{
    const NarrowString id("Bench");
    for (auto _ : state) {
        if (!Cycle(id)) {
            state.SkipWithError("the lock was held");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LockCycleUncontended);

// One iteration is one cycle of this process's own; the attempts that found
// a competitor's lock are counted apart.
void LockCycleWithCompetitors(benchmark::State& state)
{
    const Competitors competitors(static_cast<int>(state.range(0)));
    const NarrowString id("Bench");
    uint64_t refused = 0;
    for (auto _ : state) {
        while (!Cycle(id)) {
            ++refused;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused_per_cycle"] =
        benchmark::Counter(static_cast<double>(refused) / static_cast<double>(state.iterations()));
}
BENCHMARK(LockCycleWithCompetitors)->Arg(4)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--compete") == 0) {
        return Compete(argv[2]);
    }
    if (!halvane::test::InsideIsolatedView()) {
        std::fprintf(stderr, "%s: run me through tests/sandbox/run-isolated\n", argv[0]);
        return 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "--cycles") == 0) {
        const long cycles = std::strtol(argv[2], nullptr, 10);
        const NarrowString id("Bench");
        for (long i = 0; i < cycles; ++i) {
            if (!Cycle(id)) {
                return 1;
            }
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
