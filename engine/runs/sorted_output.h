// Writing a sorted batch: as text lines (the output) or as run records (the work file). A few
// threads format chunks of records into reused buffers while one writes them in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/input/records.h"
#include "engine/runtime/control.h"

namespace merva {

enum class BatchForm { Lines, RunRecords };

// The stretch of the input a batch holds, for the progress its writing reports.
struct BatchSpan {
    uint64_t from = 0, to = 0;
};

class DirectFile;
class RunCodec;
struct FrameStart;

// Where the frames of a compressed run begin, and its raw bytes.
struct RunFrames {
    std::vector<FrameStart> starts;
    uint64_t raw = 0;
};

// How a batch is written.
struct BatchWriting {
    unsigned threads = 1;
    std::size_t bufferBytes = 0;  // for the formatters' buffers, about
    bool lfOnly = false;          // lines end in LF (the output); else CR LF
    int stopFd = -1;              // wakes a write that waits for room (see WriteAll)
    // Run records go in this codec's frames (never directly), each frame's start put in *frames.
    const RunCodec* codec = nullptr;
    RunFrames* frames = nullptr;
    uint64_t writeBehind = 0;  // lines: the output's WriteBehind step (see WriteBehind::ForOutput)
};

// The formatter threads a batch of `windowBytes` gets with `threads` to use (each holds its
// buffers, and compressing, a frame and the codec's state).
unsigned FormattersFor(uint64_t windowBytes, unsigned threads);

// Writes A's records in table order to fd at its current position, as lines or run records, and
// returns the bytes written; the span is the stretch of the input they came from, for progress.
// Throws IoError; no memory for the buffers is code 16; a stop request unwinds with
// SortCancelled (also while a write waits). With `direct` (fd's file opened for direct writes)
// the whole blocks go through it.
uint64_t WriteBatch(const SortArea& A, const BatchWriting& how, int fd, BatchForm form,
                    BatchSpan span, SortControl& ctl, DirectFile* direct = nullptr);

// WriteBatch of run records for a thread beside the one that reads the next batch: running out
// of memory throws std::bad_alloc instead of failing the sort.
uint64_t WriteRunsBeside(const SortArea& A, const BatchWriting& how, int fd, BatchSpan span,
                         SortControl& ctl, DirectFile* direct = nullptr);

}  // namespace merva
