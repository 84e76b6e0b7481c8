// A tournament (loser) tree over k sources: the winner in tree[0], each inner node the loser of
// its match, so replacing the winner costs log2(k) comparisons. Before(a, b) must be a strict
// order that breaks ties by source number, which keeps a merge stable.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace merva {

template <class Before>
class LoserTree {
public:
    explicit LoserTree(Before before) : before_(std::move(before)) {}

    void Build(uint32_t k) {
        k_ = k;
        tree_.assign(k ? k : 1, 0);
        if (k <= 1) return;
        std::vector<uint32_t> win(2 * k);
        for (uint32_t i = 0; i < k; ++i) win[k + i] = i;
        for (uint32_t n = k - 1; n >= 1; --n) {
            uint32_t l = win[2 * n], r = win[2 * n + 1];
            bool left = before_(l, r);
            win[n] = left ? l : r;
            tree_[n] = left ? r : l;
        }
        tree_[0] = win[1];
    }
    uint32_t Winner() const { return tree_[0]; }
    // After the winner's source has moved on to its next item.
    void Replay() {
        uint32_t w = tree_[0];
        for (uint32_t n = (w + k_) / 2; n >= 1; n /= 2)
            if (before_(tree_[n], w)) std::swap(tree_[n], w);
        tree_[0] = w;
    }

private:
    Before before_;
    uint32_t k_ = 0;
    std::vector<uint32_t> tree_;
};

}  // namespace merva
