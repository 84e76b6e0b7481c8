#include "engine/runs/loser_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace merva {
namespace {

// An item: its key word and a second word that decides equal key words, as a record's further
// key bytes do.
struct Item {
    uint64_t word;
    uint64_t rest;
};

// Merges sorted sources through the tree; each item out as (source, index in it).
std::vector<std::pair<uint32_t, std::size_t>> Merge(const std::vector<std::vector<Item>>& src) {
    const auto k = static_cast<uint32_t>(src.size());
    std::vector<std::size_t> at(k, 0);
    const auto done = [&](uint32_t i) { return at[i] == src[i].size(); };
    LoserTree tree([&](uint32_t i) { return done(i) ? UINT64_MAX : src[i][at[i]].word; },
                   [&](uint32_t a, uint32_t b) {
                       if (done(a) || done(b)) return !done(a) && (done(b) || a < b);
                       const Item &x = src[a][at[a]], &y = src[b][at[b]];
                       if (x.word != y.word) return x.word < y.word;
                       if (x.rest != y.rest) return x.rest < y.rest;
                       return a < b;
                   });
    tree.Build(k);
    std::vector<std::pair<uint32_t, std::size_t>> out;
    for (;;) {
        const uint32_t w = tree.Winner();
        if (k == 0 || done(w)) break;
        out.emplace_back(w, at[w]++);
        tree.Replay();
    }
    return out;
}

// The order a stable sort of every item, source by source, gives.
std::vector<std::pair<uint32_t, std::size_t>> Reference(const std::vector<std::vector<Item>>& src) {
    std::vector<std::pair<uint32_t, std::size_t>> all;
    for (uint32_t i = 0; i < src.size(); ++i)
        for (std::size_t j = 0; j < src[i].size(); ++j) all.emplace_back(i, j);
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        const Item &x = src[a.first][a.second], &y = src[b.first][b.second];
        return x.word != y.word ? x.word < y.word : x.rest < y.rest;
    });
    return all;
}

// Every item once, in key order, equal items in source order: with few and many sources, empty
// ones, key words that are all equal (so the second word decides), and items whose key word is
// the one an ended source is given.
TEST(LoserTree, MergesInOrderAndStably) {
    std::mt19937_64 rng(7);
    const struct {
        const char* name;
        uint32_t sources;
        std::size_t most;    // items per source at most
        uint64_t words;      // distinct key words (0: any)
        uint64_t rests;      // distinct second words
        bool highest;        // key words near UINT64_MAX
    } cases[] = {
        {"none", 0, 0, 0, 1, false},
        {"one", 1, 50, 0, 4, false},
        {"two, equal words", 2, 200, 1, 3, false},
        {"seven, few words", 7, 300, 4, 4, false},
        {"many, any words", 37, 500, 0, 2, false},
        {"at the ended word", 9, 300, 3, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<Item>> src(c.sources);
        for (auto& s : src) {
            s.resize(rng() % (c.most + 1));
            for (auto& it : s) {
                const uint64_t w = c.words ? rng() % c.words : rng();
                it = Item{c.highest ? UINT64_MAX - w : w, rng() % c.rests};
            }
            std::sort(s.begin(), s.end(), [](const Item& a, const Item& b) {
                return a.word != b.word ? a.word < b.word : a.rest < b.rest;
            });
        }
        EXPECT_EQ(Merge(src), Reference(src));
    }
}

}  // namespace
}  // namespace merva
