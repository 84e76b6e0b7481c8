#include "engine/runs/parallel_merge.h"

#include <gtest/gtest.h>

namespace merva {
namespace {

RunSamples Samples(uint64_t count, std::size_t recBytes) {
    RunSamples r;
    for (uint64_t i = 0; i < count; ++i)
        r.push_back(RunSample{i * kSampleEvery, 1000 + i * 7, i * 7, i, std::string(recBytes, 'k')});
    return r;
}

uint64_t Held(const RunSampleSet& set) {
    uint64_t n = 0;
    for (const auto& r : set.Runs())
        for (const auto& s : r) n += sizeof s + s.rec.capacity();
    return n;
}

// Thinned samples stay a subset of each run's own, in order, starting with its first record, and
// within the room; without room there are none, and the parallel pass is not tried.
TEST(RunSampleSet, ThinsWithinItsRoom) {
    for (uint64_t room : {uint64_t{0}, uint64_t{2000}, uint64_t{50'000}, uint64_t{1} << 30}) {
        SCOPED_TRACE(room);
        RunSampleSet set(room);
        for (uint64_t run = 0; run < 20; ++run) set.Add(Samples(10 + run * 5, 100));
        set.ReplaceTail(3, Samples(60, 100));
        ASSERT_EQ(set.Runs().size(), 18u);
        EXPECT_LE(Held(set), room);
        for (std::size_t j = 0; j < set.Runs().size(); ++j) {
            const RunSamples& r = set.Runs()[j];
            const RunSamples all = Samples(j == 17 ? 60 : 10 + j * 5, 100);
            if (room == 0) {
                EXPECT_TRUE(r.empty());
            }
            if (r.empty()) continue;
            EXPECT_EQ(r.front().index, 0u);
            std::size_t k = 0;
            for (const auto& s : r) {
                while (k < all.size() && all[k].index != s.index) ++k;
                ASSERT_LT(k, all.size()) << "a sample the run never had, or out of order";
                EXPECT_EQ(s.offset, all[k].offset);
            }
        }
        if (room == uint64_t{1} << 30) {
            EXPECT_EQ(set.Runs()[0].size(), 10u);  // room enough: nothing dropped
        }
    }
}

}  // namespace
}  // namespace merva
