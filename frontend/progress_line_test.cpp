/*
 * Checks the progress line in two ways: the formatted text against a table of exact strings, and
 * the built program's output on a pseudo-terminal, with --quiet and into a pipe. The runs share
 * one generated input, and the terminal run's sorted file is compared with the piped run's.
 */
#include "frontend/progress_line.h"

#include <gtest/gtest.h>

#include <string>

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
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds, so 1:02:05, while 125 gives 2:05. A
    // negative time stands for unknown and prints as -:--. With started false the word starting
    // replaces the stage's own name.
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
    // 7919 shares no factor with 20000, so the products hit 0 to 19999 once each, in an order that
    // is scrambled but the same on each run.
    for (int i = 0; i < 20000; ++i) data += std::to_string((i * 7919) % 20000) + "\n";
    test::WriteFile(dir / "in.txt", data);
    const std::string cmd = std::string(MERVA_BINARY) + " " + dir / "in.txt" + " " +
                            dir / "out.txt" + " -c -r10";
    // The -e option makes script return the command's own exit status, so the assertion below is
    // about mervapm.
    auto tty = test::Run({"/usr/bin/script", "-qec", cmd, "/dev/null"});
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

}  // namespace
}  // namespace merva
