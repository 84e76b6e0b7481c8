// The options sort users reach for (--check, --unique, --merge, several inputs with --output),
// run as the real program against GNU sort on the same data: in memory, at budgets that make
// many runs and merge passes, and from standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/system/cpus.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::ReadFile;
using test::RunMervapm;
using test::Shell;
using test::TempDir;
using test::WriteFile;

// One key as both programs spell it.
struct KeyPair {
    const char* ours;
    const char* gnu;
};

struct KeyCase {
    const char* name;
    std::vector<KeyPair> keys;
};

// Columns 1-3 a word drawn from a few, 4-8 an integer, then a tail no key reaches: keys tie
// often, so equal records and their order matter.
const std::vector<KeyCase> kKeyCases = {
    {"whole record", {}},
    {"text key", {{"-k1:3", "-k1.1,1.3"}}},
    {"descending text, then integer", {{"-k1:3:d", "-k1.1,1.3r"}, {"-k4:5:n", "-k1.4,1.8n"}}},
};

std::string Lines(std::mt19937_64& rng, std::size_t n, bool crlf) {
    static const char* const kWords[] = {"abc", "abd", "ABC", "zz ", "a  ", "mmm", "abc", "q1 "};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string line = kWords[rng() % 8];
        const std::string num = std::to_string(static_cast<long>(rng() % 200) - 100);
        line += std::string(5 - num.size(), ' ') + num;
        // Short tails, so whole records repeat too.
        for (uint64_t t = rng() % 3; t > 0; --t) line.push_back(static_cast<char>('a' + rng() % 3));
        out += line + (crlf && rng() % 2 ? "\r\n" : "\n");
    }
    return out;
}

std::string Gnu(const KeyCase& k, const std::string& opts) {
    std::string cmd = "LC_ALL=C sort -s -t \"$(printf '\\001')\" " + opts;
    for (const auto& p : k.keys) cmd += std::string(" ") + p.gnu;
    return cmd;
}

std::vector<std::string> Ours(const KeyCase& k, std::vector<std::string> args) {
    for (const auto& p : k.keys) args.push_back(p.ours);
    args.push_back("-c");
    args.push_back("--lf");
    args.push_back("-r40");
    return args;
}

std::string Quoted(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += " '" + a + "'";
    return s;
}

// In memory, and at budgets small enough for hundreds of runs and passes over them.
const char* const kBudgets[] = {"", "-m256K", "-m128K"};

class SortOptions : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v sort >/dev/null").status != 0) GTEST_SKIP() << "no sort(1)";
    }
    // Runs GNU sort's command on LF copies of `inputs` and returns its output.
    std::string GnuOut(const std::string& cmd, const std::vector<std::string>& lfInputs) {
        std::string line = cmd;
        for (const auto& f : lfInputs) line += " '" + f + "'";
        line += " > '" + dir / "gnu.txt" + "'";
        EXPECT_EQ(Shell(line).status, 0) << line;
        return ReadFile(dir / "gnu.txt");
    }
    // Writes `bytes` as name (as given) and name.lf (LF line ends, for GNU sort).
    void Input(const std::string& name, const std::string& bytes) {
        WriteFile(dir / name, bytes);
        WriteFile(dir / (name + ".lf"), test::Unix(bytes));
    }
    TempDir dir;
    std::mt19937_64 rng{28};
};

TEST_F(SortOptions, UniqueKeepsTheFirstOfEachGroupAsGnuSortStableUnique) {
    // More records than one thread takes alone, so the parts meet at boundaries too.
    Input("in", Lines(rng, 150000, true));
    for (const auto& k : kKeyCases) {
        const std::string gnu = GnuOut(Gnu(k, "-u"), {dir / "in.lf"});
        for (const char* mem : kBudgets) {
            SCOPED_TRACE(std::string(k.name) + " " + mem);
            auto args = Ours(k, {dir / "in", dir / "out", "--unique", "-t" + dir.path()});
            if (*mem) args.push_back(mem);
            auto r = RunMervapm(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "out") == gnu);
            // From standard input, as a stream.
            auto s = Shell("cat '" + dir / "in" + "' | " + std::string(" '" MERVA_BINARY "'") + Quoted(Ours(k, {"-", dir / "out2", "--unique", "-t" + dir.path(), *mem ? mem : "--quiet"})));
            ASSERT_EQ(s.status, 0) << s.err;
            EXPECT_TRUE(ReadFile(dir / "out2") == gnu);
        }
    }
}

// Budgets that make a few runs, merged in one pass, and inputs that end in a last batch of
// several sizes: a small one stays in memory for the merge, beside the runs read back, a full
// one is written like the others. With and without --unique (the first of equal records may be
// in the last batch or in a run), with the runs compressed or not, from a file and from standard
// input.
TEST_F(SortOptions, TheLastBatchMergedFromMemoryAsGnuSortHasIt) {
    // A float after the text reaches past the eight bytes of a key prefix: the merge compares
    // the words after it too.
    std::vector<KeyCase> keyCases = kKeyCases;
    keyCases.push_back({"text, then a float", {{"-k1:3", "-k1.1,1.3"}, {"-k4:5:f", "-k1.4,1.8g"}}});
    for (const std::size_t lines : {45000u, 70000u, 100000u}) {
        Input("in", Lines(rng, lines, true));
        for (const auto& k : keyCases) {
            for (const char* uniq : {"", "-u"}) {
                const std::string gnu = GnuOut(Gnu(k, uniq), {dir / "in.lf"});
                for (const char* mem : {"-m1M", "-m2M", "-m1M --compress", "-m2M --compress"}) {
                    SCOPED_TRACE(std::to_string(lines) + " lines, " + k.name + " " + uniq + " " +
                                 mem);
                    const std::string budget(mem);
                    std::vector<std::string> args = Ours(k, {dir / "in", dir / "out",
                                                             budget.substr(0, 4),
                                                             "-t" + dir.path()});
                    if (budget.size() > 4) args.push_back("--compress");
                    if (*uniq) args.push_back("--unique");
                    const auto r = RunMervapm(args);
                    ASSERT_EQ(r.status, 0) << r.err;
                    EXPECT_TRUE(ReadFile(dir / "out") == gnu);
                    args[0] = "-";
                    const auto s = Shell("'" MERVA_BINARY "'" + Quoted(args) + " < '" +
                                         dir / "in" + "'");
                    ASSERT_EQ(s.status, 0) << s.err;
                    EXPECT_TRUE(ReadFile(dir / "out") == gnu) << "from standard input";
                }
            }
        }
    }
}

TEST_F(SortOptions, SeveralInputsSortAsOneLikeGnuSortOfThemAll) {
    const std::vector<std::size_t> sizes = {20000, 0, 1, 35000};
    std::vector<std::string> ours, lf;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string n = std::string("part").append(std::to_string(i));
        Input(n, Lines(rng, sizes[i], true));
        ours.push_back(dir / n);
        lf.push_back(dir / (n + ".lf"));
    }
    for (const auto& k : kKeyCases) {
        for (const char* uniq : {"", "-u"}) {
            const std::string gnu = GnuOut(Gnu(k, uniq), lf);
            for (const char* mem : kBudgets) {
                SCOPED_TRACE(std::string(k.name) + " " + uniq + " " + mem);
                auto args = Ours(k, ours);
                args.push_back("--output=" + dir / "out");
                args.push_back("-t" + dir.path());
                if (*uniq) args.push_back("--unique");
                if (*mem) args.push_back(mem);
                auto r = RunMervapm(args);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(ReadFile(dir / "out") == gnu);
            }
        }
    }
}

TEST_F(SortOptions, WithoutOutputAThirdNameIsStillABadArgument) {
    Input("a", "x\n");
    auto r = RunMervapm({dir / "a", dir / "b", dir / "c", "-c"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(test::Exists(dir / "b"));
}

TEST_F(SortOptions, MergeOfSortedInputsAgreesWithGnuSortMerge) {
    for (const auto& k : kKeyCases) {
        // Inputs sorted by GNU sort under the same keys, of different sizes, one empty.
        std::vector<std::string> ours, lf;
        for (int i = 0; i < 5; ++i) {
            const std::string n = std::string("s").append(std::to_string(i));
            WriteFile(dir / "raw", Lines(rng, i == 2 ? 0 : 3000 + 4000 * i, false));
            ASSERT_EQ(Shell(Gnu(k, "") + " '" + dir / "raw" + "' > '" + dir / n + "'").status, 0);
            ours.push_back(dir / n);
            lf.push_back(dir / n);
        }
        for (const char* uniq : {"", "-u"}) {
            const std::string gnu = GnuOut(Gnu(k, std::string("-m ") + uniq), lf);
            for (const char* mem : kBudgets) {
                SCOPED_TRACE(std::string(k.name) + " " + uniq + " " + mem);
                auto args = Ours(k, ours);
                args.push_back("--merge");
                args.push_back("--output=" + dir / "out");
                if (*uniq) args.push_back("--unique");
                if (*mem) args.push_back(mem);
                auto r = RunMervapm(args);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(ReadFile(dir / "out") == gnu);
            }
        }
        // One input from standard input.
        auto s = Shell("cat '" + ours[0] + "' | " + std::string(" '" MERVA_BINARY "'") +
                       Quoted(Ours(k, {"-", ours[1], ours[3], "--merge", "--output=" + dir / "out"})));
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(ReadFile(dir / "out") == GnuOut(Gnu(k, "-m"), {ours[0], ours[1], ours[3]}));
    }
}

TEST_F(SortOptions, MergeOfHundredsOfInputsUnderFewDescriptors) {
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 300; ++i) {
        const std::string n = dir / std::string("m").append(std::to_string(i));
        WriteFile(dir / "raw", Lines(rng, 1 + rng() % 200, false));
        ASSERT_EQ(Shell("LC_ALL=C sort -s '" + dir / "raw" + "' > '" + n + "'").status, 0);
        list += " '" + n + "'";
    }
    ASSERT_EQ(Shell("LC_ALL=C sort -s -m" + list + " > '" + dir / "gnu.txt" + "'").status, 0);
    for (const char* mem : {"", "-m128K"}) {
        SCOPED_TRACE(mem);
        auto r = Shell("ulimit -n 40 && " + std::string(" '" MERVA_BINARY "'") + list + " --merge --output='" +
                       dir / "out" + "' -c --lf -r40 -t'" + dir.path() + "' " + mem);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / "out") == ReadFile(dir / "gnu.txt"));
    }
    // The passes' work file is gone.
    for (const auto& e : dir.List()) EXPECT_EQ(e.find("MERVA"), std::string::npos) << e;
}

TEST_F(SortOptions, MergeStopsAtAnInputOutOfOrderNamingItAndWritesNothing) {
    WriteFile(dir / "a", "a\nc\ne\n");
    WriteFile(dir / "b", "b\nd\nc\nf\n");  // record 3 sorts before record 2
    WriteFile(dir / "z", "a\nz\n");
    WriteFile(dir / "out", "old\n");
    const auto before = test::Snapshot(dir / "out");
    for (const char* mem : {"", "-m128K"}) {
        std::vector<std::string> args{dir / "a", dir / "b", dir / "z", "--merge",
                                      "--output=" + dir / "out", "-c", "-r10", "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        auto r = RunMervapm(args);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "mervapm: Not in sort order\nmervapm: " + dir / "b" +
                             ": record 3 sorts before record 2\n");
        EXPECT_EQ(test::Snapshot(dir / "out"), before);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b", "out", "z"}));
    }
}

// A failure in any input of several ends the whole job with the input named, leaves a file
// under the output's name as it was, and removes every file the job made.
TEST_F(SortOptions, AFailingInputOfSeveralNamesItAndLeavesNothing) {
    WriteFile(dir / "a", "b\na\n");
    WriteFile(dir / "long", "ab\ncd\nthis line is too long\n");
    ::mkdir((dir / "sub").c_str(), 0700);
    WriteFile(dir / "out", "old\n");
    const auto before = test::Snapshot(dir / "out");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"too long", {dir / "a", dir / "long"}, 1,
         "mervapm: Error: Maximum Record length exceeded in record\nmervapm: " + dir / "long" +
             ": record 3 is 21 characters; use -r22 or more (or --longest)\n"},
        {"missing", {dir / "a", dir / "none"}, 37,
         "mervapm: Unable to open input file\nmervapm: " + dir / "none" +
             ": No such file or directory\n"},
        {"merge, missing", {dir / "a", dir / "none", "--merge"}, 37,
         "mervapm: Unable to open input file\nmervapm: " + dir / "none" +
             ": No such file or directory\n"},
        {"merge, a directory", {dir / "sub", dir / "a", "--merge"}, 37,
         "mervapm: Unable to open input file\nmervapm: " + dir / "sub" + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        for (const char* mem : {"", "-m128K"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mem);
            auto args = c.args;
            args.insert(args.end(), {"--output=" + dir / "out", "-c", "-r4", "-t" + dir.path()});
            if (*mem) args.push_back(mem);
            auto r = RunMervapm(args);
            EXPECT_EQ(r.status, c.code);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(test::Snapshot(dir / "out"), before);
            EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "long", "out", "sub"}));
        }
    }
}

// The output may be one of the inputs: it is replaced once the result is complete.
TEST_F(SortOptions, AnInputMayBeTheOutput) {
    for (const char* mode : {"", "--merge"}) {
        SCOPED_TRACE(mode);
        WriteFile(dir / "a", "a\nc\n");
        WriteFile(dir / "b", "b\nd\n");
        std::vector<std::string> args{dir / "a", dir / "b", "--output=" + dir / "a", "-c", "--lf"};
        if (*mode) args.push_back(mode);
        auto r = RunMervapm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "a"), "a\nb\nc\nd\n");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b"}));
    }
}

// GNU sort -c reports "sort: FILE:N: disorder: LINE"; N is the record we name.
std::string GnuDisorder(const std::string& err) {
    const auto d = err.find(": disorder:");
    if (d == std::string::npos) return "";
    const auto c = err.rfind(':', d - 1);
    return err.substr(c + 1, d - c - 1);
}

TEST_F(SortOptions, CheckAgreesWithGnuSortCheckOnStatusAndFirstRecordOutOfOrder) {
    WriteFile(dir / "raw", Lines(rng, 20000, false));
    for (const auto& k : kKeyCases) {
        ASSERT_EQ(Shell(Gnu(k, "") + " '" + dir / "raw" + "' > '" + dir / "sorted" + "'").status, 0);
        std::string s = ReadFile(dir / "sorted");
        // The sorted data, the same with two records swapped in the middle, and with its last
        // record put first.
        std::string swapped = s;
        {
            const auto mid = swapped.find('\n', swapped.size() / 2) + 1;
            const auto e1 = swapped.find('\n', mid) + 1;
            const auto e2 = swapped.find('\n', e1) + 1;
            const std::string l1 = swapped.substr(mid, e1 - mid), l2 = swapped.substr(e1, e2 - e1);
            swapped.replace(mid, e2 - mid, l2 + l1);
        }
        const auto lastStart = s.rfind('\n', s.size() - 2) + 1;
        const std::string rotated = s.substr(lastStart) + s.substr(0, lastStart);
        for (const auto& data : {s, swapped, rotated}) {
            WriteFile(dir / "in", data);
            for (const char* uniq : {"", "-u"}) {
                SCOPED_TRACE(std::string(k.name) + " " + uniq);
                auto g = Shell(Gnu(k, std::string("-c ") + uniq) + " '" + dir / "in" + "'");
                auto args = Ours(k, {dir / "in", "--check"});
                if (*uniq) args.push_back("--unique");
                auto r = RunMervapm(args);
                EXPECT_EQ(r.status == 0, g.status == 0) << r.err << g.err;
                if (g.status != 0) {
                    EXPECT_EQ(r.status, 4);
                    const std::string n = GnuDisorder(g.err);
                    EXPECT_EQ(r.err, "mervapm: Not in sort order\nmervapm: record " + n +
                                         " sorts before record " +
                                         std::to_string(std::stoul(n) - 1) + "\n");
                }
                // The same from standard input; nothing is written anywhere.
                auto st = Shell("cat '" + dir / "in" + "' | " + std::string(" '" MERVA_BINARY "'") +
                                Quoted(Ours(k, {"-", "--check"})) + (*uniq ? " --unique" : ""));
                EXPECT_EQ(st.status, r.status) << st.err;
                EXPECT_EQ(st.err, r.err);
                EXPECT_EQ(dir.List(), (std::vector<std::string>{"in", "raw", "sorted"}));
            }
        }
    }
}

TEST_F(SortOptions, ShowKeysMarksEachKeysColumnsAndTheFirstLineTooLong) {
    WriteFile(dir / "in", "abcdef\nxy\nlonger line\n");
    auto r = RunMervapm({dir / "in", "--show-keys", "-k2:3", "-k5:4:n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "     1  abcdef\n"
              "         ^^^  key 1 -k2:3\n"
              "            ^^~~  key 2 -k5:4:n\n"
              "     2  xy\n"
              "         ^~~  key 1 -k2:3\n"
              "            ~~~~  key 2 -k5:4:n\n"
              "     3  longer line\n"
              "         ^^^  key 1 -k2:3\n"
              "            ^^^^  key 2 -k5:4:n\n"
              "record length 8 (line end included)\n"
              "line 3 is 11 characters, longer than the record length allows; record 3 is 11 "
              "characters; use -r12 or more (or --longest)\n");
    EXPECT_FALSE(test::Exists(dir / "in.SRT"));
    // Unattended too, the record length is the one the sort would derive; -r wins over it.
    const struct {
        std::vector<std::string> opts;
        std::string tail;
    } lengths[] = {
        {{"-c"}, "record length 8 (line end included)\nline 3 is 11"},
        {{"-c", "--longest"}, "record length 13 (line end included)\nno line is longer"},
        {{"-c", "--longest", "-r3"}, "record length 3 (line end included)\nline 1 is 6"},
    };
    for (const auto& l : lengths) {
        std::vector<std::string> args{dir / "in", "--show-keys"};
        args.insert(args.end(), l.opts.begin(), l.opts.end());
        auto s = RunMervapm(args);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.out.find(l.tail), std::string::npos) << Quoted(l.opts) << "\n" << s.out;
    }
}

// The runs' bytes and what they took in the work file, from the line MERVA_TRACE=2 adds for a sort
// that wrote runs; {0, 0} when there was none.
std::pair<uint64_t, uint64_t> RunBytes(const std::string& err, const std::string& codec) {
    const std::size_t at = err.find("mervapm: runs ");
    if (at == std::string::npos) return {0, 0};
    unsigned long long raw = 0, stored = 0;
    char how[32] = {};
    if (std::sscanf(err.c_str() + at, "mervapm: runs %llu bytes in %llu (%31[^)])", &raw, &stored,
                    how) != 3 || codec != how)
        return {0, 0};
    return {raw, stored};
}

// Runs compressed with either codec sort as GNU sort does, with keys, with --unique and from a
// stream, at a budget that makes dozens of runs merged in passes and at one whose last merge is
// split over the CPUs; the runs take less of the work file than as they are.
TEST_F(SortOptions, CompressedRunsSortAsGnuSort) {
    Input("in", Lines(rng, 300000, true));
    struct Budget {
        const char* option;
        bool zstd;  // room for zstd's state (else the runs go as they are)
    };
    const Budget budgets[] = {{"-m256K", false}, {"-m4M", true}};
    for (const auto& k : kKeyCases) {
        const std::string gnu = GnuOut(Gnu(k, ""), {dir / "in.lf"});
        const std::string gnuUnique = GnuOut(Gnu(k, "-u"), {dir / "in.lf"});
        for (const char* codec : {"lz4", "zstd"}) {
            for (const Budget& b : budgets) {
                for (bool unique : {false, true}) {
                    SCOPED_TRACE(std::string(k.name) + " " + codec + " " + b.option +
                                 (unique ? " --unique" : ""));
                    auto args = Ours(k, {dir / "in", dir / "out", std::string("--compress=") + codec,
                                         b.option, "-t" + dir.path()});
                    if (unique) args.push_back("--unique");
                    auto r = RunMervapm(args, "", {"MERVA_TRACE=2"});
                    ASSERT_EQ(r.status, 0) << r.err;
                    EXPECT_TRUE(ReadFile(dir / "out") == (unique ? gnuUnique : gnu));
                    const bool compressed = std::string(codec) == "lz4" || b.zstd;
                    const auto [raw, stored] = RunBytes(r.err, compressed ? codec : "as they are");
                    ASSERT_GT(raw, 0u) << r.err;
                    // Runs of a few distinct records (--unique, a short key) are too short to shrink.
                    if (compressed && raw > (64u << 10)) {
                        EXPECT_LT(stored, raw * 3 / 4);
                    } else if (!compressed) {
                        EXPECT_EQ(stored, raw);
                    }
                }
                // From standard input, as a stream.
                auto s = Shell("cat '" + dir / "in" + "' | '" MERVA_BINARY "'" +
                               Quoted(Ours(k, {"-", dir / "out2", std::string("--compress=") + codec,
                                               b.option, "-t" + dir.path()})));
                ASSERT_EQ(s.status, 0) << s.err;
                EXPECT_TRUE(ReadFile(dir / "out2") == gnu);
            }
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("MERVA___."), std::string::npos)
            << "a work file left: " << e.path();
}

// Records longer than a frame never go compressed: a merge cursor would hold each twice. They
// still sort as GNU sort does.
TEST_F(SortOptions, RecordsLongerThanAFrameGoAsTheyAre) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += test::Letters(40000 + 37 * i, 100 + i) + "\n";
    Input("in", text);
    const std::string gnu = GnuOut("LC_ALL=C sort -s", {dir / "in.lf"});
    for (const char* codec : {"lz4", "zstd"}) {
        SCOPED_TRACE(codec);
        auto r = RunMervapm({dir / "in", dir / "out", "-c", "--lf", "--longest",
                             std::string("--compress=") + codec, "-m1M", "-t" + dir.path()},
                            "", {"MERVA_TRACE=2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / "out") == gnu);
        const auto [raw, stored] = RunBytes(r.err, "as they are");
        EXPECT_GT(raw, 0u) << r.err;
        EXPECT_EQ(stored, raw);
    }
}

// Runs of long records hold few of them: the last merge is still split over the CPUs (its
// samples come every so many bytes as well as every so many records), and gives GNU sort's order.
TEST_F(SortOptions, FewLongRecordsAreMergedInParts) {
    if (UsableCpus() < 2) GTEST_SKIP() << "one CPU: no parts to split into";
    std::string text;
    std::mt19937_64 gen(29);
    for (int i = 0; i < 12000; ++i) {
        std::string line = test::Letters(3000, gen());
        line.replace(1000, 12, test::Letters(12, gen() % 500));  // equal keys too
        text += line + "\n";
    }
    Input("in", text);
    const std::string gnu = GnuOut("LC_ALL=C sort -s -k1.1001,1.1012", {dir / "in.lf"});
    auto r = RunMervapm({dir / "in", dir / "out", "-c", "--lf", "-r3002", "-k1001:12", "-m8M",
                         "-t" + dir.path()},
                        "", {"MERVA_TRACE=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "out") == gnu);
    unsigned parts = 0;
    const std::size_t at = r.err.find("mervapm: the last merge in ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "mervapm: the last merge in %u parts", &parts), 1);
    EXPECT_GE(parts, 2u) << r.err;
}

// The codecs' libraries are loaded only when runs are to be compressed. One that cannot be
// loaded (here a broken file found first on the library path) ends the sort before it starts,
// naming the library, with the output as it was and no work file; a sort without --compress
// never looks for them.
TEST_F(SortOptions, ACodecWhoseLibraryCannotBeLoadedStopsTheSortBeforeItStarts) {
    Input("in", Lines(rng, 20000, false));
    WriteFile(dir / "out", "kept\n");
    std::filesystem::create_directory(dir / "libs");
    WriteFile(dir / "libs/liblz4.so.1", "not a library");
    WriteFile(dir / "libs/libzstd.so.1", "not a library");
    const std::string libs = "LD_LIBRARY_PATH=" + dir / "libs";
    for (const char* codec : {"lz4", "zstd"}) {
        SCOPED_TRACE(codec);
        auto r = RunMervapm({dir / "in", dir / "out", "-c", std::string("--compress=") + codec,
                             "-m1M", "-t" + dir.path()},
                            "", {libs});
        EXPECT_EQ(r.status, 41) << r.err;
        EXPECT_NE(r.err.find("mervapm: Unable to start the sort\nmervapm: --compress=" +
                             std::string(codec) + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(std::string("lib") + codec + ".so.1"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir / "out"), "kept\n");
    }
    auto plain = RunMervapm({dir / "in", dir / "out", "-c", "--lf", "-m1M", "-t" + dir.path()},
                            "", {libs});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(ReadFile(dir / "out") == GnuOut("LC_ALL=C sort -s", {dir / "in.lf"}));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("MERVA___."), std::string::npos)
            << "a work file left: " << e.path();
}

TEST_F(SortOptions, BadValuesOfTheAddedOptionsAreBadArguments) {
    Input("in", "b\na\n");
    const std::vector<std::vector<std::string>> cases = {
        {"--threads=0"}, {"--threads=x"}, {"--threads"}, {"-m0%"}, {"-m101%"}, {"-m5%x"},
        {"-m1T", "-m50%"}, {"--unique=1"}, {"--output="}, {"--check", "--merge"},
        {"--compress=gzip"}, {"--compress="}, {"--compress=LZ4"},
    };
    for (const char* alone : {"--check", "--merge", "--show-keys"}) {
        auto r = RunMervapm({alone, "-c"});
        EXPECT_EQ(r.status, 2) << alone << r.err;
        EXPECT_EQ(r.err, std::string("mervapm: Bad Argument: ") + alone + "\nmervapm: " + alone +
                             " needs an input file\n");
    }
    for (const auto& c : cases) {
        std::vector<std::string> args{dir / "in", "-c"};
        args.insert(args.end(), c.begin(), c.end());
        auto r = RunMervapm(args);
        EXPECT_EQ(r.status, 2) << Quoted(c) << r.err;
    }
    // Accepted forms sort.
    for (const char* ok : {"--threads=1", "-m50%", "-m1T", "--compress", "--compress=zstd"}) {
        auto r = RunMervapm({dir / "in", dir / "out", "-c", "--lf", ok});
        EXPECT_EQ(r.status, 0) << ok << r.err;
        EXPECT_EQ(ReadFile(dir / "out"), "a\nb\n") << ok;
    }
}

}  // namespace
}  // namespace merva
