// Streams as input and output, through the real program: standard input, pipes, FIFOs, devices
// and generated files are sorted with the same bytes as the same data in a plain file, in
// memory and through the work file, against GNU sort; standard output is written directly; a
// reader that goes away ends the program by SIGPIPE (or, when the caller ignores it, is an output
// error); an interrupt while a stream is read
// leaves nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace merva {
namespace {

using test::Exists;
using test::Have;
using test::Litter;
using test::ReadFile;
using test::RunMervapm;
using test::RunResult;
using test::Shell;
using test::TempDir;
using test::WriteFile;

const std::string kM = MERVA_BINARY;

// Fixed-width lines: four letters, a right-aligned number in columns 5-7, twenty letters. No
// key reaches past a line end, where GNU sort and we differ by design.
std::string Lines(std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(n * 29);
    char num[8];
    for (std::size_t i = 0; i < n; ++i) {
        for (int j = 0; j < 4; ++j) s += static_cast<char>('a' + rng() % 6);
        std::snprintf(num, sizeof num, "%3d", static_cast<int>(rng() % 1100) - 99);
        s += num;
        for (int j = 0; j < 20; ++j) s += static_cast<char>('A' + rng() % 26);
        s += '\n';
    }
    return s;
}

// GNU sort's order of a file, with our line ends.
std::string GnuSorted(const TempDir& dir, const std::string& file, const std::string& keys) {
    auto r = Shell("LC_ALL=C sort -s " + keys + " " + file + " | sed 's/$/\\r/' > " +
                   dir / "gnu.out");
    if (r.status != 0) throw std::runtime_error("sort(1) failed");
    return ReadFile(dir / "gnu.out");
}


// The same sort fed five ways: a pipe into "-", a plain file redirected into "-", a compressed
// file through zcat, a FIFO, and the plain file by name. Every way gives GNU sort's bytes, in
// memory and through the work file.
TEST(StreamInput, EveryWayInGivesTheBytesOfTheFile) {
    if (!Have("sort") || !Have("zcat") || !Have("gzip")) GTEST_SKIP() << "no sort, zcat or gzip";
    TempDir dir;
    const std::string in = dir / "in.txt";
    WriteFile(in, Lines(120000, 7));  // 3.4 MB: over the -m1M budget, within the automatic one
    ASSERT_EQ(Shell("gzip -c " + in + " > " + in + ".gz").status, 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::string ours, gnu;
    } keys[] = {{"-k1:10", "-k1.1,1.10"}, {"-k5:3:n", "-k1.5,1.7n"}, {"-k8:3:d -k1:4:i", "-k1.8,1.10r -k1.1,1.4f"}};
    for (const auto& k : keys) {
        const std::string expected = GnuSorted(dir, in, k.gnu);
        for (const char* mem : {"", "-m1M"}) {
            const std::string opts = " -c " + k.ours + " " + mem + " -t" + dir.path();
            const std::string out = dir / "out.txt";
            const std::string ways[] = {
                "cat " + in + " | " + kM + " - " + out + opts,
                kM + " - " + out + opts + " < " + in,
                "zcat " + in + ".gz | " + kM + " - " + out + opts,
                "(cat " + in + " > " + dir / "fifo" + " &) ; " + kM + " " + dir / "fifo" + " " + out + opts,
                kM + " " + in + " " + out + opts,
            };
            for (const auto& cmd : ways) {
                SCOPED_TRACE(cmd);
                ::unlink(out.c_str());
                RunResult r = Shell(cmd);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(ReadFile(out) == expected);
                EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
            }
        }
    }
}

// "-" as the output writes standard output: where it stands, nothing renamed over it, and a file
// that happens to be called "-" is neither written nor, on a failure, removed.
TEST(StreamOutput, DashWritesStandardOutputDirectly) {
    if (!Have("sort")) GTEST_SKIP() << "no sort";
    TempDir dir;
    const std::string data = Lines(5000, 3);
    WriteFile(dir / "in.txt", data);
    WriteFile(dir / "-", "not ours\n");
    const std::string expected = GnuSorted(dir, dir / "in.txt", "-k1.5,1.7n");
    for (const char* mem : {"", "-m64K"}) {
        SCOPED_TRACE(*mem ? mem : "one pass");
        const std::string m = kM + " " + mem + " -c -k5:3:n ";
        const struct {
            std::string cmd;
            std::string prefix;  // what was in the output before us
        } cases[] = {
            {"cd " + dir.path() + " && " + m + "- < in.txt > out.txt", ""},  // "-" the only name
            {"cd " + dir.path() + " && " + m + "- - < in.txt > out.txt", ""},
            {"cd " + dir.path() + " && " + m + "in.txt - > out.txt", ""},
            {"cd " + dir.path() + " && (echo header; " + m + "in.txt -) > out.txt", "header\n"},
            {"cd " + dir.path() + " && echo log > out.txt && " + m + "in.txt - >> out.txt", "log\n"},
            {"cd " + dir.path() + " && cat in.txt | " + m + "- - | cat > out.txt", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.cmd);
            RunResult r = Shell(c.cmd);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "out.txt") == c.prefix + expected);
            EXPECT_EQ(ReadFile(dir / "-"), "not ours\n");
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
    }
    // A failed sort to standard output leaves the file called "-" alone too.
    RunResult r = Shell("cd " + dir.path() + " && " + kM + " in.txt - -c -r5 > out.txt");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(ReadFile(dir / "-"), "not ours\n");
}

// On a terminal the sorted lines are not overdrawn by the progress line.
TEST(StreamOutput, NoProgressLineOverTheOutputOnATerminal) {
    if (!Have("script")) GTEST_SKIP() << "no script(1)";
    TempDir dir;
    std::string data;
    for (int i = 0; i < 20000; ++i) data += std::to_string(10000 + (i * 7919) % 20000) + "\n";
    WriteFile(dir / "in.txt", data);
    auto tty = test::Run({"/usr/bin/script", "-qec", kM + " " + dir / "in.txt" + " - -c", "/dev/null"});
    ASSERT_EQ(tty.status, 0) << tty.out;
    EXPECT_EQ(tty.out.find("mervapm: "), std::string::npos);
    const std::string first = "10000\r\r\n10001\r\r\n";  // CR LF, and the terminal's CR
    EXPECT_EQ(tty.out.substr(0, first.size()), first);
}

// `| head`: once the reader has what it wants and goes, the program removes its files and ends
// by SIGPIPE without a message, as filters do; head has the first lines of the result.
TEST(StreamOutput, AReaderThatGoesEndsTheProgramQuietlyBySigpipe) {
    if (!Have("sort") || !Have("head")) GTEST_SKIP() << "no sort or head";
    TempDir dir;
    WriteFile(dir / "in.txt", Lines(150000, 11));
    const std::string expected = GnuSorted(dir, dir / "in.txt", "-k1.1,1.10");
    const std::string first5 = expected.substr(0, 5 * 29);
    const std::string feed = Have("pv") ? "pv -q " : "cat ";
    for (const char* mem : {"", "-m1M"}) {
        SCOPED_TRACE(*mem ? mem : "one pass");
        RunResult r = Shell("{ " + feed + dir / "in.txt" + " | " + kM + " - - -c -k1:10 " + mem +
                            " -t" + dir.path() + " 2> " + dir / "err.txt" + "; echo $? > " +
                            dir / "status" + "; } | head -n 5 > " + dir / "head.txt");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ReadFile(dir / "status"), std::to_string(128 + SIGPIPE) + "\n");
        EXPECT_EQ(ReadFile(dir / "err.txt"), "");
        EXPECT_TRUE(ReadFile(dir / "head.txt") == first5);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

// A caller that ignores SIGPIPE (`trap '' PIPE`) asks for the write error: code 12 with its
// reason, after the same clean-up, on both paths.
TEST(StreamOutput, AReaderGoneWithSigpipeIgnoredIsAnOutputError) {
    if (!Have("head")) GTEST_SKIP() << "no head";
    TempDir dir;
    WriteFile(dir / "in.txt", Lines(150000, 12));
    for (const char* mem : {"", "-m1M"}) {
        SCOPED_TRACE(*mem ? mem : "one pass");
        RunResult r = Shell("trap '' PIPE; { " + kM + " " + dir / "in.txt" + " - -c -k1:10 " + mem +
                            " -t" + dir.path() + " 2> " + dir / "err.txt" + "; echo $? > " +
                            dir / "status" + "; } | head -n 1 > " + dir / "head.txt");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ReadFile(dir / "status"), "12\n");
        EXPECT_EQ(ReadFile(dir / "err.txt"),
                  "mervapm: I/O error on output file\nmervapm: -: Broken pipe\n");
        EXPECT_EQ(ReadFile(dir / "head.txt").size(), 29u);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

// The program with its standard input from a pipe the test holds.
struct Fed {
    pid_t pid = -1;
    int in = -1;  // the pipe's write end

    explicit Fed(const std::vector<std::string>& args) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv{kM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGINT, SIG_DFL);
            ::dup2(p[0], 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(p[0]);
        in = p[1];
    }
    void Write(const std::string& data) {
        for (std::size_t at = 0; at < data.size();) {
            ssize_t n = ::write(in, data.data() + at, data.size() - at);
            if (n <= 0) throw std::runtime_error("write");
            at += static_cast<std::size_t>(n);
        }
    }
    void Close() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    int Wait() {
        Close();
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return st;
    }
    ~Fed() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
    }
};

// Waits (at most a minute) until a work-file name appears in dir; true when it did.
bool SpoolAppears(const std::string& dir) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (!Litter(dir).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// While the stream is still open nothing but the spool can be in the work directory: the work
// file is made only once the input has ended.
TEST(StreamInput, MoreThanTheBudgetIsSpooledIntoTheWorkDirectory) {
    if (!Have("sort")) GTEST_SKIP() << "no sort";
    TempDir dir, work;
    const std::string data = Lines(100000, 5);
    WriteFile(dir / "in.txt", data);
    const std::string expected = GnuSorted(dir, dir / "in.txt", "-k1.1,1.10");
    Fed f({"-", dir / "out.txt", "-c", "-k1:10", "-m1M", "-t" + work.path()});
    f.Write(data);
    ASSERT_TRUE(SpoolAppears(work.path()));
    const auto spool = Litter(work.path());
    ASSERT_EQ(spool.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((work / spool[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int status = f.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
    EXPECT_EQ(Litter(work.path()), std::vector<std::string>{});
}

// Ctrl-C while the stream is read, before anything is spooled and once it is: the process ends
// by SIGINT and leaves no file.
TEST(StreamInput, AnInterruptWhileReadingLeavesNothing) {
    for (bool spooled : {false, true}) {
        SCOPED_TRACE(spooled ? "spooled" : "in memory");
        TempDir dir;
        Fed f({"-", dir / "out.txt", "-c", "-m1M", "-t" + dir.path()});
        f.Write(Lines(spooled ? 100000 : 100, 9));
        if (spooled) {
            ASSERT_TRUE(SpoolAppears(dir.path()));
        }
        ::kill(f.pid, SIGINT);
        const int status = f.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_TRUE(dir.List().empty()) << dir.List().front();
    }
}

// Files whose size says nothing, and devices: read to their end.
TEST(StreamInput, GeneratedFilesAndDevicesAreReadToTheirEnd) {
    if (!Have("sort")) GTEST_SKIP() << "no sort";
    TempDir dir;
    // /proc/filesystems reports a size of 0 but does not change while we look.
    ASSERT_EQ(Shell("cat /proc/filesystems > " + dir / "fs.txt").status, 0);
    RunResult r = RunMervapm({"/proc/filesystems", dir / "out.txt", "-r300", "-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), GnuSorted(dir, dir / "fs.txt", ""));
    // The empty device sorts to an empty output; an endless one without line ends is too long
    // for the record length as soon as it passes it.
    r = RunMervapm({"/dev/null", dir / "out.txt", "-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), "");
    for (const char* mem : {"-m64M", "-m1M"}) {
        r = RunMervapm({"/dev/zero", dir / "out.txt", "-r10", "-c", mem, "-t" + dir.path()});
        EXPECT_EQ(r.status, 1) << r.err;
    }
    // The record length comes from the stream's first line, as from a file's.
    WriteFile(dir / "short_first.txt", "ab\nabcdef\n");
    RunResult file = RunMervapm({dir / "short_first.txt", dir / "o1.txt", "-c"});
    RunResult pipe = Shell("cat " + dir / "short_first.txt" + " | " + kM + " - " + dir / "o2.txt -c");
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(pipe.status, file.status);
    EXPECT_EQ(pipe.err, file.err);
    EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
}

// A key is checked against the record length a stream's lines give, as soon as it is known and
// before anything is sorted, as it is for a file: code 2 with what is wrong, also when a later
// line would be too long (code 1), in every way a stream comes in; nothing is written.
TEST(StreamInput, AKeyPastTheDerivedRecordLengthIsABadArgument) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string f = dir / "f.txt";
    struct Case {
        const char* data;
        const char* opts;
        int code;
    } cases[] = {
        {"a\n", "-k4:1", 2},          // record length 3: column 4 is past it
        {"a\nabcdefgh\n", "-k4:1", 2},  // not 1 for the later long line
        {"a\nabcdefgh\n", "-k4:1 --longest", 0},   // the longest line gives 10
        {"a\nabcdefgh\n", "-k12:1 --longest", 2},
        {"abcd\nab\n", "-k1:6", 0},
        {"abcd\nab\n", "-k1:7", 2},   // length 7 is longer than 6
    };
    for (const Case& c : cases) {
        WriteFile(f, c.data);
        const std::string m = "'" + kM + "' - '" + dir / "out.txt" + "' -c " + c.opts;
        for (const std::string& way :
             {m + " < '" + f + "'", "cat '" + f + "' | " + m,
              "cat '" + f + "' > '" + dir / "fifo" + "' & " + m + " < '" + dir / "fifo" + "'"}) {
            SCOPED_TRACE(way);
            const RunResult r = Shell(way);
            EXPECT_EQ(r.status, c.code) << r.err;
            if (c.code == 2) {
                EXPECT_NE(r.err.find("mervapm: Bad Argument: -k"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("record length"), std::string::npos) << r.err;
                EXPECT_FALSE(Exists(dir / "out.txt"));
            }
            ::unlink((dir / "out.txt").c_str());
        }
    }
}

// A line too long that a stream shows while it is being read is told as a file's is: which
// record, how long it is to its end, and what -r would hold it. Lines deep in the stream, past
// its first read, with CR LF, without a line end, before a final Ctrl-Z, against a given and a
// derived record length.
TEST(StreamInput, ALineTooLongIsToldAsAFilesIs) {
    const std::string longLine(300000, 'x');
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> args;
    } cases[] = {
        {"second line", "ab\n" + longLine + "\nc\n", {"-r5"}},
        {"CR LF", "a\r\n" + longLine + "\r\nb\r\n", {"-r5"}},
        {"no line end", "a\n" + longLine, {"-r5"}},
        {"a final Ctrl-Z", "a\n" + longLine + "\x1a", {"-r5"}},
        {"derived from the first line", "abc\n" + longLine + "\n", {}},
        {"deep in the stream", Lines(50000, 7) + longLine + longLine + "\nz\n", {"-r100"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "in.txt", c.input);
        std::vector<std::string> args{dir / "in.txt", dir / "o1.txt", "-c"};
        std::string line = "cat " + dir / "in.txt" + " | " + kM + " - " + dir / "o2.txt -c";
        for (const auto& a : c.args) {
            args.push_back(a);
            line += " " + a;
        }
        const RunResult file = RunMervapm(args);
        const RunResult pipe = Shell(line);
        EXPECT_EQ(file.status, 1) << file.err;
        EXPECT_EQ(pipe.status, 1) << pipe.err;
        EXPECT_NE(file.err.find("\nmervapm: record "), std::string::npos) << file.err;
        EXPECT_EQ(pipe.err, file.err);
    }
    // A line that never ends is measured up to the largest record length.
    const RunResult endless = RunMervapm({"/dev/zero", dir / "o.txt", "-c", "-r10"});
    EXPECT_EQ(endless.status, 1);
    EXPECT_EQ(endless.err.substr(endless.err.find('\n') + 1),
              "mervapm: record 1 is more than 2147483647 characters; no -r can hold it\n");
    EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
}

// A stream that cannot be read says which and why, as a file input does.
TEST(StreamInput, AReadErrorNamesTheInput) {
    TempDir dir;
    // The program's own memory read from its address 0, which is never mapped.
    const RunResult r = RunMervapm({"/proc/self/mem", dir / "o.txt", "-c", "-r10"});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1),
              "mervapm: /proc/self/mem: " + std::string(std::strerror(EIO)) + "\n");
    EXPECT_FALSE(Exists(dir / "o.txt"));
}

}  // namespace
}  // namespace merva
