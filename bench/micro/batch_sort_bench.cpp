// One batch of a million records, as the driver builds it: FillSortArray reads a temporary file
// into the sort area with key prefixes, and SortBatch sorts the entry table, on one thread and on
// every CPU the process may use.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/sort/batch_sort.h"
#include "engine/system/cpus.h"
#include "engine/base/errors.h"
#include "engine/keys/keys.h"
#include "engine/input/records.h"
#include "engine/input/stream_input.h"
#include "engine/io/fd.h"
#include "micro_data.h"

namespace {

using micro::Shape;

constexpr uint64_t kRecords = 1u << 20;
constexpr uint32_t kRecLen = 128;  // above every generated line

struct Workload {
    const char* name;
    Shape shape;
    merva::KeyList keys;
};

const std::vector<Workload>& Workloads() {
    static const std::vector<Workload> w = {
        {"rec100_key10", Shape::Rec100, {{0, 10, 'a', 'c', 'n'}}},
        {"text_whole_line", Shape::Text, {{0, kRecLen, 'a', 'c', 'n'}}},
        {"integer", Shape::Int, {{0, 12, 'a', 'c', 'l'}}},
        {"float", Shape::Float, {{0, 14, 'a', 'c', 'f'}}},
        // Every prefix ties (its key lies past every line end) and a float decides: the cost of
        // settling ties, where each record's number must be converted once, not per comparison.
        {"tied_prefix_float", Shape::Float, {{100, 8, 'a', 'c', 'n'}, {0, 14, 'd', 'c', 'f'}}},
    };
    return w;
}

// A file of the workload opened for the batch reader, with a sort area the whole file fits in.
struct Batch {
    std::unique_ptr<micro::TempFile> file;
    merva::Fd fin;
    merva::BatchInput in;
    merva::SortArea A;
    merva::SortControl ctl;
    std::unique_ptr<merva::KeyEncoder> enc;
    std::vector<merva::SortEntry> filled;  // the table as FillSortArray left it
};

Batch& BatchOf(const Workload& w) {
    static std::map<const Workload*, std::unique_ptr<Batch>> cache;
    auto& slot = cache[&w];
    if (slot) return *slot;
    slot = std::make_unique<Batch>();
    Batch& B = *slot;
    const std::string data = micro::MakeLines(w.shape, kRecords);
    B.file = std::make_unique<micro::TempFile>("batch_sort_bench", data);
    B.fin = merva::OpenInput(B.file->path());
    if (!B.fin) throw std::runtime_error("cannot open " + B.file->path());
    B.in.fd = B.fin.get();
    B.in.name = B.file->path();
    B.in.recLen = kRecLen;
    B.in.end = data.size();
    merva::InitSortArea(B.A, kRecLen, 2 * data.size() + 32 * kRecords);
    B.enc = std::make_unique<merva::KeyEncoder>(w.keys);
    const uint64_t n =
        merva::FillSortArray(B.A, B.in, *B.enc, merva::UsableCpus(), true, B.ctl);
    if (n != kRecords || B.in.next != data.size())
        throw std::runtime_error("the file did not fit one batch");
    const merva::SortEntry* e = B.A.entries();
    B.filled.assign(e, e + n);
    return B;
}

void BM_FillSortArray(benchmark::State& state, const Workload* w, unsigned threads) {
    Batch& B = BatchOf(*w);
    merva::SortControl ctl;
    for (auto _ : state) {
        B.in.next = 0;
        benchmark::DoNotOptimize(merva::FillSortArray(B.A, B.in, *B.enc, threads, true, B.ctl));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * B.in.end));
}

void BM_SortBatch(benchmark::State& state, const Workload* w, unsigned threads) {
    Batch& B = BatchOf(*w);
    merva::SortArea& A = B.A;
    // A run of FillSortArray may have been timed since; the table must be the filled one again.
    A.count = B.filled.size();
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(A.entries(), B.filled.data(), B.filled.size() * sizeof(merva::SortEntry));
        state.ResumeTiming();
        merva::SortBatch(A, *B.enc, threads);
    }
    const merva::SortEntry* e = A.entries();
    if (!std::is_sorted(e, e + A.count, [](const auto& x, const auto& y) { return x.prefix < y.prefix; }))
        state.SkipWithError("the table is not in prefix order");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["whole_prefix"] = B.enc->PrefixIsWhole();
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned all = merva::UsableCpus();
    std::vector<unsigned> threads = {1};
    if (all > 1) threads.push_back(all);
    for (const Workload& w : Workloads()) {
        for (unsigned t : threads) {
            const std::string suffix = std::string("/") + w.name + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(("BM_FillSortArray" + suffix).c_str(), BM_FillSortArray, &w, t)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_SortBatch" + suffix).c_str(), BM_SortBatch, &w, t)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int rc = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const merva::SortFailure& f) {
        std::fprintf(stderr, "batch_sort_bench: the sort area could not be filled (code %d)\n", f.code);
        rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "batch_sort_bench: %s\n", e.what());
        rc = 1;
    }
    benchmark::Shutdown();
    return rc;
}
