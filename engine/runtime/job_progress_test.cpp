// The whole-job percentage: along the counters a sort sets, in memory and through the work file,
// it only grows, stays below 100 until the sort is done, and leaves room for the work after the
// input has been read. A real sort must leave every counter at its end.
#include "engine/runtime/job_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/driver/sort.h"
#include "tests/test_util.h"

namespace merva {
namespace {

struct Step {
    const char* what;
    Phase phase;
    uint64_t read, sorted, inRuns, written, records;
};

void Apply(Progress& p, const Step& s) {
    p.phase = static_cast<int>(s.phase);
    p.bytesRead = s.read;
    p.bytesSorted = s.sorted;
    p.bytesInRuns = s.inRuns;
    p.recordsWritten = s.written;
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
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        Progress p;
        p.totalBytes = B;
        p.external = job.external;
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
        EXPECT_EQ(JobPercent(p, p.recordsRead), 100);
        // Before the output is synced, the same counters give most but not all of the job.
        p.phase = static_cast<int>(Phase::WritingOutput);
        EXPECT_LT(JobPercent(p, p.recordsRead), 100);
        EXPECT_GE(JobPercent(p, p.recordsRead), 80);
    }
}

}  // namespace
}  // namespace merva
