// Merging the sorted runs of the work file into the output: a loser tree over the runs, ties
// going to the earlier run so the whole sort stays stable; in passes when the runs are too many
// for the budget to give each a useful buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/system/budget.h"
#include "engine/keys/keys.h"
#include "engine/runs/parallel_merge.h"
#include "engine/runtime/control.h"
#include "engine/runs/work_file.h"

namespace merva {

class SortOutput;
struct SortArea;

// The work file as runs are written into it and merged.
struct RunFile {
    const WorkFile& file;  // its name, for messages
    TextWriter& writer;    // where runs and merged runs are appended
    uint64_t recLen;       // the longest record a run may hold, line end included
    const RunCodec* codec = nullptr;  // runs are written and read in its frames
};

// The merge's cursors over the runs of one pass.
struct MergeState {
    MergeState();
    ~MergeState();
    Fd fd;  // the work file, opened again for the merge
    bool release = true;  // the readers give the work file's space back behind them
    std::unique_ptr<DirectFile> direct;  // for reading the runs around the page cache
    std::vector<std::unique_ptr<RunReader>> RA;  // one cursor per run of the current pass
    std::vector<bool> done;
    bool unique = false;  // of records equal under the keys only the first goes on
    const RunCodec* codec = nullptr;  // the runs' frames
};

struct MergeSizes {
    uint64_t fanIn;      // runs merged at once
    uint64_t runBuffer;  // bytes of read buffer per run
};

// How to merge `runs` runs of records up to RecLen with `room` bytes of read buffers: as many
// runs at once as get a useful buffer each, at least kLeastFanIn (or all, when fewer), for which
// the room holds one longest record each. Fewer runs at a time, in more passes, rather than more
// memory.
MergeSizes PlanMerge(uint64_t runs, uint64_t RecLen, uint64_t room);
// The room a merge's cursors get: compressed, the writer of a pass's run and the codec's state
// come out of it first.
uint64_t CursorRoom(uint64_t room, const RunCodec* codec);

// The runs of the work file as they are written, with where each ends and their samples. It keeps
// them few: whenever the last fan-in runs are of one generation they are merged into one run of
// the next, so that a budget giving runs of a few records still has a short list (at most a
// fan-in's worth per generation) and a merge that needs no more passes than the sizes demand.
class RunList {
public:
    // With a codec the runs are compressed in its frames.
    explicit RunList(const Budget& B, const RunCodec* codec = nullptr);
    // `run` was just written and ends at `end` in the work file (flushed). Merging runs meanwhile
    // takes the memory of `batch` (written already), which is given back first.
    void Add(const KeyEncoder& enc, RUN_ENT run, RunSamples samples, uint64_t end, RunFile& work,
             SortArea* batch, SortControl& ctl);
    // The last batch, sorted, joins the runs as it is in memory (`bytes` of it held) instead of
    // being written: the merge's read buffers then have that much less room.
    void AddHeld(RUN_ENT run, RunSamples samples, uint64_t end, uint64_t bytes, SortControl& ctl);
    // Whether a last batch holding `bytes` can stay in memory: the runs so far and it are merged
    // in one pass, each run with a useful read buffer in the room left.
    bool CanHold(uint64_t bytes) const;
    uint64_t Held() const { return held_; }
    const std::vector<RUN_ENT>& Runs() const { return runs_; }
    const std::vector<uint64_t>& Ends() const { return ends_; }
    // Runs still in the page cache are best dropped as they are read, so the kernel never writes
    // them. Runs that go to the disk anyway (an input the page cache cannot hold) are left,
    // since giving their blocks back there cost the merge more than it saved, and are read
    // around the page cache: in a memory cgroup every page read was charged and reclaimed again.
    void FromDisk() {
        release_ = false;
        direct_ = true;
    }
    // Of records equal under the keys only the first (in input order) is kept, in every merge.
    void KeepFirstOfEqual() { unique_ = true; }
    bool Unique() const { return unique_; }
    bool Releases() const { return release_; }
    bool Direct() const { return direct_; }
    // Runs merged into one as soon as there are this many of one generation.
    uint64_t FanIn() const { return fanIn_; }
    RunSampleSet& Samples() { return samples_; }

private:
    // Merges the runs from `first` on into one.
    void Collapse(const KeyEncoder& enc, std::size_t first, RunFile& work, SortControl& ctl);
    std::vector<RUN_ENT> runs_;
    std::vector<uint64_t> ends_;
    std::vector<uint8_t> generation_;
    RunSampleSet samples_;
    uint64_t fanIn_;
    uint64_t room_;
    uint64_t recLen_;
    uint64_t held_ = 0;
    bool release_ = true;
    bool direct_ = false;
    bool unique_ = false;
};

// What the merge wrote.
struct MergeResult {
    uint64_t records = 0;      // records written to the output
    uint64_t directBytes = 0;  // of its bytes, those written around the page cache
    unsigned parts = 1;        // the key ranges the last merge was split into
};

// Merges the runs into `out` (created by the caller) within what B grants, split by key ranges
// over up to `threads` threads with the runs' samples where it can; closes the work file.
// Codes: 11 opening the work file again, 12 writing the output, 19 reading or extending the
// work file, 31-34 and 8 for memory.
MergeResult Merge(const KeyEncoder& enc, const Budget& B, unsigned threads, RunList runs,
                  RunFile& work, SortOutput& out, SortControl& ctl);

// Advances run x of the current pass to its next record, refilling its buffer when needed (code
// 19, naming the work file, when it cannot be read).
bool FillRunBuffer(MergeState& M, std::size_t x, const std::string& workName);
// Writes what the output buffer holds (code 12 on failure).
void WriteOutputBuffer(TextWriter& out, const std::string& outName);

}  // namespace merva
