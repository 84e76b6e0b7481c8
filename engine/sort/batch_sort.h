// Sorting one batch of the sort area: by key prefix, then by the full comparison where prefixes
// tie, then by input order, so the result is the stable order whatever algorithm runs.
#pragma once

#include <cstdint>
#include <stop_token>

#include "engine/keys/keys.h"
#include "engine/input/records.h"

namespace merva {

// Below this many entries a batch is sorted on the calling thread, whatever it is given:
// threads cost more than they save.
inline constexpr uint64_t kSortThreadsFrom = 1u << 16;

// A stop request is seen within a few milliseconds and unwinds with SortCancelled, the entries
// then in no particular order.
void SortBatch(SortArea& A, const KeyEncoder& enc, unsigned threads,
               const std::stop_token& stop = {});

}  // namespace merva
