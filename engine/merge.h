// Merging the sorted runs of the work file into the output: a loser tree over the runs, ties
// going to the earlier run so the whole sort stays stable; in passes when the runs are too many
// for the budget to give each a useful buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

// The merge order of two runs' current records (read with enc): key prefix, the tie words, then
// the full comparison past them, then the earlier run; an exhausted run comes after everything.
inline bool RunBefore(const KeyEncoder& enc, const RunReader& x, bool xDone, uint32_t a,
                      const RunReader& y, bool yDone, uint32_t b) {
    if (xDone || yDone) return !xDone && (yDone || a < b);
    if (x.prefix() != y.prefix()) return x.prefix() < y.prefix();
    if (enc.PrefixIsWhole()) return a < b;
    const std::size_t n = enc.TieWords();
    for (std::size_t i = 0; i < n; ++i)
        if (x.words()[i] != y.words()[i]) return x.words()[i] < y.words()[i];
    if (int c = enc.CompareFrom(x.rec(), y.rec(), 8 * (n + 1))) return c < 0;
    return a < b;
}

struct MergeSizes {
    uint64_t fanIn;      // runs merged at once
    uint64_t runBuffer;  // bytes of read buffer per run
};

// How to merge `runs` runs of records up to RecLen within `budget` bytes.
MergeSizes PlanMerge(uint64_t runs, uint64_t RecLen, uint64_t budget);

// Merges S.Runs into S.fout (created by the caller) within `budget` bytes, split by key ranges
// over the CPUs with the runs' samples where it can; closes the work file.
// Codes: 11 reopening the work file, 12 writing the output, 19 reading or extending the work
// file, 31-34 and 8 for memory.
void Merge(ProgramState& S, const KeyEncoder& enc, uint64_t budget,
           const std::vector<RunSamples>& samples);

// Advances run x of the current pass to its next record, refilling its buffer when needed.
bool FillRunBuffer(ProgramState& S, std::size_t x);
// Writes what the output buffer holds (code 12 on failure).
void WriteOutputBuffer(ProgramState& S);

}  // namespace merva
