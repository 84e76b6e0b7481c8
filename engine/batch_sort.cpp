/*
 * Sorts a filled area's entries in place; the records they refer to stay put.
 */
#include "engine/batch_sort.h"

#include <algorithm>
#include <boost/sort/sort.hpp>

namespace merva {

namespace {

// Below this many records threads cost more than they save.
constexpr uint64_t kParallelFrom = 1u << 16;

}  // namespace

void SortBatch(SortArea& A, const KeyEncoder& enc, unsigned threads) {
    SortEntry* first = A.entries();
    SortEntry* last = first + A.count;
    const bool whole = enc.PrefixIsWhole();
    auto less = [&A, &enc, whole](const SortEntry& x, const SortEntry& y) {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        // Equal prefixes that hold the whole key mean equal keys, so no record is read.
        if (!whole) {
            if (int c = enc.CompareTied(A.RecordAt(x.ref), A.RecordAt(y.ref))) return c < 0;
        }
        // Neither Boost sort is stable; without this, equal keys could land in any order.
        return x.ref < y.ref;  // the input order
    };
    // With several threads, 65,535 records still sort on one; 65,536 go parallel.
    if (threads > 1 && A.count >= kParallelFrom)
        boost::sort::block_indirect_sort(first, last, less, threads);
    else
        boost::sort::pdqsort(first, last, less);
}

}  // namespace merva
