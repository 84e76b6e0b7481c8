// How far a sort is through its whole job: reading, sorting, writing runs, merging, writing and
// syncing the output, each weighted by what it usually costs, so the figure does not sit at 100%
// while the slow part of the work is still ahead. Read from another thread while the sort runs.
#pragma once

#include <cstdint>

#include "engine/runtime/control.h"

namespace merva {

// 0 to 100; 100 only once the sort is done. totalRecs: the records read so far (TotalRecs).
int JobPercent(const Progress& p, uint64_t totalRecs);

}  // namespace merva
