// The long options and the failure details end to end: the real binary on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/args/help_text.h"
#include "tests/reference.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Key;
using test::ReadFile;
using test::RunMervapm;
using test::TempDir;
using test::Unix;
using test::WriteFile;

// Lines of varied length and mixed line ends, in no order, many enough for the parallel merge.
std::string Lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        const unsigned v = static_cast<unsigned>(i) * 2654435761u;
        s += std::to_string(v % 100000) + std::string(v % 7, 'x');
        s += (i % 3 == 0) ? "\n" : "\r\n";
    }
    return s;
}

// --lf ends every line in LF alone, whichever writer produced it: one pass, the merge on one
// thread, the merge split over threads.
TEST(LfOption, EveryWritePathEndsLinesInLf) {
    const struct {
        const char* name;
        int lines;
        const char* mem;
    } cases[] = {
        {"one_pass", 2000, ""},
        {"merge", 2000, "-m1"},
        {"parallel_merge", 400000, "-m2M"},
    };
    const std::vector<KEYENTRY> keys{Key(1, 5, "n"), Key(6, 4, "d")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = Lines(c.lines);
        WriteFile(dir / "in.txt", input);
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "--lf", "-r20",
                                      "-k1:5:n", "-k6:4:d", "-t" + dir.path()};
        if (*c.mem) args.push_back(c.mem);
        auto r = RunMervapm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string out = ReadFile(dir / "out.txt");
        EXPECT_EQ(out.find('\r'), std::string::npos);
        EXPECT_TRUE(out == Unix(ref::SortFile(input, keys))) << "the output differs";
    }
}

// A line longer than the record length names its record number and the -r that takes it; that
// -r then works, one less does not, and --longest needs none. Both paths, the long line in a
// later batch on the second.
TEST(LongestOption, TheRecordLengthRuleSaysWhatWouldWork) {
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        input += 'k';
        input += static_cast<char>('0' + i % 10);
        input += "\r\n";
    }
    input += std::string(40, 'z') + "\r\n";  // record 3001, 40 characters
    input += "a\r\n";
    const std::string tooLong =
        "mervapm: Error: Maximum Record length exceeded in record\n"
        "mervapm: record 3001 is 40 characters; use -r41 or more (or --longest)\n";
    for (const char* mem : {"", "-m1"}) {
        SCOPED_TRACE(mem);
        TempDir dir;
        WriteFile(dir / "in.txt", input);
        const struct {
            std::vector<std::string> options;
            int status;
        } runs[] = {{{}, 1}, {{"-r40"}, 1}, {{"-r41"}, 0}, {{"--longest"}, 0}};
        for (const auto& run : runs) {
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c"};
            args.insert(args.end(), run.options.begin(), run.options.end());
            if (*mem) args.push_back(mem);
            auto r = RunMervapm(args);
            ASSERT_EQ(r.status, run.status) << r.err;
            if (run.status == 1) {
                EXPECT_EQ(r.err, tooLong);
                EXPECT_FALSE(test::Exists(dir / "out.txt"));
            } else {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(ReadFile(dir / "out.txt") == ref::SortFile(input, {}));
            }
        }
    }
}

// A file failure names the file and the system's reason on the line after the message.
TEST(FailureDetail, FileFailuresNameTheFileAndTheReason) {
    TempDir dir;
    WriteFile(dir / "in.txt", "b\r\na\r\n");
    ASSERT_EQ(test::Shell("mkdir " + dir / "adir").status, 0);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"{d}/missing.txt", "-c"}, 37,
         "Unable to open input file\n{d}/missing.txt: No such file or directory"},
        {{"{d}/adir", "{d}/out.txt", "-c"}, 37, "Unable to open input file\n{d}/adir: Is a directory"},
        {{"{d}/in.txt", "{d}/no/out.txt", "-c"}, 17,
         "Unable to create output file\n{d}/no/out.txt: No such file or directory"},
        {{"{d}/in.txt", "{d}/no/out.txt", "-c", "-m1", "-t{d}"}, 20,
         "Unable to create output file\n{d}/no/out.txt: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            for (auto p = a.find("{d}"); p != std::string::npos; p = a.find("{d}"))
                a.replace(p, 3, dir.path());
        std::string want = c.err;
        for (auto p = want.find("{d}"); p != std::string::npos; p = want.find("{d}"))
            want.replace(p, 3, dir.path());
        want.replace(want.find('\n'), 1, "\nmervapm: ");
        auto r = RunMervapm(args);
        EXPECT_EQ(r.status, c.status) << args[0];
        EXPECT_EQ(r.err, "mervapm: " + want + "\n");
    }
}

// The examples of the help, the README and the manual page, run as typed in a directory that
// holds the files they name. An example that reads a stream is run only when this build
// reads one.
std::vector<std::string> Examples() {
    std::vector<std::string> ex;
    auto take = [&](const std::string& line, std::size_t from) {
        if (line.compare(from, 8, "mervapm ") == 0 || line.find("| mervapm ") != std::string::npos)
            ex.push_back(line.substr(from));
    };
    std::istringstream help(kHelp);
    bool inExamples = false;
    for (std::string line; std::getline(help, line);) {
        if (line == "Examples:") inExamples = true;
        if (inExamples && line.rfind("  ", 0) == 0 && line.rfind("   ", 0) != 0) take(line, 2);
    }
    std::ifstream readme(std::string(MERVA_SOURCE_DIR) + "/README.md");
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) inBlock = !inBlock;
        else if (inBlock) take(line, 0);
    }
    std::ifstream man(std::string(MERVA_SOURCE_DIR) + "/doc/mervapm.1");
    bool inEx = false;
    for (std::string line; std::getline(man, line);) {
        if (line == ".EX") inEx = true;
        else if (line == ".EE") inEx = false;
        else if (inEx) {
            for (auto p = line.find("\\-"); p != std::string::npos; p = line.find("\\-")) line.erase(p, 1);
            take(line, 0);
        }
    }
    return ex;
}

TEST(Documentation, EveryExampleRunsAsTyped) {
    const auto examples = Examples();
    ASSERT_FALSE(examples.empty());
    const std::string bin = std::string(MERVA_BINARY).substr(0, std::string(MERVA_BINARY).rfind('/'));
    // Fixed-layout lines wide enough for every key the examples name.
    std::string data;
    for (int i = 0; i < 500; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "%08d %-20s %12.3f %-26s\n", i * 7919 % 1000,
                      i % 3 ? "Item" : "item", (i % 17) * 1.5, std::to_string(i).c_str());
        data += line;
    }
    const bool streams =
        test::Shell("printf 'b\\na\\n' | " + std::string(MERVA_BINARY) + " - -c >/dev/null 2>&1").status == 0;
    std::vector<std::string> skipped;
    for (const auto& e : examples) {
        // Without -c an example opens the dialog, which needs a display and a user.
        if (e.find(" -c") == std::string::npos) continue;
        if (!streams && (e.find(" - ") != std::string::npos || e.find("| mervapm") != std::string::npos)) {
            skipped.push_back(e);
            continue;
        }
        TempDir dir;
        for (const char* name : {"data.txt", "in.txt", "big.log"}) WriteFile(dir / name, data);
        auto r = test::Shell("cd " + dir.path() + " && PATH=" + bin + ":$PATH; " + e);
        EXPECT_EQ(r.status, 0) << e << "\n" << r.err;
        EXPECT_EQ(r.err, "") << e;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped.size() << " examples need standard input: " << skipped[0];
}

}  // namespace
}  // namespace merva
