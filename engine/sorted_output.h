// Writing a sorted batch: as text lines (the output) or as run records (the work file), in
// parallel straight into the reserved file range through mapped windows. An output that is not
// a regular file (a device, a FIFO) is written through its text writer instead.
#pragma once

#include <cstdint>

#include "engine/records.h"
#include "engine/state.h"

namespace merva {

enum class BatchForm { Lines, RunRecords };

// Bytes the batch takes in each form.
uint64_t BatchBytes(const SortArea& A, BatchForm form, unsigned threads);

// Writes A's records in table order to fd from byte `at` (growing the file as needed) and returns
// the offset after them. Throws IoError; a stop request unwinds with SortCancelled.
uint64_t WriteBatch(ProgramState& S, const SortArea& A, unsigned threads, int fd, uint64_t at,
                    BatchForm form);

// The one-pass output: WriteBatch into the temporary output, or the text writer.
void WriteSortedBatch(ProgramState& S, const SortArea& A, unsigned threads);

}  // namespace merva
