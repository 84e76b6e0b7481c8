// Merging the sorted runs of the work file into the output: a loser tree over the runs, ties
// going to the earlier run so the whole sort stays stable; in passes when the runs are too many
// for the budget to give each a useful buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/budget.h"
#include "engine/keys.h"
#include "engine/parallel_merge.h"
#include "engine/state.h"
#include "engine/work_file.h"

namespace merva {

struct MergeState {
    MergeState();
    ~MergeState();
    int fd = -1;  // the work file, reopened for reading
    std::vector<std::unique_ptr<RunReader>> RA;  // one cursor per run of the current pass
    std::vector<bool> done;
};

struct MergeSizes {
    uint64_t fanIn;      // runs merged at once
    uint64_t runBuffer;  // bytes of read buffer per run
};

// How to merge `runs` runs of records up to RecLen with `room` bytes of read buffers: as many
// runs at once as get a useful buffer each, at least kLeastFanIn (or all, when fewer) with one
// record each. Fewer runs at a time, in more passes, rather than more memory.
MergeSizes PlanMerge(uint64_t runs, uint64_t RecLen, uint64_t room);

// Merges S.Runs into S.fout (created by the caller) within what B grants, split by key ranges
// over the CPUs with the runs' samples where it can; closes the work file.
// Codes: 11 reopening the work file, 12 writing the output, 19 reading or extending the work
// file, 31-34 and 8 for memory.
void Merge(ProgramState& S, const KeyEncoder& enc, const Budget& B, RunSampleSet samples);

// Advances run x of the current pass to its next record, refilling its buffer when needed.
bool FillRunBuffer(ProgramState& S, std::size_t x);
// Writes what the output buffer holds (code 12 on failure).
void WriteOutputBuffer(ProgramState& S);

}  // namespace merva
