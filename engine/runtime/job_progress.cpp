#include "engine/runtime/job_progress.h"

#include <algorithm>
#include <cmath>

namespace merva {

namespace {

// Relative cost per input byte, from timed 3 GB sorts (in memory, and through the work file):
// reading and sorting a batch are cheap beside writing it out; a merge pass reads every run back
// and writes it again, as the last one does with the output; the closing sync waits for what the
// disk has not yet taken.
constexpr std::array<double, kStages> kWeight{1, 1, 8, 24, 8, 2};
constexpr double kExternalOutput = 24;  // the last merge: runs read back, merged, written out

// Judged by its own rate once it has done this share of its work.
constexpr double kOwnRateAfterShare = 0.05;
// How quickly the finishing time shown follows a new estimate, per sample.
constexpr double kSmoothing = 0.5;

bool OwnRate(const JobWork& w, std::size_t s, double time) {
    return time > 0 && w.done[s] > 0 && w.done[s] >= kOwnRateAfterShare * w.total[s];
}

std::size_t I(Stage s) { return static_cast<std::size_t>(s); }

// Merges of `fanIn` runs at a time before the last: log_fanIn(runs) rounded up, less one.
double PassesBeforeTheLast(double runs, double fanIn) {
    if (runs <= fanIn || fanIn < 2) return 0;
    return std::ceil(std::log(runs) / std::log(fanIn) - 1e-9) - 1;
}

double WeightIn(const JobWork& w, std::size_t s) {
    return s == I(Stage::Output) && w.total[I(Stage::Runs)] > 0 ? kExternalOutput : kWeight[s];
}

}  // namespace

double StageWeight(Stage s) { return kWeight[I(s)]; }

JobWork MeasureJob(const Progress& p, uint64_t totalRecs) {
    constexpr auto r = std::memory_order_relaxed;
    JobWork w;
    const auto phase = static_cast<Phase>(p.phase.load(r));
    const double N = static_cast<double>(p.totalBytes.load(r));
    w.finished = phase == Phase::Done;
    w.known = N > 0 || w.finished;
    if (!w.known) return w;
    const double read = std::min(N, static_cast<double>(p.bytesRead.load(r)));
    const bool external = p.external.load(r);
    const bool readAll = read >= N;
    // Records in the whole input: those read so far, at the bytes per record seen.
    const double recs = readAll || read <= 0 ? static_cast<double>(totalRecs)
                                             : static_cast<double>(totalRecs) * N / read;
    const double perRec = recs > 0 ? N / recs : 0;
    const double written = std::min(N, static_cast<double>(p.recordsWritten.load(r)) * perRec);

    w.done[I(Stage::Read)] = read;
    w.total[I(Stage::Read)] = N;
    w.done[I(Stage::Sort)] = std::min(N, static_cast<double>(p.bytesSorted.load(r)));
    w.total[I(Stage::Sort)] = N;
    if (external) {
        w.done[I(Stage::Runs)] = std::min(N, static_cast<double>(p.bytesInRuns.load(r)));
        w.total[I(Stage::Runs)] = N;
        const double merged = static_cast<double>(p.recordsMerged.load(r)) * perRec;
        const double runs = static_cast<double>(p.runs.load(r));
        const double inRuns = w.done[I(Stage::Runs)];
        const double expectRuns = runs > 0 && inRuns > 0 ? std::max(runs, std::ceil(runs * N / inRuns))
                                  : read > 0            ? std::ceil(N / read)
                                                        : 1;
        const double fanIn = static_cast<double>(p.fanIn.load(r));
        double passes = PassesBeforeTheLast(expectRuns, fanIn) * N;
        // Once the output is being written, no pass is left.
        if (phase == Phase::WritingOutput || w.finished) passes = merged;
        w.done[I(Stage::Merge)] = merged;
        w.total[I(Stage::Merge)] = std::max(passes, merged);
    }
    w.done[I(Stage::Output)] = written;
    w.total[I(Stage::Output)] = N;
    w.done[I(Stage::Sync)] = w.finished ? N : 0;
    w.total[I(Stage::Sync)] = N;
    if (w.finished) {
        for (std::size_t s = 0; s < kStages; ++s) w.done[s] = w.total[s];
    }

    switch (phase) {
        case Phase::Idle:
        case Phase::Reading: w.current = Stage::Read; break;
        case Phase::Sorting: w.current = Stage::Sort; break;
        case Phase::WritingRuns: w.current = Stage::Runs; break;
        case Phase::Merging: w.current = Stage::Merge; break;
        case Phase::WritingOutput:
            w.current = totalRecs > 0 && p.recordsWritten.load(r) >= totalRecs && readAll ? Stage::Sync
                                                                                          : Stage::Output;
            break;
        case Phase::Done: w.current = Stage::Sync; break;
    }
    return w;
}

int JobPercent(const Progress& p, uint64_t totalRecs) {
    const JobWork w = MeasureJob(p, totalRecs);
    if (w.finished) return 100;
    if (!w.known) return 0;
    double done = 0, all = 0;
    for (std::size_t s = 0; s < kStages; ++s) {
        done += WeightIn(w, s) * w.done[s];
        all += WeightIn(w, s) * w.total[s];
    }
    if (all <= 0) return 0;
    return std::min(99, static_cast<int>(done * 100 / all));
}

double JobEstimate::Rate(std::size_t s) const {
    return time_[s] > 0 ? last_.done[s] / time_[s] : 0;
}

double JobEstimate::StageRate() const {
    const std::size_t s = I(last_.current);
    // The sync moves no counter of its own: the output's rate onto the disk, sync included.
    if (last_.current == Stage::Sync) {
        const double t = time_[s] + time_[I(Stage::Output)];
        return t > 0 ? last_.total[I(Stage::Output)] / t : 0;
    }
    // A stage that has done little of its own shows the rate the job's pace gives it.
    if (OwnRate(last_, s, time_[s]) || unitsPerSecond_ <= 0) return Rate(s);
    return unitsPerSecond_ / WeightIn(last_, s);
}

void JobEstimate::Sample(const JobWork& w, double t) {
    // Before the input's size was known, nothing had been counted.
    if (have_ && w.known && !last_.known) last_ = JobWork{};
    if (have_ && w.known) {
        const double dt = std::max(0.0, t - lastT_);
        std::array<double, kStages> moved{};
        double all = 0;
        for (std::size_t s = 0; s < kStages; ++s) {
            moved[s] = std::max(0.0, w.done[s] - last_.done[s]) * WeightIn(w, s);
            all += moved[s];
        }
        for (std::size_t s = 0; s < kStages; ++s)
            time_[s] += all > 0 ? dt * moved[s] / all : (s == I(last_.current) ? dt : 0);
        const std::size_t c = I(w.current);
        stalled_ = c == I(last_.current) && moved[c] <= 0 ? stalled_ + dt : 0;
    }
    last_ = w;
    lastT_ = t;
    have_ = true;
    if (w.finished) {
        left_ = 0;
        return;
    }
    if (!w.known) return;

    // The job's rate of weighted work, over the stages that have done some.
    double units = 0, secs = 0;
    for (std::size_t s = 0; s < kStages; ++s) {
        if (w.done[s] <= 0 || time_[s] <= 0) continue;
        units += w.done[s] * WeightIn(w, s);
        secs += time_[s];
    }
    if (units <= 0 || secs <= 0) return;
    const double unitsPerSecond = units / secs;
    unitsPerSecond_ = unitsPerSecond;
    double left = 0;
    for (std::size_t s = 0; s < kStages; ++s) {
        const double rest = std::max(0.0, w.total[s] - w.done[s]);
        if (w.total[s] <= 0) continue;
        double stage = 0;
        if (OwnRate(w, s, time_[s])) {
            stage = rest / Rate(s);
        } else {
            // What the whole stage should take, less what it has had.
            stage = std::max(0.0, w.total[s] * WeightIn(w, s) / unitsPerSecond - time_[s]);
        }
        // A stage that has stopped showing progress (a sync, writes still under way) is not
        // done: it is taken to need half as long again as it has been waiting.
        if (s == I(w.current) && rest > 0) stage = std::max(stage, stalled_ / 2);
        left += stage;
    }
    const double finish = t + left;
    finishAt_ = finishAt_ < 0 ? finish : finishAt_ + kSmoothing * (finish - finishAt_);
    left_ = std::max(0.0, finishAt_ - t);
}

}  // namespace merva
