// The external path, through the real driver: DoSortProc sorts a temporary file of a million
// 100-byte records with budgets small enough to force runs (and, at 1 MiB, more than one merge
// pass), beside the in-memory sort of the same file, so the cost of writing runs and merging them
// shows as the difference. Output and work file go to $TMPDIR (default /tmp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/driver/sort.h"
#include "engine/base/errors.h"
#include "engine/keys/keys.h"
#include "micro_data.h"

namespace {

constexpr uint64_t kRecords = 1u << 20;

const micro::TempFile& Input() {
    static const micro::TempFile file("merge_bench_in", micro::MakeLines(micro::Shape::Rec100, kRecords));
    return file;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Argument: the -m budget in MiB; 0 is the automatic budget (one batch in memory).
void BM_DoSortProc(benchmark::State& state) {
    const std::string& in = Input().path();
    const uint64_t inBytes = SizeOf(in);
    const std::string out = micro::TempDirName() + "/merge_bench_out." + std::to_string(::getpid());
    for (auto _ : state) {
        merva::SortConfig config;
        config.input = in;
        config.output = out;
        config.recordLength = 100;
        config.workDir = micro::TempDirName();
        config.memory = static_cast<uint64_t>(state.range(0)) << 20;
        config.keys = {{0, 10, 'a', 'c', 'n'}};
        merva::SortControl control;
        const merva::SortReport report = merva::DoSortProc(config, control);
        if (report.code != 0) {
            state.SkipWithError(("sort failed: " + report.message).c_str());
            break;
        }
        state.PauseTiming();
        const uint64_t outBytes = SizeOf(out);
        ::unlink(out.c_str());
        state.ResumeTiming();
        if (outBytes != inBytes) {
            state.SkipWithError("the output is not the input's size");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inBytes));
}
BENCHMARK(BM_DoSortProc)->Arg(0)->Arg(64)->Arg(16)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
