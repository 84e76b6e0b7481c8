#include "frontend/core/progress_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace merva {
namespace {

TEST(ProgressLine, FormatsStagePercentRateAndTimeLeft) {
    struct Case {
        Stage stage;
        bool started;
        int percent;
        double rate;
        double left;
        const char* want;
    };
    const Case cases[] = {
        {Stage::Read, true, 3, 100e6, 2.4, "mervapm: reading   3%  100.0 MB/s  0:02 left"},
        {Stage::Output, true, 75, 8e6, 125.0, "mervapm: writing output  75%  8.0 MB/s  2:05 left"},
        {Stage::Merge, true, 40, 51.25e6, 3725, "mervapm: merging  40%  51.2 MB/s  1:02:05 left"},
        {Stage::Sync, true, 99, 0, 0.4, "mervapm: syncing output  99%  0.0 MB/s  0:00 left"},
        {Stage::Runs, true, 12, 1e6, -1, "mervapm: writing runs  12%  1.0 MB/s  -:-- left"},
        {Stage::Read, false, 0, 0, -1, "mervapm: starting   0%  0.0 MB/s  -:-- left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressLine::Format(c.stage, c.started, c.percent, c.rate, c.left), c.want);
}

// On a terminal the line is drawn and erased at the end; into a pipe nothing but failures.
TEST(ProgressLine, ShownOnATerminalOnly) {
    if (test::Shell("command -v script >/dev/null").status != 0) GTEST_SKIP() << "no script(1)";
    test::TempDir dir;
    std::string data;
    for (int i = 0; i < 20000; ++i) data += std::to_string((i * 7919) % 20000) + "\n";
    test::WriteFile(dir / "in.txt", data);
    const std::string cmd = std::string(MERVA_BINARY) + " " + dir / "in.txt" + " " +
                            dir / "out.txt" + " -c -r10";
    // A sort over before the line's thread first ran shows no line at all (this one takes a few
    // milliseconds): the sort waits a while once planned, so that the line has its turn.
    auto tty = test::Run({"/usr/bin/script", "-qec", "MERVA_PAUSE=planned MERVA_PAUSE_MS=300 " + cmd,
                          "/dev/null"});
    ASSERT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("\rmervapm: "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("%"), std::string::npos);
    EXPECT_EQ(tty.out.substr(tty.out.size() - 4), "\r\033[K") << "the line is erased at the end";

    auto quiet = test::Run({"/usr/bin/script", "-qec", cmd + " --quiet", "/dev/null"});
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(quiet.out.find("mervapm: "), std::string::npos) << "--quiet: " << quiet.out;

    auto piped = test::RunMervapm({dir / "in.txt", dir / "out2.txt", "-c", "-r10"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), test::ReadFile(dir / "out2.txt"));
}

// In a terminal at several budgets, in memory and through the work file with merge passes: every
// line has its fields, the percentage never goes back nor reaches 100 before the end, no stage
// comes back once the output is being written, a time left shows once work has been measured,
// and the line is erased at the end. (How close the time left comes
// is measured by bench/progress_time_left.py, not here.)
TEST(ProgressLine, OnATerminalAtSeveralBudgets) {
    if (test::Shell("command -v script >/dev/null").status != 0) GTEST_SKIP() << "no script(1)";
    test::TempDir dir;
    std::string data;
    data.reserve(64u << 20);
    uint64_t x = 88172645463325252ull;
    while (data.size() < (48u << 20)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        data += std::to_string(x % 100000000) + " " + std::string(30 + x % 20, 'p') + "\n";
    }
    test::WriteFile(dir / "in.txt", data);
    const auto lineCount = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    const std::regex line(R"(mervapm: (starting|reading|sorting|writing runs|merging|writing output|syncing output) +(\d+)%  (\d+\.\d) MB/s  (-:--|\d+:\d\d|\d+:\d\d:\d\d) left)");
    const char* const budgets[] = {"", "-m8M", "-m1M"};
    for (const char* mem : budgets) {
        SCOPED_TRACE(*mem ? mem : "in memory");
        const std::string cmd = std::string(MERVA_BINARY) + " " + dir / "in.txt" + " " +
                                dir / "out.txt" + " -c -r80 -t" + dir.path() + " " + mem;
        auto tty = test::Run({"/usr/bin/script", "-qec", cmd, "/dev/null"});
        ASSERT_EQ(tty.status, 0) << tty.out;
        ASSERT_GE(tty.out.size(), 4u);
        EXPECT_EQ(tty.out.substr(tty.out.size() - 4), "\r\033[K") << "the line is erased at the end";
        std::set<std::string> stages;
        int last = -1, lines = 0;
        bool timeLeft = false;
        std::size_t at = 0;
        while ((at = tty.out.find("\rmervapm: ", at)) != std::string::npos) {
            const std::size_t end = tty.out.find("\033[K", at);
            ASSERT_NE(end, std::string::npos);
            const std::string text = tty.out.substr(at + 1, end - at - 1);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            // Once the output is being written, no earlier stage comes back.
            const std::string stage = m[1];
            const bool output = stage == "writing output" || stage == "syncing output";
            EXPECT_TRUE(output || !(stages.count("writing output") || stages.count("syncing output")))
                << stage << " after the output began";
            EXPECT_FALSE(stage == "writing output" && stages.count("syncing output")) << text;
            stages.insert(stage);
            const int pct = std::stoi(m[2]);
            EXPECT_GE(pct, last) << text;
            // 100 only on a line drawn as the sort ends, the last before the line is erased.
            const bool lastLine = tty.out.find("\rmervapm: ", end) == std::string::npos;
            EXPECT_TRUE(pct < 100 || lastLine) << text;
            last = pct;
            timeLeft = timeLeft || m[4] != "-:--";
            ++lines;
            at = end;
        }
        EXPECT_GE(lines, 1);
        // Two seconds in (the eighth draw) some work has been measured, even on a busy machine.
        if (lines >= 8) {
            EXPECT_TRUE(timeLeft) << "no time left shown: " << tty.out;
        }
        EXPECT_EQ(test::ReadFile(dir / "out.txt").size(), data.size() + lineCount) << "every line ends in CR LF";
    }
}

}  // namespace
}  // namespace merva
