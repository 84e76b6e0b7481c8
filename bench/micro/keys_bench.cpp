// The key encoder and the record comparison, per record: KeyEncoder::Prefix over a million
// records, and comp over a million neighbouring pairs, for each kind of key.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/keys/keys.h"
#include "micro_data.h"

namespace {

using micro::Shape;

// Times both operations on generated data: main registers a prefix and a comparison benchmark for
// each key set, then runs them. Each benchmark fetches its records from RecordsOf before its timed
// loop, so generating and splitting lines is not measured, and key sets of the same shape reuse
// one copy.
constexpr uint64_t kRecords = 1u << 20;

struct KeySet {
    const char* name;
    Shape shape;
    std::vector<merva::KEYENTRY> keys;
};

// The registered benchmarks hold pointers to these elements until they run, so the vector is
// static and const: nothing moves or dies before then.
const std::vector<KeySet>& Sets() {
    static const std::vector<KeySet> sets = {
        {"text", Shape::Rec100, {{0, 10, 'a', 'c', 'n'}}},
        {"text_desc", Shape::Rec100, {{0, 10, 'd', 'c', 'n'}}},
        {"whole_line", Shape::Text, {{0, 122, 'a', 'c', 'n'}}},
        {"folded", Shape::Folded, {{0, 10, 'a', 'i', 'n'}}},
        {"integer", Shape::Int, {{0, 12, 'a', 'c', 'l'}}},
        {"float", Shape::Float, {{0, 14, 'a', 'c', 'f'}}},
        // Two short keys packed into one prefix, which then holds them whole.
        {"folded3+desc4", Shape::Folded, {{0, 3, 'a', 'i', 'n'}, {3, 4, 'd', 'c', 'n'}}},
    };
    return sets;
}

// The records of a shape, line ends cut off; made once per shape.
struct Records {
    std::string bytes;
    // Point into `bytes`, which must stay unchanged once these are filled.
    std::vector<merva::Rec> recs;
};

const Records& RecordsOf(Shape shape) {
    static std::map<Shape, Records> cache;
    auto it = cache.find(shape);
    if (it != cache.end()) return it->second;
    // Filled inside the map node, which later insertions do not move, so the returned reference
    // stays valid.
    Records& R = cache[shape];
    R.bytes = micro::MakeLines(shape, kRecords);
    R.recs.reserve(kRecords);
    const char* p = R.bytes.data();
    const char* end = p + R.bytes.size();
    while (p < end) {
        // Not null here, since MakeLines ends every line in CR LF. A Rec100 line has its '\n' at p
        // + 99, giving a length of 98.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        R.recs.push_back({p, static_cast<uint64_t>(nl - p - 1)});  // without CR LF
        p = nl + 1;
    }
    return R;
}

void BM_Prefix(benchmark::State& state, const KeySet* set) {
    const auto& recs = RecordsOf(set->shape).recs;
    const merva::KeyEncoder enc(set->keys);
    for (auto _ : state) {
        // Summing the prefixes and handing on the total keeps the compiler from dropping the
        // calls.
        uint64_t acc = 0;
        for (const merva::Rec& r : recs) acc += enc.Prefix(r);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recs.size()));
    state.counters["whole"] = enc.PrefixIsWhole();
}

void BM_Comp(benchmark::State& state, const KeySet* set) {
    const auto& recs = RecordsOf(set->shape).recs;
    const merva::KeyList keys = set->keys;
    for (auto _ : state) {
        int acc = 0;
        // Starts at 1 because each record is compared with the one before it: n records give n - 1
        // pairs, the item count below.
        for (std::size_t i = 1; i < recs.size(); ++i) acc += merva::comp(keys, &recs[i - 1], &recs[i]) < 0;
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (recs.size() - 1)));
}

}  // namespace

int main(int argc, char** argv) {
    for (const KeySet& set : Sets()) {
        benchmark::RegisterBenchmark((std::string("BM_Prefix/") + set.name).c_str(), BM_Prefix, &set)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_Comp/") + set.name).c_str(), BM_Comp, &set)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
