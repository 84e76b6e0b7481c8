// Sorting in pieces: small piece and slice sizes make every path (splitting on all threads,
// splitting alone, sorting pieces whole) run on tables a test can afford, against std::sort of
// the same total order; a stop that arrives in the middle leaves the same entries, and says so.
#include "engine/sort/piece_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

namespace merva {
namespace {

struct E {
    uint64_t key, id;
};
// Ties on key fall to id, so the order is total, which Pivot needs to keep both sides of a split
// non-empty. There is no RadixKey here, so SortPiece takes its plain pdqsort branch.
struct KeyThenId {
    bool operator()(const E& x, const E& y) const {
        return x.key != y.key ? x.key < y.key : x.id < y.id;
    }
};

// The seed comes from n and the pattern's length, so each thread count sorts the same table. A
// pattern without a line below, such as random, keeps the generator's value as its key.
std::vector<E> Make(const std::string& pattern, uint64_t n) {
    std::mt19937_64 rng(n * 31 + pattern.size());
    std::vector<E> v(n);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t k = rng();
        if (pattern == "ascending") k = i;
        if (pattern == "descending") k = n - i;
        if (pattern == "all equal") k = 7;
        if (pattern == "three values") k = rng() % 3;
        if (pattern == "sawtooth") k = i % 1000;
        if (pattern == "ascending, a few out of place") k = i % 97 == 5 ? rng() % (n + 1) : i;
        v[i] = {k, i};
    }
    // Overwrites the whole table: with one key throughout, the ids from n down to 1 are all that
    // puts it in reverse order.
    if (pattern == "equal, ids descending")
        for (uint64_t i = 0; i < n; ++i) v[i] = {1, n - i};
    return v;
}

bool SameIds(const std::vector<E>& a, const std::vector<E>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const E& x, const E& y) { return x.id == y.id && x.key == y.key; });
}

TEST(SortInPieces, SortsLikeStdSortOnEveryPath) {
    // With 8 threads, 40000 entries are split on all threads down to shares of at most 40000 / 32
    // = 1250, then each share alone down to pieces of at most 64. A table of 64 is sorted whole
    // and 65 is the least that is split; the default sizes take 3000 entries in one go.
    const PieceSizes small{64, 512};
    const struct {
        uint64_t n;
        PieceSizes sz;
    } sizes[] = {{0, small},     {1, small},     {64, small},   {65, small}, {513, small},
                 {5000, small}, {40000, small}, {40000, {1, 2}}, {3000, {}}};
    for (const std::string pattern : {"random", "ascending", "descending", "all equal",
                                      "three values", "sawtooth", "equal, ids descending",
                                      "ascending, a few out of place"}) {
        for (const auto& s : sizes) {
            for (unsigned threads : {1u, 3u, 8u}) {
                SCOPED_TRACE(pattern + ", n " + std::to_string(s.n) + ", piece " +
                             std::to_string(s.sz.piece) + ", threads " + std::to_string(threads));
                std::vector<E> v = Make(pattern, s.n), want = v;
                std::sort(want.begin(), want.end(), KeyThenId{});
                std::stop_source never;
                ASSERT_TRUE(SortInPieces(v.data(), v.data() + v.size(), KeyThenId{}, threads,
                                         never.get_token(), s.sz));
                EXPECT_TRUE(SameIds(v, want));
            }
        }
    }
}

TEST(SortInPieces, AStopInTheMiddleEndsItAndKeepsEveryEntry) {
    // Sorting a random table of this size takes about 700,000 comparisons, so even a stop after
    // 400,000 finds ranges still unsorted and the call has to return false.
    const uint64_t n = 50000;
    // The comparison itself asks for the stop after a while, so it lands inside the sort
    // wherever that is, with no clock involved.
    for (uint64_t after : {uint64_t{1}, uint64_t{2000}, uint64_t{60000}, uint64_t{400000}}) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE("after " + std::to_string(after) + " comparisons, threads " +
                         std::to_string(threads));
            std::vector<E> v = Make("random", n);
            std::stop_source stop;
            std::atomic<uint64_t> seen{0};
            // Each thread sorts with its own copy of less; the captured references make the copies
            // share one count, and just one call sees it equal to after.
            auto less = [&](const E& x, const E& y) {
                if (seen.fetch_add(1, std::memory_order_relaxed) == after) stop.request_stop();
                return KeyThenId{}(x, y);
            };
            EXPECT_FALSE(SortInPieces(v.data(), v.data() + n, less, threads, stop.get_token(),
                                      PieceSizes{256, 2048}));
            std::vector<uint64_t> ids;
            for (const E& e : v) ids.push_back(e.id);
            std::sort(ids.begin(), ids.end());
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(ids[i], i) << "an entry lost or doubled";
        }
    }
    // SortInPieces checks for an order already there before it looks at the stop, so these ten
    // keys must be out of order for false to come back.
    std::vector<E> v = Make("random", 10);
    std::stop_source before;
    before.request_stop();
    EXPECT_FALSE(SortInPieces(v.data(), v.data() + v.size(), KeyThenId{}, 2, before.get_token()))
        << "even a table too small to split";
}

}  // namespace
}  // namespace merva
