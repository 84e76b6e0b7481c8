// The whole-job percentage: along the counters a sort sets, in memory and through the work file
// with its merge passes, it only grows, stays below 100 until the sort is done, and leaves room
// for the work after the input has been read. A real sort must leave every counter at its end.
// The time left follows the rates of the run it measures.
#include "engine/runtime/job_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/driver/sort.h"
#include "tests/test_util.h"

namespace merva {
namespace {

struct Step {
    const char* what;
    Phase phase;
    uint64_t read, sorted, inRuns, written, records;
    uint64_t runs = 0, merged = 0;
};

void Apply(Progress& p, const Step& s) {
    p.phase = static_cast<int>(s.phase);
    p.bytesRead = s.read;
    p.bytesSorted = s.sorted;
    p.bytesInRuns = s.inRuns;
    p.recordsWritten = s.written;
    p.runs = s.runs;
    p.recordsMerged = s.merged;
}

TEST(JobPercent, GrowsAlongASortAndReachesAHundredOnlyAtTheEnd) {
    const uint64_t B = 1'000'000;
    struct Job {
        const char* name;
        bool external;
        std::vector<Step> steps;
    };
    const Job jobs[] = {
        {"in memory",
         false,
         {{"starting", Phase::Idle, 0, 0, 0, 0, 0},
          {"read", Phase::Sorting, B, 0, 0, 0, 100},
          {"sorted", Phase::WritingOutput, B, B, 0, 0, 100},
          {"half written", Phase::WritingOutput, B, B, 0, 50, 100},
          {"written, syncing", Phase::WritingOutput, B, B, 0, 100, 100},
          {"done", Phase::Done, B, B, 0, 100, 100}}},
        {"through the work file",
         true,
         {{"first batch read", Phase::Sorting, B / 4, 0, 0, 0, 25},
          {"first batch sorted", Phase::WritingRuns, B / 4, B / 4, 0, 0, 25},
          {"first run half written", Phase::WritingRuns, B / 4, B / 4, B / 8, 0, 25},
          {"first run written", Phase::Reading, B / 4, B / 4, B / 4, 0, 25},
          {"all read", Phase::Sorting, B, B / 4 * 3, B / 4 * 3, 0, 100},
          {"all sorted", Phase::WritingRuns, B, B, B / 4 * 3, 0, 100},
          {"all runs written", Phase::Merging, B, B, B, 0, 100},
          {"merged a tenth", Phase::Merging, B, B, B, 10, 100},
          {"merged", Phase::WritingOutput, B, B, B, 100, 100},
          {"done", Phase::Done, B, B, B, 100, 100}}},
        // 64 runs four at a time: two passes before the last, while the runs are written and
        // after; each moves the figure.
        {"through merge passes",
         true,
         {{"first run written", Phase::Reading, B / 64, B / 64, B / 64, 0, 1, 1, 0},
          {"sixteen runs", Phase::WritingRuns, B / 4, B / 4, B / 4, 0, 16, 16, 0},
          {"sixteen runs merged once", Phase::Reading, B / 4, B / 4, B / 4, 0, 16, 16, 16},
          {"sixteen runs merged twice", Phase::Merging, B / 4, B / 4, B / 4, 0, 16, 16, 32},
          {"all runs written", Phase::Merging, B, B, B, 0, 64, 64, 96},
          {"first pass done", Phase::Merging, B, B, B, 0, 64, 64, 100},
          {"half the second pass", Phase::Merging, B, B, B, 0, 64, 64, 150},
          {"both passes", Phase::Merging, B, B, B, 0, 64, 64, 200},
          {"output begun", Phase::WritingOutput, B, B, B, 4, 64, 64, 200},
          {"output half written", Phase::WritingOutput, B, B, B, 50, 64, 64, 200},
          {"output written, syncing", Phase::WritingOutput, B, B, B, 64, 64, 64, 200},
          {"done", Phase::Done, B, B, B, 64, 64, 64, 200}}},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        Progress p;
        p.totalBytes = B;
        p.external = job.external;
        p.fanIn = 4;
        int last = -1;
        for (const Step& s : job.steps) {
            SCOPED_TRACE(s.what);
            Apply(p, s);
            const int pct = JobPercent(p, s.records);
            EXPECT_GT(pct, last) << "every step is progress";
            EXPECT_EQ(pct == 100, s.phase == Phase::Done) << pct;
            last = pct;
        }
    }
}

TEST(JobPercent, ReadingAllTheInputIsNotMostOfTheJob) {
    const struct {
        bool external;
        int atMost;
    } cases[] = {{false, 20}, {true, 10}};
    for (const auto& c : cases) {
        Progress p;
        p.totalBytes = 4096;
        p.external = c.external;
        p.phase = static_cast<int>(Phase::Sorting);
        p.bytesRead = 4096;
        EXPECT_LE(JobPercent(p, 50), c.atMost) << c.external;
        EXPECT_GT(JobPercent(p, 50), 0) << c.external;
    }
    Progress empty;
    EXPECT_EQ(JobPercent(empty, 0), 0) << "nothing known yet";
    empty.phase = static_cast<int>(Phase::Done);
    EXPECT_EQ(JobPercent(empty, 0), 100) << "an empty input, sorted";
}

// A job replayed from a script of stretches: in each, the phase and where every counter stands at
// its end; counters move evenly within a stretch (a batch's sort and a sync move none until they
// end).
struct Stretch {
    Phase phase;
    double seconds;
    uint64_t read, sorted, inRuns, merged, written;
    bool jumpAtEnd = false;  // the counters reach their end values only at the stretch's end
};

struct Replay {
    uint64_t bytes, records;
    bool external;
    uint64_t fanIn;
    std::vector<Stretch> stretches;

    double Seconds() const {
        double t = 0;
        for (const auto& s : stretches) t += s.seconds;
        return t;
    }
    // The counters at time t, as a sort would have set them.
    void At(double t, Progress& p) const {
        p.totalBytes = bytes;
        p.external = external;
        p.fanIn = fanIn;
        uint64_t read = 0, sorted = 0, inRuns = 0, merged = 0, written = 0;
        int runs = 0;
        for (const auto& s : stretches) {
            const double f = s.seconds > 0 ? std::clamp(t / s.seconds, 0.0, 1.0) : 1.0;
            const double g = s.jumpAtEnd ? (f >= 1.0 ? 1.0 : 0.0) : f;
            auto mix = [g](uint64_t from, uint64_t to) {
                return from + static_cast<uint64_t>(g * static_cast<double>(to - from));
            };
            p.phase = static_cast<int>(s.phase);
            p.bytesRead = mix(read, s.read);
            p.bytesSorted = mix(sorted, s.sorted);
            p.bytesInRuns = mix(inRuns, s.inRuns);
            p.recordsMerged = mix(merged, s.merged);
            p.recordsWritten = mix(written, s.written);
            if (s.phase == Phase::WritingRuns && g >= 1.0) ++runs;
            p.runs = static_cast<uint64_t>(runs);
            if (t <= s.seconds) return;
            t -= s.seconds;
            read = s.read, sorted = s.sorted, inRuns = s.inRuns, merged = s.merged, written = s.written;
        }
        p.phase = static_cast<int>(Phase::Done);
    }
    uint64_t RecordsAt(const Progress& p) const {
        return static_cast<uint64_t>(static_cast<double>(records) * p.bytesRead / bytes);
    }
};

// An in-memory sort whose stages run at rates of their own, unlike the weights: reading 1 s,
// sorting 2 s, the output 4 s, the sync 1 s; and the same through the work file with a merge
// pass before the last.
std::vector<Replay> Replays() {
    const uint64_t B = 800'000'000, R = 10'000'000;
    Replay memory{B, R, false, 0, {}};
    memory.stretches = {{Phase::Reading, 1, B, 0, 0, 0, 0, true},
                        {Phase::Sorting, 2, B, B, 0, 0, 0, true},
                        {Phase::WritingOutput, 4, B, B, 0, 0, R},
                        {Phase::WritingOutput, 1, B, B, 0, 0, R}};
    Replay external{B, R, true, 4, {}};
    const uint64_t batches = 16;
    for (uint64_t b = 1; b <= batches; ++b) {
        const uint64_t at = B / batches * b;
        const uint64_t merged = (b / 4) * 4 * (R / batches);  // each four runs merged once
        external.stretches.push_back({Phase::Reading, 0.1, at, at - B / batches, at - B / batches, merged - (b % 4 == 0 ? 4 * (R / batches) : 0), 0});
        external.stretches.push_back({Phase::Sorting, 0.2, at, at, at - B / batches, external.stretches.back().merged, 0, true});
        external.stretches.push_back({Phase::WritingRuns, 0.4, at, at, at, external.stretches.back().merged, 0});
        if (b % 4 == 0) external.stretches.push_back({Phase::Merging, 1.2, at, at, at, merged, 0});
    }
    external.stretches.push_back({Phase::WritingOutput, 6, B, B, B, R, R});
    external.stretches.push_back({Phase::WritingOutput, 1.5, B, B, B, R, R});
    return {memory, external};
}

// Sampled four times a second, the time left comes within a quarter of the truth (and a second)
// once the last big stage has run a while, falls as the end nears, and follows the pace of the run: the same
// job at half the speed is given twice the time, which constants alone could not do.
TEST(JobEstimate, TimeLeftFollowsTheRatesOfThisRun) {
    for (const Replay& job : Replays()) {
        SCOPED_TRACE(job.external ? "through the work file" : "in memory");
        const double total = job.Seconds();
        for (double slow : {1.0, 2.0}) {
            SCOPED_TRACE(slow);
            JobEstimate e;
            std::vector<std::pair<double, double>> seen;  // (true left, estimate)
            for (double t = 0; t < total * slow; t += 0.25 * slow) {
                Progress p;
                job.At(t / slow, p);
                e.Sample(MeasureJob(p, job.RecordsAt(p)), t);
                seen.emplace_back(total * slow - t, e.SecondsLeft());
            }
            // The last stage (output and sync) is a third or more of each job.
            const double lastStage = job.external ? 7.5 : 5;
            double prev = 1e9;
            for (const auto& [real, shown] : seen) {
                if (real > (lastStage - 1.5) * slow) continue;
                // The sync, never measured before it ends, is the constants' guess: a second.
                EXPECT_NEAR(shown, real, 0.25 * real + 1.0 * slow) << "at " << total * slow - real;
                // Until the sync, which may outlast its guess and then is given more time.
                if (real > 1.5 * slow) {
                    EXPECT_LE(shown, prev + 0.05 * slow) << "rises at " << total * slow - real;
                }
                prev = shown;
            }
        }
        // Twice as slow, twice the time left, sample for sample.
        JobEstimate fast, slow;
        for (double t = 0.25; t < total; t += 0.25) {
            Progress p;
            job.At(t, p);
            const JobWork w = MeasureJob(p, job.RecordsAt(p));
            fast.Sample(w, t);
            slow.Sample(w, 2 * t);
            if (fast.SecondsLeft() < 0) continue;
            EXPECT_NEAR(slow.SecondsLeft(), 2 * fast.SecondsLeft(), 1e-6) << "at " << t;
            EXPECT_NEAR(slow.StageRate(), fast.StageRate() / 2, 1e-3 * fast.StageRate()) << "at " << t;
        }
    }
}

// Before anything is measured there is no time left to show; a finished job has none.
TEST(JobEstimate, NothingMeasuredNothingShown) {
    JobEstimate e;
    Progress p;
    e.Sample(MeasureJob(p, 0), 0);
    e.Sample(MeasureJob(p, 0), 0.25);
    EXPECT_LT(e.SecondsLeft(), 0);
    p.phase = static_cast<int>(Phase::Done);
    e.Sample(MeasureJob(p, 0), 0.5);
    EXPECT_EQ(e.SecondsLeft(), 0);
}

// The engine sets the counters the percentage is made of, in both of its paths.
TEST(JobPercent, ASortLeavesEveryCounterAtItsEnd) {
    test::TempDir dir;
    std::string data;
    for (int i = 0; i < 60000; ++i) data += std::to_string((i * 7919) % 60000) + " record\r\n";
    test::WriteFile(dir / "in.txt", data);
    for (bool external : {false, true}) {
        SCOPED_TRACE(external ? "through the work file" : "in memory");
        SortConfig config;
        config.input = dir / "in.txt";
        config.output = dir / "out.txt";
        config.recordLength = 40;
        config.memory = external ? uint64_t{256} << 10 : uint64_t{64} << 20;
        SortControl control;
        const SortReport report = DoSortProc(config, control);
        ASSERT_EQ(report.code, 0) << report.message;
        Progress& p = control.progress;
        EXPECT_EQ(p.recordsRead.load(), 60000u);
        EXPECT_EQ(p.external.load(), external);
        EXPECT_EQ(p.bytesRead.load(), data.size());
        EXPECT_EQ(p.bytesSorted.load(), data.size());
        EXPECT_EQ(p.bytesInRuns.load(), external ? data.size() : 0);
        EXPECT_EQ(p.recordsWritten.load(), report.recordsRead);
        EXPECT_EQ(p.runs.load() > 1, external) << p.runs.load();
        EXPECT_EQ(p.fanIn.load() > 1, external) << p.fanIn.load();
        if (!external) {
            EXPECT_EQ(p.recordsMerged.load(), 0u);
        }
        EXPECT_EQ(JobPercent(p, p.recordsRead), 100);
        // Before the output is synced, the same counters give most but not all of the job.
        p.phase = static_cast<int>(Phase::WritingOutput);
        EXPECT_LT(JobPercent(p, p.recordsRead), 100);
        EXPECT_GE(JobPercent(p, p.recordsRead), 80);
    }
}

}  // namespace
}  // namespace merva
