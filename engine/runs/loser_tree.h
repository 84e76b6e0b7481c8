// A tournament (loser) tree over k sources: the winner in tree[0], each inner node the loser of
// its match, so replacing the winner costs log2(k) comparisons. Key(i) is source i's leading
// key word, compared first and kept in the nodes, so most matches read nothing but the tree;
// Before(a, b) decides equal words and must be a strict order consistent with them that breaks
// ties by source number, which keeps a merge stable. A source that has ended has the word
// UINT64_MAX and is after every other in Before.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace merva {

template <class Key, class Before>
class LoserTree {
public:
    LoserTree(Key key, Before before) : key_(std::move(key)), before_(std::move(before)) {}

    void Build(uint32_t k) {
        k_ = k;
        tree_.assign(k ? k : 1, Node{0, 0});
        if (k <= 1) return;
        std::vector<Node> win(2 * k);
        for (uint32_t i = 0; i < k; ++i) win[k + i] = Node{key_(i), i};
        for (uint32_t n = k - 1; n >= 1; --n) {
            const Node l = win[2 * n], r = win[2 * n + 1];
            const bool left = Less(l, r);
            win[n] = left ? l : r;
            tree_[n] = left ? r : l;
        }
        tree_[0] = win[1];
    }
    uint32_t Winner() const { return tree_[0].src; }
    // After the winner's source has moved on to its next item.
    void Replay() {
        uint32_t w = tree_[0].src;
        uint64_t wk = key_(w);
        // Which of the two goes on is as good as a coin toss, so it is chosen by masks rather
        // than a branch the processor would mispredict half the time (the compiler turns plain
        // selects back into that branch).
        for (uint32_t n = (w + k_) / 2; n >= 1; n /= 2) {
            const uint64_t tk = tree_[n].key;
            const uint32_t t = tree_[n].src;
            const bool up = Less(tree_[n], Node{wk, w});
            const uint64_t keys = (tk ^ wk) & (0 - uint64_t{up});
            const uint32_t srcs = (t ^ w) & (0 - uint32_t{up});
            tree_[n].key = tk ^ keys;
            tree_[n].src = t ^ srcs;
            wk ^= keys;
            w ^= srcs;
        }
        tree_[0] = Node{wk, w};
    }

private:
    struct Node {
        uint64_t key;
        uint32_t src;
    };
    bool Less(const Node& a, const Node& b) {
        return a.key != b.key ? a.key < b.key : before_(a.src, b.src);
    }
    Key key_;
    Before before_;
    uint32_t k_ = 0;
    std::vector<Node> tree_;
};

}  // namespace merva
