// Sorting one batch of the sort area: by key prefix, then by the full comparison where prefixes
// tie, then by input order, so the result is the stable order whatever algorithm runs.
#pragma once

#include "engine/keys.h"
#include "engine/records.h"

namespace merva {

void SortBatch(SortArea& A, const KeyEncoder& enc, unsigned threads);

}  // namespace merva
