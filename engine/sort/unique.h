// Dropping records that equal the one before them, for sorts that keep only the first of each
// group of equal records.
#pragma once

#include <cstdint>

#include "engine/input/records.h"
#include "engine/keys/keys.h"

namespace merva {

// A sorted batch keeps the first of each run of entries equal under enc's keys; the rest of the
// table closes up behind them. Returns the new count. The sort is stable, so the first kept is
// the first in input order. Up to `threads` threads share the comparisons.
uint64_t DropEqualNeighbours(SortArea& A, const KeyEncoder& enc, unsigned threads = 1);

// Whether two records whose key prefixes are `pa` and `pb` compare equal under enc's keys.
inline bool SameUnderKeys(const KeyEncoder& enc, uint64_t pa, Rec a, uint64_t pb, Rec b) {
    return pa == pb && enc.CompareTied(a, b) == 0;
}

}  // namespace merva
