/*
 * Checks the queue's links, count and release, and a new state's defaults, without running a sort.
 */
#include "frontend/core/state.h"
#include "engine/runs/work_file.h"

#include <gtest/gtest.h>

namespace merva {
namespace {

TEST(Queue, AppendKeepsHeadAndLinksTail) {
    QueDef<RUN_ENT> q;
    InitQueue(q);
    auto a = std::make_unique<RUN_ENT>(RUN_ENT{0, 3});
    auto* e1 = Enque(q, a);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(q.Head, e1);
    EXPECT_EQ(q.Current, e1);
    EXPECT_EQ(a, nullptr);  // the body now belongs to the queue
    auto b = std::make_unique<RUN_ENT>(RUN_ENT{30, 4});
    auto* e2 = Enque(q, b);
    // Head still names the first entry; only the tail moves.
    EXPECT_EQ(q.Head, e1);
    EXPECT_EQ(q.Current, e2);
    EXPECT_EQ(e1->Next, e2);
    EXPECT_EQ(q.Count, 2);
    auto v = q.ToVector();
    ASSERT_EQ(v.size(), 2u);
    // 30 came from the second append, so the copy keeps insertion order.
    EXPECT_EQ(v[1].Begin, 30u);
    FreeQueue(q);
    // e1 and e2 dangle from here on, so only q's own fields are checked.
    EXPECT_EQ(q.Head, nullptr);
    EXPECT_EQ(q.Count, 0);
    FreeQueue(q);  // freeing an empty queue does nothing
    EXPECT_EQ(q.Count, 0);
}

TEST(ProgramState, StartsWithTheDocumentedValues) {
    ProgramState S;
    EXPECT_TRUE(S.InputName.empty());
    EXPECT_EQ(S.def_ext, ".SRT");
    EXPECT_EQ(S.RecLen, 0u);
    EXPECT_TRUE(S.workdisk.empty());
    EXPECT_FALSE(S.CommandLine);
    // These hold from construction alone, before ResetSort has run.
    EXPECT_EQ(S.errcode, 0);
    EXPECT_EQ(S.Keys.Count, 0);
    EXPECT_EQ(S.TotalRecs.load(), 0u);
    EXPECT_FALSE(S.all_done.load());
}

}  // namespace
}  // namespace merva
