#include "engine/sort/unique.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/parallel.h"

namespace merva {

namespace {

// Below this many entries one thread does it faster than starting others.
constexpr uint64_t kPartsFrom = 1u << 16;

// Compacts [lo, hi) in place, keeping each entry that differs from the one before it, which for
// the first is `before` (or none); returns how many it kept.
uint64_t KeepFirsts(const SortArea& A, const KeyEncoder& enc, uint64_t lo, uint64_t hi,
                    const SortEntry* before) {
    SortEntry* e = A.entries();
    SortEntry prev = before ? *before : e[lo];
    uint64_t kept = lo;
    for (uint64_t i = lo; i < hi; ++i) {
        const SortEntry cur = e[i];
        const bool same = (before || i > lo) &&
                          SameUnderKeys(enc, prev.prefix, A.RecordAt(prev.ref), cur.prefix,
                                        A.RecordAt(cur.ref));
        prev = cur;
        if (!same) e[kept++] = cur;
    }
    return kept - lo;
}

}  // namespace

uint64_t DropEqualNeighbours(SortArea& A, const KeyEncoder& enc, unsigned threads) {
    if (A.count < 2) return A.count;
    // An entry goes when it equals the one just before it: equality is transitive, so each part
    // decides alone, given the entry before its first as it was.
    const unsigned parts = A.count < kPartsFrom ? 1u : std::max(1u, threads);
    const uint64_t per = (A.count + parts - 1) / parts;
    std::vector<SortEntry> before(parts);
    std::vector<uint64_t> kept(parts);
    SortEntry* e = A.entries();
    for (unsigned p = 1; p < parts; ++p) before[p] = e[std::min(A.count, p * per) - 1];
    RunParts(parts, [&](unsigned p) {
        const uint64_t lo = std::min(A.count, p * per), hi = std::min(A.count, lo + per);
        kept[p] = lo < hi ? KeepFirsts(A, enc, lo, hi, p > 0 ? &before[p] : nullptr) : 0;
    });
    uint64_t n = kept[0];
    for (unsigned p = 1; p < parts; ++p) {
        const uint64_t lo = std::min(A.count, p * per);
        if (kept[p] && n != lo) std::memmove(e + n, e + lo, kept[p] * sizeof(SortEntry));
        n += kept[p];
    }
    A.count = n;
    return n;
}

}  // namespace merva
