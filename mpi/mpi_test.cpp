// mervapm-mpi under real mpirun jobs of 1 to 6 ranks on this host, over shared memory and over
// TCP: every output byte for byte the single program's, every failure the single program's
// code and message, shown once, with nothing of the sort left behind.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace merva::test {
namespace {

enum class Btl { SharedMemory, Tcp };

std::vector<std::string> Mpirun(int ranks, Btl btl, const std::vector<std::string>& env = {}) {
    // rtc_hwloc_vmhole: see OnHosts.
    std::vector<std::string> argv{MERVA_MPIEXEC, "-q", "--allow-run-as-root", "--oversubscribe",
                                  "-np", std::to_string(ranks), "--mca", "rtc_hwloc_vmhole", "none"};
    if (btl == Btl::Tcp) {
        for (const char* a : {"--mca", "btl", "tcp,self"}) argv.push_back(a);
    } else {
        for (const char* a : {"--mca", "btl", "vader,self"}) argv.push_back(a);
    }
    for (const auto& e : env) {
        argv.push_back("-x");
        argv.push_back(e.substr(0, e.find('=')));
    }
    argv.push_back(MERVA_MPI_BINARY);
    return argv;
}

RunResult RunMpi(int ranks, Btl btl, const std::vector<std::string>& args,
                 const std::string& cwd = "", const std::vector<std::string>& env = {}) {
    auto argv = Mpirun(ranks, btl, env);
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd, env);
}

std::size_t Count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Records "NNNNNNNN word..." with a numeric, a text and a mixed-case part, some negative numbers
// and float fields; `seed` fixes them.
std::string Mixed(std::size_t lines, uint64_t seed, const char* eol = "\n") {
    std::mt19937_64 g(seed);
    std::string s;
    char buf[64];
    for (std::size_t i = 0; i < lines; ++i) {
        const long v = static_cast<long>(g() % 2000000) - 1000000;
        std::snprintf(buf, sizeof buf, "%8ld %+.3e ", v, (static_cast<double>(g() % 100000) - 5e4) / 7.0);
        s += buf;
        s += Letters(g() % 24, g());
        s += eol;
    }
    return s;
}

// Every record's first three columns the same; the rest tells the records apart.
std::string AllEqualKeys(std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += "KEY" + std::to_string(lines - i) + "\n";
    return s;
}

// Nine records in ten under one key, the rest spread.
std::string Skewed(std::size_t lines, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) {
        if (g() % 10 != 0)
            s += "hot " + Letters(8, g()) + "\n";
        else
            s += Letters(3, g()) + " " + Letters(8, g()) + "\n";
    }
    return s;
}

// Short lines around a few lines longer than a rank's whole share.
std::string LongLines() {
    std::string s;
    for (int i = 0; i < 40; ++i) {
        s += Letters(5, static_cast<uint64_t>(i)) + "\n";
        if (i % 13 == 3) s += Letters(60000 + static_cast<std::size_t>(i), 99u + i) + "\n";
    }
    return s;
}

// CR LF lines, a lone CR inside a record and at the end of one, a last line without a line end
// and a final Ctrl-Z.
std::string CrLf(std::size_t lines) {
    std::string s = Mixed(lines, 5, "\r\n");
    s += "a\rb lone CR\r\n";
    s += "ends in CR\r\r\n";
    s += "zz last without line end\x1a";
    return s;
}

struct SortCase {
    const char* name;
    std::function<std::string()> input;
    std::vector<std::string> args;  // besides the file names and -c
    std::vector<std::string> gnu;   // GNU sort's arguments for the same order, or empty
};

class MpiSort : public ::testing::Test {
protected:
    // Sorts the case's input with the single program and with ranks ranks, compares the bytes.
    void Check(const SortCase& c, int ranks, Btl btl, const std::vector<std::string>& env = {},
               const std::string& expectInTrace = "") {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(ranks) + " ranks over " +
                     (btl == Btl::Tcp ? "TCP" : "shared memory"));
        TempDir dir;
        const std::string in = dir / "in.txt";
        WriteFile(in, input_);
        std::vector<std::string> one{in, dir / "one.srt"};
        one.insert(one.end(), c.args.begin(), c.args.end());
        one.push_back("-c");
        const RunResult single = RunMervapm(one);
        ASSERT_EQ(single.status, 0) << single.err;
        std::vector<std::string> many{in, dir / "many.srt"};
        many.insert(many.end(), c.args.begin(), c.args.end());
        many.push_back("-c");
        const RunResult r = RunMpi(ranks, btl, many, "", env);
        ASSERT_EQ(r.status, 0) << Describe(r);
        if (!expectInTrace.empty()) {
            EXPECT_NE(r.err.find(expectInTrace), std::string::npos) << r.err;
        }
        const std::string expect = ReadFile(dir / "one.srt");
        EXPECT_TRUE(ReadFile(dir / "many.srt") == expect) << "outputs differ";
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "many.srt", "one.srt"}));
        if (!c.gnu.empty()) {
            std::string cmd = "LC_ALL=C sort -s";
            for (const auto& a : c.gnu) cmd += " '" + a + "'";
            const RunResult g = Shell(cmd + " < '" + in + "'");
            ASSERT_EQ(g.status, 0) << g.err;
            EXPECT_TRUE(Unix(expect) == g.out) << "GNU sort orders otherwise";
        }
    }
    std::string input_;
};

const std::vector<SortCase>& Cases() {
    static const std::vector<SortCase> cases = {
        {"text key", [] { return Mixed(20000, 1); }, {"-k1:8", "--longest"}, {"-k1.1,1.8"}},
        {"descending text", [] { return Mixed(20000, 2); }, {"-k12:5:d", "--longest"},
         {"-k1.12,1.16r"}},
        {"case-insensitive", [] { return Mixed(20000, 3); }, {"-k23:8:i", "--longest"}, {}},
        {"long integer", [] { return Mixed(20000, 4); }, {"-k1:8:n", "--longest"}, {}},
        {"floating point", [] { return Mixed(20000, 5); }, {"-k10:10:fd", "--longest"}, {}},
        {"two keys", [] { return Mixed(20000, 6); }, {"-k23:1", "-k1:8:nd", "--longest"}, {}},
        {"whole record", [] { return Mixed(20000, 7); }, {"--longest"}, {}},
        {"all keys equal", [] { return AllEqualKeys(30000); }, {"-k1:3", "--longest"},
         {"-k1.1,1.3"}},
        {"nine in ten under one key", [] { return Skewed(30000, 8); }, {"-k1:3", "--longest"},
         {"-k1.1,1.3"}},
        {"empty input", [] { return std::string(); }, {"-r10"}, {}},
        {"fewer lines than ranks", [] { return std::string("b\nc\na\n"); }, {}, {}},
        {"lines longer than a share", [] { return LongLines(); }, {"--longest", "-k1:4"}, {}},
        {"CR LF input", [] { return CrLf(5000); }, {"--longest", "-k1:8:n"}, {}},
        {"LF output", [] { return Mixed(5000, 9); }, {"--longest", "--lf", "-k1:8"}, {}},
        {"given record length", [] { return Mixed(5000, 10); }, {"-r60", "-k2:7:n"}, {}},
    };
    return cases;
}

// Each case once over shared memory and once over TCP, on rank counts that differ between the
// two and from case to case, so that 1 to 6 ranks all meet several kinds of input.
TEST_F(MpiSort, EveryCaseMatchesTheProgram) {
    int i = 0;
    for (const auto& c : Cases()) {
        input_ = c.input();
        Check(c, 1 + i % 6, Btl::SharedMemory);
        Check(c, 1 + (i + 3) % 6, Btl::Tcp);
        ++i;
    }
}

TEST_F(MpiSort, EveryRankCountOnBothTransports) {
    const SortCase& c = Cases()[8];
    input_ = c.input();
    for (int ranks = 1; ranks <= 6; ++ranks)
        for (Btl btl : {Btl::SharedMemory, Btl::Tcp}) Check(c, ranks, btl);
}

// A small -m sends each rank's share through its work file; the engine's trace shows its runs.
TEST_F(MpiSort, SharesLargerThanTheBudgetGoThroughWorkFiles) {
    const SortCase c{"through work files", [] { return Mixed(60000, 11); },
                     {"-k1:8:n", "--longest", "-m300K"}, {}};
    input_ = c.input();
    Check(c, 3, Btl::SharedMemory, {"MERVA_TRACE=1"}, "writing runs");
    Check(c, 2, Btl::Tcp, {"MERVA_TRACE=1"}, "writing runs");
}

TEST_F(MpiSort, ReplacesAnExistingOutputOrWhereALinkLeadsAndRefusesAFifo) {
    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, Mixed(3000, 12));
    const RunResult single = RunMervapm({in, dir / "one.srt", "--longest", "-c"});
    ASSERT_EQ(single.status, 0) << single.err;
    WriteFile(dir / "out.srt", "old\n");
    ::chmod((dir / "out.srt").c_str(), 0640);
    RunResult r = RunMpi(4, Btl::SharedMemory, {in, dir / "out.srt", "--longest", "-c"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(ReadFile(dir / "out.srt") == ReadFile(dir / "one.srt"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.srt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An output that is a link: the file it leads to is replaced, the link stays.
    ASSERT_EQ(::symlink("out.srt", (dir / "link").c_str()), 0);
    WriteFile(dir / "out.srt", "old\n");
    r = RunMpi(2, Btl::Tcp, {in, dir / "link", "--longest", "-c"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    struct stat ls {};
    ASSERT_EQ(::lstat((dir / "link").c_str(), &ls), 0);
    EXPECT_TRUE(S_ISLNK(ls.st_mode));
    EXPECT_TRUE(ReadFile(dir / "out.srt") == ReadFile(dir / "one.srt"));
    // A FIFO (as a device) cannot take the ranks' writes at offsets, and stays what it is.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    r = RunMpi(3, Btl::SharedMemory, {in, dir / "fifo", "--longest", "-c"});
    EXPECT_EQ(r.status, 17) << Describe(r);
    EXPECT_EQ(Count(r.err, "mervapm: Unable to create output file"), 1u) << r.err;
    struct stat fs {};
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &fs), 0);
    EXPECT_TRUE(S_ISFIFO(fs.st_mode));
    ::unlink((dir / "fifo").c_str());
    ::unlink((dir / "link").c_str());
    // The input sorted onto itself.
    r = RunMpi(3, Btl::SharedMemory, {in, in, "--longest", "-c"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(ReadFile(in) == ReadFile(dir / "one.srt"));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "one.srt", "out.srt"}));
}

// What only the program does (checking, merging, dropping equal records, several inputs, showing
// the keys) is refused before any rank reads, and the output stays as it was.
TEST_F(MpiSort, TheProgramsOwnModesAreBadArguments) {
    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, Mixed(300, 3));
    WriteFile(dir / "out.srt", "old\n");
    const std::vector<std::vector<std::string>> cases = {
        {"--check"}, {"--merge"}, {"--unique"}, {"--show-keys"}, {in, "--output=" + dir / "out.srt"},
        {"--compress"}, {"--compress=zstd"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{in, dir / "out.srt", "-c"};
        if (c.size() > 1) args = {in, "-c"};
        args.insert(args.end(), c.begin(), c.end());
        const RunResult r = RunMpi(2, Btl::SharedMemory, args);
        EXPECT_EQ(r.status, 2) << c[0] << Describe(r);
        EXPECT_EQ(Count(r.err, "is for mervapm, not across ranks"), 1u) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.srt"), "old\n");
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "out.srt"}));
}

// On a terminal (here a pseudo-terminal that `script` makes), rank 0 draws the job's progress
// line through mpirun; --quiet, or no terminal, draws none.
TEST_F(MpiSort, RankZeroDrawsTheProgressLineOnTheLaunchersTerminal) {
    if (Shell("command -v script").status != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, Mixed(50000, 18));
    const RunResult one = RunMervapm({in, dir / "one.srt", "--longest", "-c"});
    ASSERT_EQ(one.status, 0) << one.err;
    std::string mpirun;
    for (const auto& a : Mpirun(3, Btl::SharedMemory)) mpirun += "'" + a + "' ";
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "default");
        const std::string cmd = mpirun + "'" + in + "' '" + (dir / "many.srt") + "' --longest -c" +
                                (quiet ? " --quiet" : "");
        const RunResult r = Shell("script -qec \"" + cmd + "\" /dev/null");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Count(r.out, "\rmervapm: ") > 0, !quiet) << r.out;
        if (!quiet) {
            EXPECT_NE(r.out.find("%"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(ReadFile(dir / "many.srt") == ReadFile(dir / "one.srt"));
    }
    // Without a terminal, as in every other test here, standard error stays empty.
    const RunResult plain = RunMpi(3, Btl::SharedMemory, {in, dir / "many.srt", "--longest", "-c"});
    ASSERT_EQ(plain.status, 0) << Describe(plain);
    EXPECT_EQ(plain.err, "");
}

// Failures: one rank (or every rank) fails at a chosen phase; the job has the single program's
// code and message, printed once, an existing output unchanged and no file of the sort left in
// the output's directory or the work directory.
struct FailCase {
    const char* name;
    int ranks;
    std::vector<std::string> env;  // the seams, and the rank they act in
    std::vector<std::string> extra;  // arguments besides input, output, -t, -c
    int code;
    std::string message;  // the first line on standard error, without "mervapm: "
    std::string detail;   // a part of the second line, or empty
};

class MpiFailure : public ::testing::Test {
protected:
    void Expect(const FailCase& c, const std::string& input, Btl btl) {
        SCOPED_TRACE(c.name);
        TempDir dir, work;
        const std::string in = dir / "in.txt";
        WriteFile(in, input);
        WriteFile(dir / "out.srt", "kept\n");
        const FileSnapshot before = Snapshot(dir / "out.srt");
        std::vector<std::string> args{in, dir / "out.srt", "-t" + work.path()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("-c");
        const RunResult r = RunMpi(c.ranks, btl, args, "", c.env);
        EXPECT_EQ(r.status, c.code) << Describe(r);
        EXPECT_EQ(Count(r.err, "mervapm: " + c.message), 1u) << r.err;
        if (!c.detail.empty()) {
            EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
        }
        EXPECT_EQ(Snapshot(dir / "out.srt"), before);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "out.srt"}));
        EXPECT_TRUE(work.List().empty());
    }
};

// What the parser writes (the version, the usage text) comes once, as from the single program.
TEST_F(MpiFailure, TheCommandLineIsAnsweredOnceAsTheProgramAnswersIt) {
    const std::vector<std::vector<std::string>> lines = {{"--version"}, {"-h"}, {"-r8O", "x"},
                                                         {"--help"}};
    for (const auto& args : lines) {
        SCOPED_TRACE(args[0]);
        const RunResult one = RunMervapm(args);
        const RunResult many = RunMpi(4, Btl::SharedMemory, args);
        EXPECT_EQ(many.status, one.status) << Describe(many);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.err, one.err);
    }
}

TEST_F(MpiFailure, AnyRankFailingInAnyPhaseEndsTheJobWithItsCode) {
    const std::string data = Mixed(20000, 13);
    // What the single program says when its sort area cannot be had.
    TempDir probe;
    WriteFile(probe / "in.txt", data);
    const RunResult alloc = RunMervapm({probe / "in.txt", probe / "o", "--longest", "-c"}, "",
                                       {"MERVA_FAIL_ALLOC=scan"});
    ASSERT_NE(alloc.status, 0);
    const std::string allocMsg = Headline(alloc.err).substr(9);
    std::string tooLong;
    for (uint64_t i = 0; i < 20000; ++i) tooLong += Letters(10, i) + "\n";
    tooLong += std::string(500, 'x') + "\n";
    for (uint64_t i = 0; i < 100; ++i) tooLong += Letters(10, i) + "\n";
    const std::size_t tooLongRecord = 20001;

    const std::vector<FailCase> cases = {
        {"bad key, every rank", 4, {}, {"-kx1"}, 2, "Bad Argument: -kx1", ""},
        {"input unreadable at the start", 3, {"MERVA_MPI_SEAM_RANK=1", "MERVA_MPI_FAIL=open"},
         {"--longest"}, 10, "Error: I/O error on input file", "in.txt"},
        {"read error in the first pass", 5, {"MERVA_MPI_SEAM_RANK=4", "MERVA_MPI_FAIL=scan"},
         {"--longest"}, 10, "Error: I/O error on input file", "in.txt"},
        {"work disk full in the exchange", 4, {"MERVA_MPI_SEAM_RANK=2", "MERVA_MPI_FAIL=exchange"},
         {"--longest"}, 19, "I/O error on intermediate file", "No space left"},
        {"no memory in one rank's sort", 3, {"MERVA_MPI_SEAM_RANK=1", "MERVA_FAIL_ALLOC=scan"},
         {"--longest"}, alloc.status, allocMsg, ""},
        {"output not durable", 4, {"MERVA_MPI_SEAM_RANK=3", "MERVA_MPI_FAIL=sync"},
         {"--longest"}, 12, "I/O error on output file", "out.srt"},
        {"rename refused", 2, {"MERVA_MPI_SEAM_RANK=0", "MERVA_MPI_FAIL=commit"},
         {"--longest"}, 12, "I/O error on output file", "out.srt"},
    };
    int i = 0;
    for (const auto& c : cases) Expect(c, data, i++ % 2 ? Btl::Tcp : Btl::SharedMemory);

    // A record over the record length in the last rank's share: the record's number counts
    // from the start of the whole input, as the single program counts it.
    WriteFile(probe / "in.txt", tooLong);
    const RunResult one = RunMervapm({probe / "in.txt", probe / "o", "-c"});
    ASSERT_EQ(one.status, 1) << one.err;
    const std::string detail = one.err.substr(one.err.find('\n') + 1);
    ASSERT_NE(detail.find("record " + std::to_string(tooLongRecord)), std::string::npos) << detail;
    Expect({"record too long", 4, {}, {}, 1, "Error: Maximum Record length exceeded in record",
            detail.substr(9, detail.size() - 10)},
           tooLong, Btl::SharedMemory);

    // A missing input and a work directory that is not there fail in every rank alike, as
    // they fail in the single program.
    TempDir dir;
    WriteFile(dir / "in.txt", data);
    const std::vector<std::vector<std::string>> alike = {
        {dir / "none.txt", dir / "o", "-c"},
        {dir / "in.txt", dir / "o", "-t" + dir / "nowhere", "--longest", "-c"},
    };
    for (const auto& args : alike) {
        const RunResult one = RunMervapm(args);
        ASSERT_NE(one.status, 0);
        const RunResult many = RunMpi(3, Btl::Tcp, args);
        EXPECT_EQ(many.status, one.status) << Describe(many);
        EXPECT_EQ(Count(many.err, Headline(one.err)), 1u) << many.err;
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt"}));
    }
}

// Too little room for the output or the ranks' staging files, on small file systems: the same
// checks, codes and messages as the single program's, with nothing left on either.
TEST_F(MpiFailure, TooLittleDiskFailsAsTheProgramFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    TempDir dir;
    WriteFile(dir / "in.txt", Mixed(40000, 19));  // about 1.4 MB
    struct Room {
        const char* name;
        const char* size;
        bool outputThere, workThere;
    };
    const Room rooms[] = {
        {"output on 1 MB", "1M", true, false},
        {"output and staging on 2 MB", "2M", true, false},
        {"work directory of 1 MB", "1M", false, true},
        {"output and work directory on 2 MB", "2M", true, true},
    };
    for (const auto& room : rooms) {
        SCOPED_TRACE(room.name);
        const std::string small = dir / "small";
        ::mkdir(small.c_str(), 0755);
        ASSERT_EQ(Shell("mount -t tmpfs -o size=" + std::string(room.size) + " tmpfs '" + small +
                        "'").status, 0);
        std::vector<std::string> args{dir / "in.txt",
                                      room.outputThere ? small + "/out" : dir / "out", "--longest",
                                      "-c"};
        if (room.workThere) args.push_back("-t" + small);
        const RunResult one = RunMervapm(args);
        const RunResult many = RunMpi(3, Btl::SharedMemory, args);
        EXPECT_NE(one.status, 0) << one.err;
        EXPECT_EQ(many.status, one.status) << Describe(many);
        EXPECT_EQ(Count(many.err, Headline(one.err)), 1u) << many.err;
        EXPECT_EQ(Shell("ls -A '" + small + "'").out, "");
        Shell("umount '" + small + "'");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "small"}));
        ::rmdir(small.c_str());
    }
}

// A signal to one rank, or one rank killed, while the others wait for it: every rank ends, and
// nothing of the sort stays, whichever rank it was and whatever it had written.
TEST_F(MpiFailure, ASignalledOrKilledRankEndsEveryRankAndLeavesNothing) {
    struct Case {
        const char* name;
        int ranks;
        int rank;
        const char* phase;
        int sig;
    };
    const Case cases[] = {
        {"SIGTERM to rank 1 before the exchange", 3, 1, "exchange", SIGTERM},
        {"SIGINT to rank 0 while choosing splitters", 3, 0, "split", SIGINT},
        {"rank 2 killed after writing its part", 4, 2, "durable", SIGKILL},
        {"rank 0 killed after writing its part", 2, 0, "durable", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, work, pids;
        const std::string in = dir / "in.txt";
        WriteFile(in, Mixed(20000, 15));
        WriteFile(dir / "out.srt", "kept\n");
        const FileSnapshot before = Snapshot(dir / "out.srt");
        const std::vector<std::string> env{"MERVA_MPI_SEAM_RANK=" + std::to_string(c.rank),
                                           std::string("MERVA_MPI_PAUSE=") + c.phase,
                                           "MERVA_MPI_PID_DIR=" + pids.path()};
        std::thread killer([&] {
            const std::string pidFile = pids / ("rank" + std::to_string(c.rank) + ".pid");
            for (int i = 0; i < 300 && !Exists(pidFile); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const long pid = std::atol(ReadFile(pidFile).c_str());
            if (pid > 0) ::kill(static_cast<pid_t>(pid), c.sig);
        });
        const RunResult r = RunMpi(c.ranks, Btl::SharedMemory,
                                   {in, dir / "out.srt", "-t" + work.path(), "--longest", "-c"},
                                   "", env);
        killer.join();
        EXPECT_NE(r.status, 0) << Describe(r);
        EXPECT_EQ(Snapshot(dir / "out.srt"), before);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "out.srt"}));
        EXPECT_TRUE(work.List().empty());
    }
}

// Three hosts made of network namespaces on this machine, joined by a bridge; mpirun, started in
// the first, starts one rank in each through an rsh agent, so every record that changes rank
// crosses TCP between hosts. The namespaces go with the fixture.
class MpiHosts : public ::testing::Test {
protected:
    void SetUp() override {
        const RunResult can = test::Run({kScript, "check"});
        if (can.status != 0) GTEST_SKIP() << "no network namespaces: " << can.out;
        const RunResult up = test::Run({kScript, "up", net_.path()});
        ASSERT_EQ(up.status, 0) << up.err;
        made_ = true;
        tag_ = ReadFile(net_ / "names");
        tag_.erase(tag_.find_last_not_of('\n') + 1);
    }
    void TearDown() override {
        if (made_) test::Run({kScript, "down", net_.path()});
    }
    RunResult OnHosts(const std::vector<std::string>& command,
                      const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv{"/usr/bin/env", "ip", "netns", "exec", tag_ + "-h1", MERVA_MPIEXEC,
                                      "-q", "--allow-run-as-root", "--hostfile", net_ / "hosts",
                                      "-np", "3", "--map-by", "node",
                                      "--mca", "plm_rsh_agent", net_ / "agent",
                                      "--mca", "btl", "tcp,self",
                                      "--mca", "btl_tcp_if_include", "10.213.0.0/24",
                                      "--mca", "oob_tcp_if_include", "10.213.0.0/24",
                                      // The daemons' topology in shared memory at a hole of
                                      // their address space crashed a daemon now and then on a
                                      // busy machine (inside the MPI library): each reads its own.
                                      "--mca", "rtc_hwloc_vmhole", "none"};
        std::vector<std::string> env{"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        for (const auto& e : env) {
            argv.push_back("-x");
            argv.push_back(e.substr(0, e.find('=')));
        }
        argv.insert(argv.end(), command.begin(), command.end());
        return test::Run(argv, "", env);
    }
    static constexpr const char* kScript = MERVA_SOURCE_DIR "/mpi/tests/netns_hosts.sh";
    TempDir net_;
    std::string tag_;
    bool made_ = false;
};

TEST_F(MpiHosts, ThreeHostsSortAsOneAndFailAsOne) {
    // The ranks really are on three hosts: three network namespaces.
    const RunResult where = OnHosts({"/bin/readlink", "/proc/self/ns/net"});
    ASSERT_EQ(where.status, 0) << Describe(where);
    std::vector<std::string> seen;
    for (std::size_t at = 0, nl; (nl = where.out.find('\n', at)) != std::string::npos; at = nl + 1)
        seen.push_back(where.out.substr(at, nl - at));
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 3u) << where.out;
    EXPECT_TRUE(seen[0] != seen[1] && seen[1] != seen[2]) << where.out;

    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, Mixed(40000, 16) + Skewed(20000, 17));
    for (const auto& keys :
         {std::vector<std::string>{"-k1:8:n"}, {"-k23:3:i", "-k10:10:fd"}}) {
        std::vector<std::string> args{in, dir / "one.srt", "--longest", "-c"};
        args.insert(args.end(), keys.begin(), keys.end());
        const RunResult one = RunMervapm(args);
        ASSERT_EQ(one.status, 0) << one.err;
        args[1] = dir / "many.srt";
        args.insert(args.begin(), MERVA_MPI_BINARY);
        const RunResult many = OnHosts(args);
        ASSERT_EQ(many.status, 0) << Describe(many);
        EXPECT_TRUE(ReadFile(dir / "many.srt") == ReadFile(dir / "one.srt"));
    }

    // A failure on the third host reaches the first, whose rank 0 reports it once.
    WriteFile(dir / "many.srt", "kept\n");
    const FileSnapshot before = Snapshot(dir / "many.srt");
    const RunResult failed = OnHosts({MERVA_MPI_BINARY, in, dir / "many.srt", "--longest", "-c"},
                                     {"MERVA_MPI_SEAM_RANK=2", "MERVA_MPI_FAIL=exchange"});
    EXPECT_EQ(failed.status, 19) << Describe(failed);
    EXPECT_EQ(Count(failed.err, "mervapm: I/O error on intermediate file"), 1u) << failed.err;
    EXPECT_EQ(Snapshot(dir / "many.srt"), before);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.txt", "many.srt", "one.srt"}));
}

}  // namespace
}  // namespace merva::test
