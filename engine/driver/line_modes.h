// The ways of running that read records as lines rather than batches: checking that an input is
// in order, merging inputs that are in order already, and sorting several inputs into one.
#pragma once

#include <cstdint>

#include "engine/driver/sort.h"
#include "engine/system/probes.h"

namespace merva {

// The budget a config asks for in bytes: its `memory`, or its share of the memory available;
// 0 = automatic.
uint64_t MemoryOf(const SortConfig& config, Probes& probes);

// Runs config.check, config.merge or a sort of several inputs to its end, like DoSortProc.
SortReport RunLineMode(const SortConfig& config, SortControl& control);

}  // namespace merva
