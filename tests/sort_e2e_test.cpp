// The unattended sort end to end: the real binary on real files, both paths, checked against the
// reference model and GNU sort.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/reference.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Headline;
using test::Key;
using test::KeyArg;

using test::Exists;
using test::ReadFile;
using test::RunMervapm;
using test::TempDir;
using test::WriteFile;

// Nothing of a sort may be left in its directories but the input and the output.
void ExpectNoLitter(const TempDir& dir, const std::vector<std::string>& allowed) {
    // Only extra names count as failures. An allowed name that is absent passes, so callers may
    // list a file that was never made, as the missing-input case below does with in.txt.
    for (const auto& name : dir.List()) {
        bool ok = false;
        for (const auto& a : allowed) ok = ok || name == a;
        EXPECT_TRUE(ok) << "left behind: " << name;
    }
}

// One input with the options to sort it by. The keys go on the command line in the order given
// here, the first deciding before the later ones, and an empty list leaves -k out so the program's
// default key applies.
struct Case {
    const char* name;
    std::string input;
    std::vector<KEYENTRY> keys;
    std::string recLen;  // -r value, empty to derive from the first line
};

std::vector<Case> Cases() {
    std::vector<Case> c;
    c.push_back({"crlf_default_key", "pear\r\napple\r\nfig\r\nApple\r\napple\r\n", {}, ""});
    c.push_back({"lf_default_key", "pear\napple\nfig\nApple\napple\n", {}, "10"});
    c.push_back({"no_final_line_end", "b\na\nc", {}, "3"});
    c.push_back({"final_ctrl_z", "b\r\na\r\nc\r\n\x1a", {}, ""});
    // The literal is split after \x1a because a hex escape takes in as many hex digits as follow,
    // and the c would otherwise become part of it.
    c.push_back({"ctrl_z_inside", "b\x1a\r\na\r\n\x1a" "c\r\n", {}, "4"});
    c.push_back({"lone_cr_is_data", "b\rx\na\r\nb\n", {}, "5"});
    // The length is passed explicitly because a string built from the bare pointer would end at
    // the first NUL, after "b".
    c.push_back({"nul_is_data", std::string("b\0z\na\0y\na\n", 11), {}, "5"});
    c.push_back({"descending_text", "aa1\nbb2\naa3\ncc4\n", {Key(1, 2, "d")}, ""});
    // Four of the five lines tie once case is ignored, so they must stay in the order 1, 2, 4, 5.
    // The underscore lies between the upper and lower case letters in ASCII, so where _x3 lands
    // shows which way the case is folded.
    c.push_back({"case_insensitive_stable", "Ab1\naB2\n_x3\nab4\nAB5\n", {Key(1, 2, "i")}, ""});
    c.push_back({"integers", "  42 a\n7    b\n -5  c\n0    d\n12ab e\n     f\n+3   g\n",
                 {Key(1, 4, "n")}, "8"});
    // Three lines tie on 10 and fall to the text key in column 4, giving 10 a, 10 a, 10 b, then 9
    // and -1. Compared as text, descending, 9 would have come first.
    c.push_back({"integers_descending_then_text", "10 b\n10 a\n9  c\n-1 d\n10 a\n",
                 {Key(1, 2, "nd"), Key(4, 1)}, ""});
    // 1.5e3 comes above 999 only if the exponent is read as part of the number. The places of nan,
    // -inf and the two zeros are whatever the reference model gives.
    c.push_back({"floats", "1.5e3 a\n999   b\n.5    c\nnan   d\n-inf  e\n-0    f\n0     g\n",
                 {Key(1, 5, "f")}, "9"});
    // Each key settles what the one before leaves tied: the a and A lines come first, among them
    // y1 before x1, then 2.5 before 1e1. The two x2 lines tie on all three keys, 3.0 being equal
    // to 3, and keep their input order.
    c.push_back({"multi_key", "x2 b 3.0\ny1 a 2.5\nx1 A 2.5\ny1 a 1e1\nx2 B 3\n",
                 {Key(4, 1, "i"), Key(1, 2, "d"), Key(6, 3, "f")}, ""});
    // Each line is shorter than the four-column key, so the order depends on how absent columns
    // compare. A tab is lower than a blank, so AB with a tab goes before plain AB if short keys
    // are filled with blanks, and after it if the shorter key simply wins.
    c.push_back({"field_past_line_end", "AB\t\nAB\nABC\nA\n", {Key(1, 4)}, "5"});
    c.push_back({"equal_keys_keep_order", "k 1\nk 2\nj 3\nk 4\nj 5\nk 6\n", {Key(1, 1)}, ""});
    return c;
}

// Builds the arguments common to both paths. The test adds the memory and work directory options
// itself, since those are what it varies.
std::vector<std::string> Args(const Case& c, const std::string& in, const std::string& out) {
    std::vector<std::string> a{in, out, "-c"};
    if (!c.recLen.empty()) a.push_back("-r" + c.recLen);
    for (const auto& k : c.keys) a.push_back(KeyArg(k));
    return a;
}

// Every case through the one-pass path and through the work file with a budget so small that
// runs are many and the merge goes in passes.
TEST(SortEndToEnd, MatchesReferenceOnBothPaths) {
    for (const auto& c : Cases()) {
        for (const char* mem : {"", "-m1"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mem);
            // A fresh directory for each run, so an output left by the one-pass run cannot pass
            // for the result of the work-file run.
            TempDir dir;
            WriteFile(dir / "in.txt", c.input);
            auto args = Args(c, dir / "in.txt", dir / "out.txt");
            // An empty string must not be pushed, as it would reach the program as an argument of
            // its own.
            if (*mem) args.push_back(mem);
            // Work files are sent into the watched directory, otherwise the litter check would not
            // see one left behind.
            args.push_back("-t" + dir.path());
            auto r = RunMervapm(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(ReadFile(dir / "out.txt"), ref::SortFile(c.input, c.keys));
            EXPECT_EQ(ReadFile(dir / "in.txt"), c.input);
            ExpectNoLitter(dir, {"in.txt", "out.txt"});
        }
    }
}

// Input and output are the same path, so the result must not overwrite lines that are still to be
// read. The mode is set to 0640 because a file newly made under the common umask 022 would get
// 0644, which shows whether the old mode was carried over.
TEST(SortEndToEnd, InputMayBeTheOutputOnBothPaths) {
    for (const char* mem : {"", "-m1"}) {
        TempDir dir;
        std::string data = "c\r\nb\r\na\r\n";
        WriteFile(dir / "f.txt", data);
        ::chmod((dir / "f.txt").c_str(), 0640);
        std::vector<std::string> args{dir / "f.txt", dir / "f.txt", "-c"};
        if (*mem) args.push_back(mem);
        auto r = RunMervapm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "f.txt"), "a\r\nb\r\nc\r\n");
        struct stat st {};
        ::stat((dir / "f.txt").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
        ExpectNoLitter(dir, {"f.txt"});
    }
}

// A new output is created 0666 less the umask, on both paths.
TEST(SortEndToEnd, NewOutputTakesTheUmask) {
    // Each mode is 0666 with the umask bits cleared, for example 0666 less 027 is 0640.
    struct {
        mode_t umask, mode;
    } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {027, 0640}};
    for (const char* mem : {"", "-m1"}) {
        for (const auto& c : cases) {
            // The trace prints the umask in decimal, so 022 shows as 18 and 027 as 23.
            SCOPED_TRACE(std::to_string(c.umask) + " " + mem);
            TempDir dir;
            WriteFile(dir / "in.txt", "b\r\na\r\n");
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c"};
            if (*mem) args.push_back(mem);
            // The umask belongs to the whole test process, so it is changed only around the run
            // and put back before the assertions: a failing ASSERT returns at once and would leave
            // it set for later tests.
            const mode_t saved = ::umask(c.umask);  // the child inherits it
            auto r = RunMervapm(args);
            ::umask(saved);
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(::stat((dir / "out.txt").c_str(), &st), 0);
            // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one fails the
            // test too.
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
    }
}

TEST(SortEndToEnd, EmptyInputGivesEmptyOutput) {
    TempDir dir;
    WriteFile(dir / "in.txt", "");
    auto r = RunMervapm({dir / "in.txt", dir / "out.txt", "-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(dir / "out.txt"));
    EXPECT_EQ(ReadFile(dir / "out.txt"), "");
}

TEST(SortEndToEnd, DefaultOutputNameAndDerivedRecordLength) {
    TempDir dir;
    WriteFile(dir / "data.txt", "bbb\nccc\naaa\n");
    // The name is relative and no output or -r is given: the result is looked for beside the input
    // with the extension replaced by SRT, and LF input comes out with CR LF.
    auto r = RunMervapm({"data.txt", "-c"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "data.SRT"), "aaa\r\nbbb\r\nccc\r\n");
}

TEST(SortEndToEnd, OutputThroughSymlinkAndToDevice) {
    TempDir dir;
    WriteFile(dir / "in.txt", "2\n1\n");
    WriteFile(dir / "target.txt", "old\n");
    // The link's target is relative and resolves from the link's own directory. Renaming a
    // finished file over the link's name would replace the link and leave target.txt with its old
    // line.
    ASSERT_EQ(::symlink("target.txt", (dir / "link.txt").c_str()), 0);
    auto r = RunMervapm({dir / "in.txt", dir / "link.txt", "-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "target.txt"), "1\r\n2\r\n");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and report a regular file in
    // either case.
    ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    r = RunMervapm({dir / "in.txt", "/dev/null", "-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectNoLitter(dir, {"in.txt", "link.txt", "target.txt"});
}

// One failing run. The output always exists beforehand, so each case also checks what happens to
// an earlier result.
struct FailCase {
    const char* name;
    std::string input;             // empty: no input file
    std::vector<std::string> args; // after in and out
    int code;
    std::string message;
};

// Failures: their code, their message on standard error, the previous output and the input
// untouched, no work file left.
TEST(SortEndToEnd, FailuresReportCodeAndCleanUp) {
    std::vector<FailCase> cases = {
        {"missing_input", "", {}, 37, "mervapm: Unable to open input file\n"},
        {"record_too_long", "abc\nabcd\n", {"-r4"}, 1,
         "mervapm: Error: Maximum Record length exceeded in record\n"},
        {"record_too_long_external", "abc\nab\nabcdef\n", {"-r4", "-m1"}, 1,
         "mervapm: Error: Maximum Record length exceeded in record\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.input.empty()) WriteFile(dir / "in.txt", c.input);
        WriteFile(dir / "out.txt", "previous result\n");
        // Taken before the run, so that the comparison afterwards covers the earlier output as it
        // stood.
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = RunMervapm(args);
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(Headline(r.err), c.message);
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before) << "the previous output is kept";
        if (!c.input.empty()) {
            EXPECT_EQ(ReadFile(dir / "in.txt"), c.input);
        }
        ExpectNoLitter(dir, {"in.txt", "out.txt"});
    }
}

// A directory can be opened read-only on POSIX systems, so a successful open does not prove the
// input usable. The result must be the same code and message as for a missing file.
TEST(SortEndToEnd, InputThatIsADirectoryIsRefused) {
    TempDir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    auto r = RunMervapm({dir / "sub", dir / "out.txt", "-c", "-r10"});
    EXPECT_EQ(r.status, 37);
    EXPECT_EQ(Headline(r.err), "mervapm: Unable to open input file\n");
}

// The directory "no" is never made. The message is the same on both paths but the exit code tells
// them apart, 17 in one pass and 20 with the work file, and the work file must be gone after the
// failure.
TEST(SortEndToEnd, MissingOutputDirectoryFailsOnBothPaths) {
    TempDir dir;
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += std::to_string(i % 7) + "\n";
    WriteFile(dir / "in.txt", lines);
    auto r = RunMervapm({dir / "in.txt", dir / "no/out.txt", "-c"});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(Headline(r.err), "mervapm: Unable to create output file\n");
    r = RunMervapm({dir / "in.txt", dir / "no/out.txt", "-c", "-m1", "-t" + dir.path()});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(Headline(r.err), "mervapm: Unable to create output file\n");
    ExpectNoLitter(dir, {"in.txt"});
}

// GNU sort as an independent oracle: fixed-width records (so no key reaches past a line end,
// where the two differ by design), text and integer keys, both orders, both paths.
TEST(SortEndToEnd, AgreesWithGnuSort) {
    if (test::Shell("command -v sort >/dev/null").status != 0) GTEST_SKIP() << "no sort(1)";
    // A fixed seed, and remainders in place of library distributions, give the same data and keys
    // on every run.
    std::mt19937_64 rng(20261221);
    const int width = 40;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string data;
        const char alphabet[] = "abcAB C-_09xyz";
        const int lines = 3000 + static_cast<int>(rng() % 3000);
        for (int i = 0; i < lines; ++i) {
            std::string line;
            // The 1 taken off keeps the literal's closing NUL out of the data.
            for (int j = 0; j < width; ++j) line += alphabet[rng() % (sizeof alphabet - 1)];
            // An integer field in columns 21-32: blanks, an optional sign, up to 11 digits.
            std::string num = std::to_string(static_cast<long long>(rng() % 100000000000ULL));
            if (rng() % 3 == 0) num = "-" + num;
            // The number has at most 11 digits and a sign, so 12 less its size cannot wrap below
            // zero. For example -42 gets nine blanks in front and ends in column 32.
            num = std::string(12 - num.size(), ' ') + num;
            line.replace(20, 12, num.substr(0, 12));
            data += line + (round % 2 ? "\r\n" : "\n");
        }
        // The record length counts the line end: 40 columns plus CR LF make 42, which also holds
        // the rounds that use a bare LF.
        std::vector<std::string> mine{"-r42"};
        // -s keeps equal lines in input order and LC_ALL=C compares bytes. The separator \001 does
        // not occur in the data, so the whole line is field 1 and 1.N means column N; splitting at
        // blanks would shift the keys.
        std::string gnu = "LC_ALL=C sort -s -t \"$(printf '\\001')\"";
        const int nkeys = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < nkeys; ++k) {
            bool numeric = rng() % 3 == 0;
            bool desc = rng() % 2 == 0;
            // A text key starts by column 30 and spans at most 8, so it ends by column 37, inside
            // the 40. A numeric key always covers the whole number field.
            int start = numeric ? 21 : 1 + static_cast<int>(rng() % 30);
            int len = numeric ? 12 : 1 + static_cast<int>(rng() % 8);
            // Our key is start and length, GNU sort's is start and inclusive end, so the
            // descending number field is -k21:12:dn here and -k1.21,1.32nr there.
            mine.push_back("-k" + std::to_string(start) + ":" + std::to_string(len) + ":" +
                           (desc ? "d" : "") + (numeric ? "n" : ""));
            gnu += " -k1." + std::to_string(start) + ",1." + std::to_string(start + len - 1) +
                   (numeric ? "n" : "") + (desc ? "r" : "");
        }
        TempDir dir;
        WriteFile(dir / "in.txt", data);
        // GNU sort would take a CR as data, so it reads a copy passed through Unix, and our output
        // goes through the same function before the comparison.
        WriteFile(dir / "in.lf", test::Unix(data));
        ASSERT_EQ(test::Shell(gnu + " " + dir / "in.lf" + " > " + dir / "gnu.txt").status, 0);
        const std::string expected = ReadFile(dir / "gnu.txt");
        // At least 3000 lines of 41 bytes make over 120,000 bytes, well past a 64K budget.
        for (const char* mem : {"", "-m64K"}) {
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
            args.insert(args.end(), mine.begin(), mine.end());
            if (*mem) args.push_back(mem);
            auto r = RunMervapm(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(test::Unix(ReadFile(dir / "out.txt")), expected) << gnu << " " << mem;
        }
    }
}

}  // namespace
}  // namespace merva

namespace merva {
namespace {

// Enough records that the last merge pass is split by key ranges across threads; few distinct
// keys, so equal records straddle the split points and must still come out in input order.
TEST(SortEndToEnd, SplitMergeKeepsOrderAndStability) {
    if (test::Shell("command -v sort >/dev/null").status != 0) GTEST_SKIP() << "no sort(1)";
    std::mt19937_64 rng(77);
    std::string data;
    for (int i = 0; i < 400000; ++i) {
        // The line number in the last field makes every line unique, so two equal keys that change
        // places show up in the bytes. A line takes 20 characters and a NUL, within the 32; all of
        // them come to 8 MB, about four times the -m2M budget.
        char line[32];
        std::snprintf(line, sizeof line, "k%02d %06d %08d\n", static_cast<int>(rng() % 12),
                      static_cast<int>(rng() % 1000000), i);
        data += line;
    }
    TempDir dir;
    WriteFile(dir / "in.txt", data);
    struct Variant {
        std::vector<std::string> mine;
        std::string gnu;
    };
    const std::vector<Variant> variants = {
        {{"-k1:3"}, "-k1.1,1.3"},
        {{"-k1:3:d", "-k5:6:n"}, "-k1.1,1.3r -k1.5,1.10n"},
    };
    for (const auto& v : variants) {
        std::string cmd = "LC_ALL=C sort -s -t \"$(printf '\\001')\" " + v.gnu + " " +
                          dir / "in.txt" + " > " + dir / "gnu.txt";
        ASSERT_EQ(test::Shell(cmd).status, 0);
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-r30", "-m2M",
                                      "-t" + dir.path()};
        args.insert(args.end(), v.mine.begin(), v.mine.end());
        auto r = RunMervapm(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared inside EXPECT_TRUE so that a failure prints the key options and not two files
        // of 8 MB.
        EXPECT_TRUE(test::Unix(ReadFile(dir / "out.txt")) == ReadFile(dir / "gnu.txt")) << v.gnu;
    }
}

}  // namespace
}  // namespace merva

namespace merva {
namespace {

// The key rows carry eight keys: a ninth is dropped with a warning, and the sort still runs on
// the first eight (here the ninth would have reversed the order).
TEST(SortEndToEnd, NinthKeyIsDroppedWithAWarning) {
    TempDir dir;
    WriteFile(dir / "in.txt", "b1\na2\nc3\n");
    std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c"};
    // Column 3 lies just past the two characters of each line, so these keys find nothing to tell
    // the lines apart.
    for (int i = 0; i < 8; ++i) args.push_back("-k3:1");  // equal everywhere
    args.push_back("-k1:1:d");
    auto r = RunMervapm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so the warning must come once and alone. Had the
    // ninth key counted, the order would be c3, b1, a2.
    EXPECT_EQ(r.err, "mervapm: warning: only the first eight keys are used\n");
    EXPECT_EQ(ReadFile(dir / "out.txt"), "b1\r\na2\r\nc3\r\n") << "input order: all eight keys tie";
}

}  // namespace
}  // namespace merva
