// The last merge pass split by key ranges: a sample of every run, taken as it is written, gives
// splitting records; each thread merges one range of every run into its own stretch of the
// output, whose offset follows from the ranges' byte sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/keys.h"
#include "engine/records.h"
#include "engine/state.h"

namespace merva {

inline constexpr uint64_t kSampleEvery = 4096;

struct RunSample {
    uint64_t index;   // record number in its run
    uint64_t offset;  // work-file offset of the record
    uint64_t prefix;
    std::string rec;
};
using RunSamples = std::vector<RunSample>;

// Every kSampleEvery-th record of a sorted batch about to be written as a run from `begin`.
RunSamples SampleRun(const SortArea& A, uint64_t begin);

// What failed in a parallel merge: reading the work file or writing the output.
struct MergeIoError {
    bool output;
    int err;
};

// Merges the runs (bytes [Begin, ends[i]) of workFd) into the regular file outFd from offset 0,
// on up to `threads` threads within `budget` bytes. Returns false, having written nothing, when
// the runs are too few or too small to split; throws MergeIoError, or bad_alloc for a part's
// buffers.
bool ParallelMerge(ProgramState& S, const KeyEncoder& enc, int workFd,
                   const std::vector<RUN_ENT>& runs, const std::vector<uint64_t>& ends,
                   const std::vector<RunSamples>& samples, int outFd, uint64_t budget,
                   unsigned threads);

}  // namespace merva
