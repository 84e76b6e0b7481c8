// Sorting one batch of the sort area: by key prefix, then by the full comparison where prefixes
// tie, then by input order, so the result is the stable order whatever algorithm runs.
#pragma once

#include <stop_token>

#include "engine/keys/keys.h"
#include "engine/input/records.h"

namespace merva {

// A stop request is seen within a few milliseconds and unwinds with SortCancelled, the entries
// then in no particular order.
void SortBatch(SortArea& A, const KeyEncoder& enc, unsigned threads,
               const std::stop_token& stop = {});

}  // namespace merva
