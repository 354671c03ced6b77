// Cost of one progress conversion: the action writes its progress record,
// then ConvertCurrentActionProgress reads it, deletes it and writes the
// last-action summary with its owner, group and mode.
//
// It writes the real /etc/velmar/share, so run it only inside the isolated
// view, as root (the summary's owner is set with chown):
//   tests/sandbox/run-isolated build/host/bench/convert_bench [benchmark flags]
#include <halvane/Halvane.h>

#include "support/InsideIsolatedView.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr char kRecord[] = "/etc/velmar/share/currentAction.xml";

bool WriteRecord(const std::string& content)
{
    const int fd = open(kRecord, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
}

// One iteration: write the record, convert it. The argument is the number of
// further lines in the record, which the conversion reads byte by byte.
void WriteAndConvert(benchmark::State& state)
{
    std::string record = "<Action Id=\"17\" ActionType=\"Install\" Progress=\"100\">\n";
    for (int64_t i = 0; i < state.range(0); ++i) {
        record += "  <Step Name=\"step " + std::to_string(i) + "\" State=\"done\"/>\n";
    }
    record += "</Action>\n";
    qo::brx::NarrowString actionType;
    for (auto _ : state) {
        if (!WriteRecord(record)) {
            state.SkipWithError("cannot write the progress record");
            break;
        }
        const uint32_t result = ConvertCurrentActionProgress(&actionType);
        if (result != HALVANE_S_OK) {
            std::fprintf(stderr, "conversion answered 0x%08X\n", static_cast<unsigned>(result));
            state.SkipWithError("the conversion failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(WriteAndConvert)->Arg(0)->Arg(100);

} // namespace

int main(int argc, char** argv)
{
    if (!halvane::test::InsideIsolatedView()) {
        std::fprintf(stderr, "%s: run me through tests/sandbox/run-isolated\n", argv[0]);
        return 2;
    }
    if (std::system("mkdir -p /etc/velmar/share") != 0) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
