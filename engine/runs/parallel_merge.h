// The last merge pass split by key ranges: a sample of every run, taken as it is written, gives
// splitting records; each thread merges one range of every run into its own stretch of the
// output, whose offset follows from the ranges' byte sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/input/records.h"
#include "engine/runtime/control.h"
#include "engine/runs/work_file.h"

namespace merva {

class DirectFile;

// A run is sampled every kSampleEvery records, or sooner once kSampleBytes of it have gone by:
// runs of long records hold few records, and a part's bounds are found by reading on from the
// sample before them.
inline constexpr uint64_t kSampleEvery = 4096;
inline constexpr uint64_t kSampleBytes = 1u << 20;

struct RunSample {
    uint64_t index;   // record number in its run
    uint64_t offset;  // work-file offset of the record (of its frame, which it begins)
    uint64_t raw;     // the run's raw bytes before it
    uint64_t prefix;
    std::string rec;
};
using RunSamples = std::vector<RunSample>;

// Whether the record at `index`, `raw` bytes into its run, is due to be sampled after `taken`
// (the first record always is).
inline bool SampleDue(const RunSamples& taken, uint64_t index, uint64_t raw) {
    return taken.empty() || index >= taken.back().index + kSampleEvery ||
           raw >= taken.back().raw + kSampleBytes;
}

// A record of a sorted batch about to be written as a run from `begin` every kSampleEvery
// records or kSampleBytes bytes, the first one included.
RunSamples SampleRun(const SortArea& A, uint64_t begin);

// A frame of a compressed run as it was written: its first record and where it begins.
struct FrameStart {
    uint64_t index;   // record number in the run
    uint64_t offset;  // from the run's beginning, in the file
    uint64_t raw;     // the run's raw bytes before it
};
// The samples of a batch written as a compressed run from `begin`: the first record of a frame,
// each time at least kSampleEvery records or kSampleBytes bytes after the one before.
RunSamples SampleFrames(const SortArea& A, uint64_t begin, const std::vector<FrameStart>& frames);

// The samples of every run in order, within `room` bytes: past it, every other sample of every
// run is dropped (the splitters get coarser, nothing else changes).
class RunSampleSet {
public:
    explicit RunSampleSet(uint64_t room = 0) : room_(room) {}
    void Add(RunSamples run);
    // Puts one run's samples in place of the last n runs'.
    void ReplaceTail(std::size_t n, RunSamples run);
    const std::vector<RunSamples>& Runs() const { return runs_; }
    uint64_t Room() const { return room_; }

private:
    static uint64_t Bytes(const RunSample& s);
    void Thin();
    std::vector<RunSamples> runs_;
    uint64_t room_;
    uint64_t bytes_ = 0;
};

// What failed in a parallel merge: reading the work file or writing the output.
struct MergeIoError {
    bool output;
    int err;
};

// Merges the runs (bytes [Begin, ends[i]) of workFd, Raw bytes before compression) into the regular file outFd from offset 0,
// on up to `threads` threads, as many as `room` bytes give a useful buffer per run and for the
// output. Returns 0, having written nothing, when the runs are too few or too small to split
// or the room too small for two threads (else the number of parts); throws MergeIoError, or bad_alloc for a part's
// buffers. With `release` the parts give the work file's space back as they read it; with
// `direct` (outFd's file opened for direct writes) their whole blocks go through it; with
// `workDirect` they read the runs around the page cache. *recordsOut is the records written.
// What the output's lines are made of.
struct MergeOutput {
    uint64_t recLen = 0;
    bool lfOnly = false;
    const RunCodec* codec = nullptr;  // the runs are compressed with it
    uint64_t writeBehind = 0;         // the output's WriteBehind step, shared by the parts
};

unsigned ParallelMerge(const MergeOutput& out, const KeyEncoder& enc, int workFd,
                   const std::vector<RUN_ENT>& runs, const std::vector<uint64_t>& ends,
                   const std::vector<RunSamples>& samples, int outFd, uint64_t room,
                   unsigned threads, bool release, DirectFile* direct,
                   const DirectFile* workDirect, SortControl& ctl, uint64_t* recordsOut);

}  // namespace merva
