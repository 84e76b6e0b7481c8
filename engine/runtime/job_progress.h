// How far a sort is through its whole job, and how long the rest will take. The job is reading,
// sorting, writing runs, the merge passes, writing the output and syncing it; each stage has its
// own counter (input bytes, or records taken at the input's bytes per record), and the percentage
// weighs each by what it usually costs, so it moves through every stage and does not sit at 100%
// while the slow part is still ahead. The time left comes from the rates measured in this run.
// Read from another thread while the sort runs.
#pragma once

#include <array>
#include <cstdint>

#include "engine/runtime/control.h"

namespace merva {

enum class Stage : int { Read, Sort, Runs, Merge, Output, Sync };
inline constexpr std::size_t kStages = 6;

// Each stage's work so far and in all, in input bytes; the total of a stage the job does not
// have (runs and merge passes in memory) is 0. Known only once the input's size is (known false
// before: a stream still being read).
struct JobWork {
    std::array<double, kStages> done{}, total{};
    Stage current = Stage::Read;
    bool known = false;
    bool finished = false;
};

// Relative cost per input byte of each stage.
double StageWeight(Stage s);

// The work the counters show. totalRecs: the records read so far (TotalRecs). The merge passes
// still ahead are estimated from the runs written so far, the input's size and the merge's fan-in.
JobWork MeasureJob(const Progress& p, uint64_t totalRecs);

// 0 to 100; 100 only once the sort is done.
int JobPercent(const Progress& p, uint64_t totalRecs);

// The time left, from samples of the work taken a few times a second: the time between two
// samples goes to the stages whose counters moved (in proportion to their weighted work), or to
// the current stage when none did (a batch being sorted, the output being synced). A stage that
// has run long enough is judged by its own rate; one not yet run, by the whole job's measured
// rate of weighted work divided by its weight. A stage that stops showing progress is given
// half as long again as it has waited.
class JobEstimate {
public:
    void Sample(const JobWork& w, double seconds);
    // Seconds to the end; negative while nothing has been measured.
    double SecondsLeft() const { return left_; }
    // Input bytes per second of the current stage over the time it has run.
    double StageRate() const;
    Stage Current() const { return last_.current; }

private:
    double Rate(std::size_t s) const;
    JobWork last_;
    bool have_ = false;
    double lastT_ = 0;
    std::array<double, kStages> time_{};
    double left_ = -1;
    double finishAt_ = -1;  // smoothed
    double unitsPerSecond_ = 0;  // the job's rate of weighted work
    double stalled_ = 0;         // how long the current stage has shown no progress
};

}  // namespace merva
