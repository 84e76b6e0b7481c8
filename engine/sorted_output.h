// Writing a sorted batch as the output: in parallel straight into the (pre-allocated, mapped)
// temporary output file when it is a regular file, through the text writer otherwise.
#pragma once

#include "engine/records.h"
#include "engine/state.h"

namespace merva {

// Writes A's records in table order to S.fout, each followed by CR LF. Throws IoError.
void WriteSortedBatch(ProgramState& S, const SortArea& A, unsigned threads);

}  // namespace merva
