#include "engine/system/budget.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/runs/merge.h"
#include "engine/base/sizing.h"
#include "engine/runs/work_file.h"

namespace merva {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Budget, SharesStayWithinTheTotal) {
    const uint64_t totals[] = {1, 100, 32u << 10, 64u << 10, 1u << 20, 8u << 20, 256u << 20,
                               64ull << 30, kMax};
    for (uint64_t RecLen : {2ull, 82ull, 4096ull, 1ull << 20}) {
        for (uint64_t total : totals) {
            SCOPED_TRACE(std::to_string(RecLen) + " " + std::to_string(total));
            const Budget B(total, RecLen);
            EXPECT_EQ(B.Total(), std::max(total, LeastBudget(RecLen)));
            // The batch and the samples share what was asked for; the writers' blocks take
            // their share of it, or their least size (4 KiB each) beyond a tiny budget.
            EXPECT_LE(SatAdd(B.BatchArea(), B.SampleRoom()), total);
            const uint64_t all = SatAdd(SatAdd(B.BatchArea(), B.SampleRoom()), B.Writers());
            EXPECT_LE(all, SatAdd(total, 2 * 4096));
            if (total >= (1ull << 20)) {
                EXPECT_LE(all, total);
            }
            // The merge always has room for its least fan-in of one-record cursors, and never
            // more than the batch had, beyond that least.
            EXPECT_GE(B.MergeRoom(), kLeastFanIn * (RecLen + kRunHeader));
            EXPECT_LE(B.MergeRoom(), std::max(B.BatchArea(), LeastBudget(RecLen)));
        }
    }
}

TEST(PlanMerge, FitsTheRoomWithoutWrapping) {
    struct Case {
        uint64_t runs, RecLen, room;
    } cases[] = {
        {2, 82, 0},           {1000, 82, 1},        {1000, 82, 32 << 10}, {1000, 82, 63 << 10},
        {1000, 82, 64 << 10}, {1000, 82, 1 << 20},  {3, 82, 1 << 20},     {5000, 9, 4096},
        {300, 1 << 20, 0},    {10, 82, 256u << 20}, {1, 82, 0},           {kMax, 82, kMax},
        {100000, 100, 64ull << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.runs) + " runs, RecLen " + std::to_string(c.RecLen) +
                     ", room " + std::to_string(c.room));
        const MergeSizes m = PlanMerge(c.runs, c.RecLen, c.room);
        const uint64_t record = c.RecLen + kRunHeader;
        // Progress: two runs at least become one, and never more runs than there are.
        EXPECT_GE(m.fanIn, std::min<uint64_t>(c.runs, 2));
        EXPECT_LE(m.fanIn, std::max<uint64_t>(c.runs, 1));
        EXPECT_GT(m.runBuffer, 0u);
        // Within the room, or the least cursors when the room is smaller still, also when
        // every cursor grows to a longest record.
        const uint64_t least = std::min<uint64_t>(c.runs, kLeastFanIn) * record;
        EXPECT_LE(SatMul(m.fanIn, std::max(m.runBuffer, record)), std::max(c.room, least));
    }
    // Ample room takes every run at once.
    EXPECT_EQ(PlanMerge(10, 82, 256u << 20).fanIn, 10u);
}

}  // namespace
}  // namespace merva
