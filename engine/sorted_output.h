// Writing a sorted batch: as text lines (the output) or as run records (the work file). A few
// threads format chunks of records into reused buffers while one writes them in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/records.h"
#include "engine/state.h"

namespace merva {

enum class BatchForm { Lines, RunRecords };

// The stretch of the input a batch holds, for the progress its writing reports.
struct BatchSpan {
    uint64_t from = 0, to = 0;
};

class DirectFile;

// Writes A's records in table order to fd at its current position, with about bufferBytes of
// buffers in all, and returns the bytes written. Throws IoError; no memory for the buffers is
// code 16; a stop request unwinds with SortCancelled (also while a write waits on stopFd, see
// WriteAll). With `direct` (fd's file opened for direct writes) the whole blocks go through it.
uint64_t WriteBatch(ProgramState& S, const SortArea& A, unsigned threads, int fd,
                    std::size_t bufferBytes, BatchForm form, int stopFd = -1,
                    DirectFile* direct = nullptr);

// WriteBatch of run records for a thread beside the one that reads the next batch: the span is
// the caller's, and running out of memory throws std::bad_alloc instead of failing the sort.
uint64_t WriteRunsBeside(ProgramState& S, const SortArea& A, unsigned threads, int fd,
                         std::size_t bufferBytes, BatchSpan span, DirectFile* direct = nullptr);

// The one-pass output: the batch as lines to S.fout.
void WriteSortedBatch(ProgramState& S, const SortArea& A, unsigned threads,
                      std::size_t bufferBytes);

}  // namespace merva
