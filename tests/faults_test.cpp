// Failures that come from the machine rather than the arguments: full and read-only file systems
// (small tmpfs mounts), inputs that cannot be read, inputs that change while they are sorted,
// read errors, threads that cannot start and memory that runs out inside a thread's work.
// Whatever fails, the input stays as it was, no work file or temporary output is left, and a file
// under the output name is left exactly as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/system/cpus.h"
#include "engine/base/errors.h"
#include "frontend/core/sort_runner.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Exists;
using test::Headline;
using test::Litter;
using test::ReadFile;
using test::RunMervapm;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

// A tmpfs of a given size mounted on a new directory; unmounted at the end.
class Tmpfs {
public:
    Tmpfs(const std::string& dir, uint64_t bytes, bool readOnly = false) : dir_(dir) {
        ::mkdir(dir.c_str(), 0755);
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, opts.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    std::string why() const {
        return "cannot mount a tmpfs on " + dir_ + ": " + error_ +
               (::geteuid() != 0 ? " (mounting needs root)" : "");
    }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

// Names a sort may leave behind: the work file MERVA___.XXXXXX and the temporary output
// <out>.MERVA___.XXXXXX.
// A status without a message (a program ended by a signal) fails the comparison, not the test run.
std::string Message(int code) {
    const char* msg = ErrMsg(code);
    if (!msg) return "mervapm: (no message for status " + std::to_string(code) + ")";
    return std::string("mervapm: ") + msg;
}

// stderr carries the message with exactly one line end.
std::string Expected(int code) {
    std::string m = Message(code);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m + "\n";
}

// Lines of four random letters, so that the output (CR LF) is a quarter larger than the input
// and a work-file record (header and bytes) four times a line.
std::string ShortLines(std::size_t lines, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(lines * 5);
    for (std::size_t i = 0; i < lines; ++i) {
        for (int j = 0; j < 4; ++j) s += static_cast<char>('a' + rng() % 26);
        s += '\n';
    }
    return s;
}

// Fixed-width printable lines: the default key orders them as plain bytes, so GNU sort in the C
// locale gives the expected result.
std::string WideLines(std::size_t lines, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(lines * 41);
    for (std::size_t i = 0; i < lines; ++i) {
        for (int j = 0; j < 40; ++j) s += static_cast<char>('0' + rng() % 75);
        s += '\n';
    }
    return s;
}

// GNU sort's answer for printable LF lines, with CR LF line ends as our output has them.
std::string GnuSorted(const TempDir& dir, const std::string& lf) {
    WriteFile(dir / "gnu.in", lf);
    auto r = test::Shell("LC_ALL=C sort -s " + dir / "gnu.in" + " > " + dir / "gnu.out");
    if (r.status != 0) throw std::runtime_error("sort(1) failed");
    std::string sorted = ReadFile(dir / "gnu.out");
    std::string crlf;
    crlf.reserve(sorted.size() * 41 / 40);
    for (char c : sorted) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    ::unlink((dir / "gnu.in").c_str());
    ::unlink((dir / "gnu.out").c_str());
    return crlf;
}

// The lines of printable text sorted as bytes, each ending in '\n' (a last one cut short too).
std::string SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& l : lines) joined += l + "\n";
    return joined;
}

// A file system that fills during the sort, or is too small from the start.
struct FullCase {
    const char* name;
    double outFs;       // size of a tmpfs for the output, in input sizes; 0: the plain directory
    double workFs;      // size of a tmpfs for the work file, in input sizes; 0: none
    const char* work;   // -t: "plain", "out", "work", or "" for none
    bool inputIsOutput; // the input lies on the output's file system and is the output
    bool external;      // a budget that forces runs and a merge
    int code;
};

TEST(FullFileSystem, FailsWithItsCodeAndLeavesNothingBehind) {
    const std::string data = ShortLines(200000, 7);
    const double E = static_cast<double>(data.size());
    const FullCase cases[] = {
        {"output_fills_in_one_pass", 1.1, 0, "plain", false, false, kOutputIo},
        {"output_fills_in_the_merge", 1.1, 0, "plain", false, true, kOutputIo},
        {"input_is_output_fills_in_one_pass", 2.1, 0, "plain", true, false, kOutputIo},
        {"input_is_output_fills_in_the_merge", 2.1, 0, "plain", true, true, kOutputIo},
        {"work_fills_while_runs_are_written", 0, 1.5, "work", false, true, kWorkIo},
        {"output_too_small", 0.5, 0, "plain", false, false, kNoSpaceOutput},
        {"input_is_output_too_small", 1.5, 0, "plain", true, false, kNoSpaceOutput},
        {"work_too_small", 0, 0.5, "work", false, true, kNoSpaceWork},
        {"output_holds_one_copy_no_work_dir", 1.5, 0, "", false, false, kNoSpaceBoth},
        {"output_holds_one_copy_work_dir_on_it", 1.5, 0, "out", false, true, kNoSpaceBoth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir plain;
        ::chmod(plain.path().c_str(), 0755);
        // The stale output and the input take their own pages on the tmpfs.
        Tmpfs out(plain / "outfs",
                  c.outFs > 0 ? static_cast<uint64_t>(c.outFs * E) + 8192 : 1 << 20);
        if (!out.mounted()) GTEST_SKIP() << out.why();
        Tmpfs work(plain / "workfs", c.workFs > 0 ? static_cast<uint64_t>(c.workFs * E) : 1 << 20);
        if (!work.mounted()) GTEST_SKIP() << work.why();

        const std::string outDir = c.outFs > 0 ? out.path() : plain.path();
        const std::string in = c.inputIsOutput ? outDir + "/data.txt" : plain / "in.txt";
        const std::string output = c.inputIsOutput ? in : outDir + "/out.txt";
        WriteFile(in, data);
        if (!c.inputIsOutput) WriteFile(output, "previous result\n");
        const test::FileSnapshot before = test::Snapshot(output);

        std::vector<std::string> args{in, output, "-c"};
        const std::string w = c.work;
        if (w == "plain") args.push_back("-t" + plain.path());
        if (w == "out") args.push_back("-t" + out.path());
        if (w == "work") args.push_back("-t" + work.path());
        if (c.external) args.push_back("-m64K");
        RunResult r = RunMervapm(args);
        EXPECT_EQ(r.status, c.code) << r.err;
        EXPECT_EQ(Headline(r.err), Expected(c.code));
        // A write that found no room says so, naming the file it was writing.
        if (c.code == kOutputIo || c.code == kWorkIo) {
            EXPECT_NE(r.err.find("\nmervapm: " + std::string(c.code == kOutputIo ? outDir : "")),
                      std::string::npos) << r.err;
            EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
        }
        ASSERT_TRUE(Exists(in)) << "the input is never lost";
        EXPECT_TRUE(ReadFile(in) == data) << "the input is unchanged";
        EXPECT_EQ(test::Snapshot(output), before) << "the previous output is kept";
        for (const std::string& d : {plain.path(), out.path(), work.path()})
            EXPECT_EQ(Litter(d), std::vector<std::string>{}) << "in " << d;
    }
}

// Compressed runs need the room the first run's ratio says, not the input's size: a work disk of
// 0.7 of the input holds the runs of text that compresses, while runs as they are, runs of data
// that does not compress and a disk too small for even the compressed runs are refused with code
// 14 before more than the first run is written. Either way the input stays and nothing is left.
TEST(FullFileSystem, CompressedRunsNeedTheRoomTheyTake) {
    std::mt19937_64 rng(14);
    std::string text, noise;
    static const char* const kLevels[] = {"INFO ", "WARN ", "DEBUG", "ERROR"};
    while (text.size() < (10u << 20)) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "2027-01-02 %02d:%02d:%02d.%03d host%02d %s request %06u served in %u ms\n",
                      static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                      static_cast<int>(rng() % 60), static_cast<int>(rng() % 1000),
                      static_cast<int>(rng() % 12), kLevels[rng() % 4],
                      static_cast<unsigned>(rng() % 1000000), static_cast<unsigned>(rng() % 900));
        text += line;
    }
    while (noise.size() < text.size()) {
        for (int j = 0; j < 60; ++j) noise += static_cast<char>('!' + rng() % 94);
        noise += '\n';
    }
    const struct {
        const char* name;
        const std::string* data;
        double workFs;  // in input sizes
        const char* compress;
        const char* budget;  // with room for the codec's state
        int code;
    } cases[] = {
        {"as they are on 0.7 of the input", &text, 0.7, nullptr, "-m1M", kNoSpaceWork},
        {"lz4 on 0.7 of the input", &text, 0.7, "--compress=lz4", "-m1M", 0},
        {"zstd on 0.7 of the input", &text, 0.7, "--compress=zstd", "-m4M", 0},
        {"lz4 on a twentieth of the input", &text, 0.05, "--compress=lz4", "-m1M", kNoSpaceWork},
        {"noise does not shrink", &noise, 0.7, "--compress=lz4", "-m1M", kNoSpaceWork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir plain;
        ::chmod(plain.path().c_str(), 0755);
        const double E = static_cast<double>(c.data->size());
        Tmpfs work(plain / "workfs", static_cast<uint64_t>(c.workFs * E));
        if (!work.mounted()) GTEST_SKIP() << work.why();
        const std::string in = plain / "in.txt", out = plain / "out.txt";
        WriteFile(in, *c.data);
        std::vector<std::string> args{in, out, "-c", "--lf", c.budget, "-t" + work.path()};
        if (c.compress) args.push_back(c.compress);
        RunResult r = RunMervapm(args);
        EXPECT_EQ(r.status, c.code) << r.err;
        if (c.code == 0) {
            auto g = test::Shell("LC_ALL=C sort -s " + in + " | cmp -s - " + out);
            EXPECT_EQ(g.status, 0) << "differs from GNU sort";
        } else {
            EXPECT_EQ(Headline(r.err), Expected(c.code));
            EXPECT_FALSE(Exists(out));
        }
        EXPECT_TRUE(ReadFile(in) == *c.data) << "the input is unchanged";
        for (const std::string& d : {plain.path(), work.path()})
            EXPECT_EQ(Litter(d), std::vector<std::string>{}) << "in " << d;
    }
}

// A stream beyond the budget is spooled beside the work file and gone before the output is
// written, so the disk checks count it once: a file system that holds the spool and the work
// file, then the work file and the output, is enough; a smaller one fails with its code.
TEST(FullFileSystem, ASpooledStreamCountsOnceOnItsDrive) {
    TempDir plain;
    ::chmod(plain.path().c_str(), 0755);
    const std::string data = WideLines(100000, 4);
    const std::string expected = GnuSorted(plain, data);
    const double E = static_cast<double>(data.size());
    WriteFile(plain / "in.txt", data);
    const struct {
        double size;  // in input sizes
        int code;
    } rows[] = {{2.6, 0}, {1.6, kNoSpaceBoth}, {0.8, kNoSpaceWork}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " x input");
        Tmpfs fs(plain / "fs", static_cast<uint64_t>(row.size * E));
        if (!fs.mounted()) GTEST_SKIP() << fs.why();
        RunResult r = test::Shell("cat " + plain / "in.txt" + " | " + MERVA_BINARY + " - " +
                                  fs / "out.txt" + " -c -m64K");
        EXPECT_EQ(r.status, row.code) << r.err;
        if (row.code == 0) {
            EXPECT_TRUE(ReadFile(fs / "out.txt") == expected);
        } else if (row.code == kNoSpaceWork) {
            // The spool filled the drive while the stream was read; the reason says where.
            EXPECT_EQ(r.err, Expected(row.code) + "mervapm: " + fs.path() +
                                 ": No space left on device\n");
        } else {
            EXPECT_EQ(r.err, Expected(row.code));
        }
        EXPECT_EQ(Litter(fs.path()), std::vector<std::string>{});
    }
}

// Every size of a tight file system, from too small to ample, on both paths: the sort succeeds
// with the right output or fails with the code of the space that ran out, and leaves nothing.
TEST(FullFileSystem, EverySizeSucceedsOrFailsCleanly) {
    TempDir plain;
    const std::string data = ShortLines(200000, 9);
    const std::string expected = GnuSorted(plain, data);
    const double E = static_cast<double>(data.size());
    WriteFile(plain / "in.txt", data);
    struct Row {
        bool outputFs;  // the tight one holds the output; else the work file
        double size;    // in input sizes
        bool external;
    };
    std::vector<Row> rows;
    for (double f : {0.9, 1.0, 1.1, 1.2, 1.3, 1.6})
        for (bool ext : {false, true}) rows.push_back({true, f, ext});
    for (double f : {0.5, 1.0, 2.0, 3.0, 3.5, 4.0, 5.0, 6.0, 8.0, 16.0})
        rows.push_back({false, f, true});
    int succeeded = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.outputFs ? "output" : "work") + " fs of " +
                     std::to_string(row.size) + " x input" + (row.external ? ", external" : ""));
        Tmpfs tight(plain / "tight", static_cast<uint64_t>(row.size * E));
        if (!tight.mounted()) GTEST_SKIP() << tight.why();
        const std::string out = row.outputFs ? tight / "out.txt" : plain / "out.txt";
        std::vector<std::string> args{plain / "in.txt", out, "-c",
                                      "-t" + (row.outputFs ? plain.path() : tight.path())};
        if (row.external) args.push_back("-m64K");
        RunResult r = RunMervapm(args);
        EXPECT_EQ(r.signal, 0);
        if (r.status == 0) {
            ++succeeded;
            EXPECT_TRUE(ReadFile(out) == expected);
            ::unlink(out.c_str());
        } else {
            const std::vector<int> codes = row.outputFs
                ? std::vector<int>{kNoSpaceOutput, kOutputIo}
                : std::vector<int>{kNoSpaceWork, kWorkIo};
            EXPECT_NE(std::find(codes.begin(), codes.end(), r.status), codes.end())
                << "status " << r.status << ": " << r.err;
            EXPECT_EQ(Headline(r.err), Expected(r.status));
            EXPECT_FALSE(Exists(out));
        }
        EXPECT_EQ(ReadFile(plain / "in.txt"), data);
        EXPECT_EQ(Litter(plain.path()), std::vector<std::string>{});
        EXPECT_EQ(Litter(tight.path()), std::vector<std::string>{});
    }
    EXPECT_GT(succeeded, 0) << "with ample room the sort must succeed";
}

// Batches of several MiB, whose runs the threads write side by side each at its own place (and
// with one thread, one writer in order): a work disk that fills during any run fails with the
// work file's write error and leaves nothing; one with room gives GNU sort's order.
TEST(FullFileSystem, LargeBatchesFillTheWorkDiskCleanly) {
    TempDir plain;
    const std::string data = ShortLines(3000000, 11);  // 15 MB in three batches; runs of 48 MB
    const std::string expected = GnuSorted(plain, data);
    const double E = static_cast<double>(data.size());
    WriteFile(plain / "in.txt", data);
    const struct {
        double size;  // of the work disk, in input sizes
        int code;
    } rows[] = {{1.0, kWorkIo}, {1.6, kWorkIo}, {2.4, kWorkIo}, {3.5, 0}};
    for (const char* threads : {"", "--threads=1"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(*threads ? threads : "all CPUs") + ", work fs of " +
                         std::to_string(row.size) + " x input");
            Tmpfs tight(plain / "tight", static_cast<uint64_t>(row.size * E));
            if (!tight.mounted()) GTEST_SKIP() << tight.why();
            const std::string out = plain / "out.txt";
            std::vector<std::string> args{plain / "in.txt", out, "-c", "-m20M",
                                          "-t" + tight.path()};
            if (*threads) args.push_back(threads);
            RunResult r = RunMervapm(args);
            EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
            EXPECT_EQ(r.status, row.code) << r.err;
            if (row.code == 0) {
                EXPECT_TRUE(ReadFile(out) == expected) << "differs from GNU sort";
                ::unlink(out.c_str());
            } else {
                EXPECT_EQ(Headline(r.err), Expected(row.code));
                EXPECT_NE(r.err.find("\nmervapm: " + tight.path() + "/"), std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
                EXPECT_FALSE(Exists(out));
            }
            EXPECT_EQ(Litter(plain.path()), std::vector<std::string>{});
            EXPECT_EQ(Litter(tight.path()), std::vector<std::string>{});
        }
    }
}

TEST(ReadOnlyPlaces, OutputOrWorkDirectoryOnAReadOnlyFileSystem) {
    const std::string data = ShortLines(20000, 3);
    TempDir plain;
    Tmpfs ro(plain / "ro", 1 << 20, true);
    if (!ro.mounted()) GTEST_SKIP() << ro.why();
    WriteFile(plain / "in.txt", data);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int code;
    } rows[] = {
        {"one_pass_output", {plain / "in.txt", ro / "out.txt", "-c"}, kCreateOutputOnePass},
        {"merge_output", {plain / "in.txt", ro / "out.txt", "-c", "-m64K", "-t" + plain.path()},
         kCreateOutputMerge},
        {"work_directory", {plain / "in.txt", plain / "out.txt", "-c", "-m64K", "-t" + ro.path()},
         kCreateWork},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunResult r = RunMervapm(row.args);
        EXPECT_EQ(r.status, row.code) << r.err;
        EXPECT_EQ(Headline(r.err), Expected(row.code));
        EXPECT_EQ(ReadFile(plain / "in.txt"), data);
        EXPECT_FALSE(Exists(plain / "out.txt"));
        EXPECT_EQ(Litter(plain.path()), std::vector<std::string>{});
    }
}

// Root reads and writes everything, so permissions are tried as the unprivileged user nobody.
class AsNobody : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
        if (test::Shell("command -v setpriv >/dev/null").status != 0) GTEST_SKIP() << "no setpriv";
        auto r = Nobody({"--version"});
        if (r.status != 0)
            GTEST_SKIP() << "user 65534 cannot run " << MERVA_BINARY << " (a directory on its "
                         << "path is closed to others): " << r.err;
        ::chmod(dir.path().c_str(), 0777);
        if (As({"/bin/sh", "-c", "test -w " + dir.path()}).status != 0)
            GTEST_SKIP() << "user 65534 cannot reach " << dir.path();
    }
    static RunResult As(const std::vector<std::string>& cmd,
                        const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"};
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        return test::Run(argv, "", env);
    }
    static RunResult Nobody(const std::vector<std::string>& args) {
        std::vector<std::string> cmd{MERVA_BINARY};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return As(cmd);
    }
    TempDir dir;
};

TEST_F(AsNobody, UnreadableInputIs37AndThePreviousOutputStays) {
    const std::string data = ShortLines(1000, 1);
    WriteFile(dir / "in.txt", data);
    ::chmod((dir / "in.txt").c_str(), 0);
    for (const char* r : {"", "-r10"}) {
        WriteFile(dir / "out.txt", "previous\n");
        ::chmod((dir / "out.txt").c_str(), 0666);
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c"};
        if (*r) args.push_back(r);
        auto res = Nobody(args);
        EXPECT_EQ(res.status, kOpenInput) << res.err;
        EXPECT_EQ(Headline(res.err), Expected(kOpenInput));
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
        EXPECT_EQ(ReadFile(dir / "in.txt"), data);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

// A POSIX access ACL that lets user `uid` only read (everyone else as the mode says), written as
// the kernel stores it; false where the file system keeps no ACLs.
bool DenyWriteByAcl(const std::string& path, uint32_t uid) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t none = 0xFFFFFFFFu;
    struct {
        uint32_t version = 2;
        Entry e[5];
    } acl{2, {{0x01, 6, none}, {0x02, 4, uid}, {0x04, 6, none}, {0x10, 6, none}, {0x20, 6, none}}};
    return ::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

// A rename needs only the directory's permission, so an output the user may not write would be
// replaced: it is refused with code 17 instead, before the input is even opened, on both paths.
TEST_F(AsNobody, AnOutputTheUserMayNotWriteIsRefusedBeforeAnythingIsRead) {
    const std::string data = ShortLines(20000, 4);
    WriteFile(dir / "in.txt", data);
    ::chmod((dir / "in.txt").c_str(), 0644);
    WriteFile(dir / "ro.txt", "read only\n");
    ASSERT_EQ(::chown((dir / "ro.txt").c_str(), 65534, 65534), 0);
    ::chmod((dir / "ro.txt").c_str(), 0444);
    WriteFile(dir / "acl.txt", "kept by its ACL\n");
    ::chmod((dir / "acl.txt").c_str(), 0666);
    const bool acl = DenyWriteByAcl(dir / "acl.txt", 65534);
    if (!acl) std::printf("no ACLs on %s: the ACL case is left out\n", dir.path().c_str());
    for (const std::string& out : {dir / "ro.txt", dir / "acl.txt"}) {
        if (out == dir / "acl.txt" && !acl) continue;
        const test::FileSnapshot before = test::Snapshot(out);
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, {"-m64K", "-t" + dir.path()}}) {
            for (const std::string& in : {dir / "in.txt", dir / "missing.txt"}) {
                SCOPED_TRACE(out + " from " + in + (extra.empty() ? "" : " external"));
                std::vector<std::string> args{in, out, "-c"};
                args.insert(args.end(), extra.begin(), extra.end());
                auto r = Nobody(args);
                EXPECT_EQ(r.status, kCreateOutputOnePass) << r.err;
                EXPECT_EQ(r.err, Expected(kCreateOutputOnePass) + "mervapm: " + out +
                                     ": Permission denied\n");
                EXPECT_EQ(test::Snapshot(out), before);
                EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
            }
        }
    }
    // What the user may write is still replaced.
    ::chmod((dir / "ro.txt").c_str(), 0644);
    auto r = Nobody({dir / "in.txt", dir / "ro.txt", "-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::Unix(ReadFile(dir / "ro.txt")), SortedLines(data));
}

TEST_F(AsNobody, OutputDirectoryWithoutWriteAccess) {
    const std::string data = ShortLines(20000, 2);
    WriteFile(dir / "in.txt", data);
    ::chmod((dir / "in.txt").c_str(), 0644);
    const std::string closed = dir / "closed";
    ::mkdir(closed.c_str(), 0755);  // root's, so nobody may not create in it
    auto r = Nobody({dir / "in.txt", closed + "/out.txt", "-c"});
    EXPECT_EQ(r.status, kCreateOutputOnePass) << r.err;
    EXPECT_EQ(Headline(r.err), Expected(kCreateOutputOnePass));
    r = Nobody({dir / "in.txt", closed + "/out.txt", "-c", "-m64K", "-t" + dir.path()});
    EXPECT_EQ(r.status, kCreateOutputMerge) << r.err;
    EXPECT_EQ(Headline(r.err), Expected(kCreateOutputMerge));
    EXPECT_EQ(ReadFile(dir / "in.txt"), data);
    EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(Litter(closed), std::vector<std::string>{});
}

// A limit on the user's processes leaves the sort fewer threads, or none. Helpers that cannot
// start leave their work to the threads that did, so the sort still gives its result; only when
// the sort itself (or its signal watcher) gets no thread does it fail, with code 41. Never an
// abort, never a file left. Other processes of the same user count too, so between the two ends
// of the table either outcome is right.
TEST_F(AsNobody, ALimitOnThreadsGivesTheResultOrCode41) {
    const std::string data = WideLines(300000, 21);  // 12 MB: every kind of helper thread
    const std::string expected = GnuSorted(dir, data);
    WriteFile(dir / "in.txt", data);
    ::chmod((dir / "in.txt").c_str(), 0644);
    for (const char* limit : {"1", "2", "3", "4", "6", "10", "10000"}) {
        for (const char* mem : {"", "-m1M", "-m128K"}) {
            SCOPED_TRACE(std::string("--nproc=") + limit + " " + mem);
            std::vector<std::string> cmd{"/usr/bin/prlimit", std::string("--nproc=") + limit,
                                         MERVA_BINARY, dir / "in.txt", dir / "out.txt", "-c",
                                         "-t" + dir.path()};
            if (*mem) cmd.push_back(mem);
            // The leak checker needs a thread of its own at exit, which the limit may refuse.
            const char* asan = std::getenv("ASAN_OPTIONS");
            const RunResult r = As(cmd, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                         ":detect_leaks=0"});
            EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
            if (std::string(limit) == "1") {
                EXPECT_EQ(r.status, kThreadStart) << "no thread at all can start";
            } else if (std::string(limit) == "10000") {
                EXPECT_EQ(r.status, 0) << "no limit to speak of";
            }
            if (r.status == 0) {
                EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
                EXPECT_EQ(r.err, "");
                ::unlink((dir / "out.txt").c_str());
            } else {
                EXPECT_EQ(r.status, kThreadStart);
                EXPECT_EQ(r.err, Expected(kThreadStart));
                EXPECT_FALSE(Exists(dir / "out.txt"));
            }
            EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
    }
}

// The same, made certain by a seam that refuses threads at one place: helpers refused give the
// same result without them, and so does a worker, which the program sorting unattended does not
// start (it sorts on its own thread); the watcher refused is code 41.
TEST(ThreadsRefused, HelpersAreDoneWithoutTheWatcherIs41) {
    TempDir dir;
    const std::string data = WideLines(300000, 22);
    const std::string expected = GnuSorted(dir, data);
    WriteFile(dir / "in.txt", data);
    struct Row {
        const char* site;
        int code;
    } rows[] = {{"parts", 0}, {"writer", 0}, {"progress", 0}, {"parts,writer,progress", 0},
                {"worker", 0}, {"watcher", kThreadStart}, {"all", kThreadStart}};
    for (const auto& row : rows) {
        for (const char* mem : {"", "-m1M", "-m128K"}) {
            SCOPED_TRACE(std::string(row.site) + " " + mem);
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
            if (*mem) args.push_back(mem);
            const RunResult r = RunMervapm(args, "", {std::string("MERVA_FAIL_THREAD=") + row.site});
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, row.code) << r.err;
            if (row.code == 0) {
                EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
                EXPECT_EQ(r.err, "");
                ::unlink((dir / "out.txt").c_str());
            } else {
                EXPECT_EQ(r.err, Expected(row.code));
                EXPECT_FALSE(Exists(dir / "out.txt"));
            }
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
    }
}

// The runner a dialog sorts through: with its worker refused, Start says so and leaves nothing
// made; Run sorts on the calling thread, so the same refusal does not touch it.
TEST(ThreadsRefused, TheRunnersWorkerRefusedFailsStartAndNotRun) {
    TempDir dir;
    const std::string data = WideLines(2000, 31);
    const std::string expected = GnuSorted(dir, data);
    WriteFile(dir / "in.txt", data);
    ::setenv("MERVA_FAIL_THREAD", "worker", 1);
    for (const bool onThisThread : {false, true}) {
        SCOPED_TRACE(onThisThread ? "Run" : "Start");
        SortConfig config;
        config.input = dir / "in.txt";
        config.output = dir / "out.txt";
        SortRunner runner;
        bool ended = false;
        SortReport report;
        const auto onEnd = [&](const SortReport& r) {
            ended = true;
            report = r;
        };
        if (onThisThread) {
            runner.Run(config, onEnd);
        } else {
            EXPECT_FALSE(runner.Start(config, onEnd));
            runner.Join();
        }
        EXPECT_FALSE(runner.Running());
        EXPECT_EQ(ended, onThisThread);
        if (onThisThread) {
            EXPECT_EQ(report.code, 0) << report.message;
            EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
            ::unlink((dir / "out.txt").c_str());
        } else {
            EXPECT_FALSE(Exists(dir / "out.txt"));
        }
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
    ::unsetenv("MERVA_FAIL_THREAD");
}

// Memory that runs out inside a worker part (a seam names the site) reaches the sort as the code
// of that allocation; any other failure in a part is code 41 with its text. Either way no output
// and no file of the sort is left.
TEST(FailureInAPart, EndsWithTheSitesCodeAndLeavesNothing) {
    TempDir dir;
    const std::string data = WideLines(300000, 23);  // windows large enough for helper threads
    WriteFile(dir / "in.txt", data);
    const bool helpers = UsableCpus() > 1;
    struct Row {
        const char* seam;
        const char* mem;
        int code;
        bool needsHelpers;  // the site exists only where the work is shared out
    } rows[] = {
        {"MERVA_FAIL_ALLOC=sort", "", kSortBuffer, true},
        {"MERVA_FAIL_ALLOC=scan", "", kSortBuffer, false},
        {"MERVA_FAIL_ALLOC=scan", "-m1M", kSortBuffer, false},
        {"MERVA_FAIL_ALLOC=format", "", kBufferInit, false},
        {"MERVA_FAIL_ALLOC=format", "-m1M", kBufferInit, false},
        {"MERVA_FAIL_ALLOC=merge", "-m2M", kMergeBuffer, true},
        {"MERVA_FAIL_PART=parts", "", kThreadStart, false},
        {"MERVA_FAIL_PART=parts", "-m1M", kThreadStart, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.seam) + " " + row.mem);
        if (row.needsHelpers && !helpers) continue;
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
        if (*row.mem) args.push_back(row.mem);
        const RunResult r = RunMervapm(args, "", {row.seam});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, row.code) << r.err;
        const std::string detail =
            row.code == kThreadStart ? "mervapm: a part failed\n" : std::string();
        EXPECT_EQ(r.err, Expected(row.code) + detail);
        EXPECT_FALSE(Exists(dir / "out.txt"));
        EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

TEST(InputNotAFile, DirectoryIs37) {
    TempDir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    for (const char* r : {"", "-r10"}) {
        SCOPED_TRACE(r);
        WriteFile(dir / "out.txt", "previous\n");
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        std::vector<std::string> args{dir / "sub", dir / "out.txt", "-c"};
        if (*r) args.push_back(r);
        auto res = RunMervapm(args);
        EXPECT_EQ(res.status, kOpenInput) << res.err;
        EXPECT_EQ(Headline(res.err), Expected(kOpenInput));
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
    }
    EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
}

// An output that is a FIFO whose reader stops early: on both paths the work file goes and the
// program ends quietly by SIGPIPE, as a filter does.
TEST(OutputNotAFile, ReaderGoingAwayEndsBySigpipe) {
    TempDir dir;
    const std::string data = WideLines(200000, 6);
    WriteFile(dir / "in.txt", data);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const char* mem : {"", "-m1M"}) {
        SCOPED_TRACE(*mem ? mem : "one pass");
        std::thread reader([&] {
            int fd = ::open((dir / "fifo").c_str(), O_RDONLY);
            char buf[1000];
            if (fd >= 0 && ::read(fd, buf, sizeof buf) < 0) std::perror("read");
            if (fd >= 0) ::close(fd);
        });
        std::vector<std::string> args{dir / "in.txt", dir / "fifo", "-c", "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        RunResult r = RunMervapm(args);
        reader.join();
        EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Exists(dir / "fifo")) << "a FIFO named as output is not ours to delete";
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
    // A directory under the output's name cannot be written, and is not deleted.
    ::mkdir((dir / "sub").c_str(), 0755);
    for (const auto& [mem, code] : {std::pair<const char*, int>{"", kCreateOutputOnePass},
                                    {"-m1M", kCreateOutputMerge}}) {
        std::vector<std::string> args{dir / "in.txt", dir / "sub", "-c", "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        RunResult r = RunMervapm(args);
        EXPECT_EQ(r.status, code) << r.err;
        EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
    // /dev/full: every write fails for want of space.
    for (const char* mem : {"", "-m1M"}) {
        std::vector<std::string> args{dir / "in.txt", "/dev/full", "-c", "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        RunResult r = RunMervapm(args);
        EXPECT_EQ(r.status, kOutputIo) << r.err;
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

// The output names the input by another name: a failure never deletes it, whichever name.
TEST(OutputIsTheInput, UnderAnotherNameAFailureLeavesIt) {
    TempDir dir;
    const std::string data = "ccc\nbbb\naaaa\n";
    WriteFile(dir / "in.txt", data);
    ASSERT_EQ(::link((dir / "in.txt").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(::symlink("in.txt", (dir / "soft").c_str()), 0);
    ::mkdir((dir / "sub").c_str(), 0755);
    for (const std::string& out : {dir / "hard", dir / "soft", dir / "sub/../in.txt",
                                   dir.path() + "/./in.txt"}) {
        for (const char* mem : {"", "-m1"}) {
            SCOPED_TRACE(out + " " + mem);
            // The last line is one character too long for -r4.
            std::vector<std::string> args{dir / "in.txt", out, "-c", "-r4", "-t" + dir.path()};
            if (*mem) args.push_back(mem);
            RunResult r = RunMervapm(args);
            EXPECT_EQ(r.status, kRecordTooLong) << r.err;
            EXPECT_TRUE(Exists(out));
            EXPECT_EQ(ReadFile(dir / "in.txt"), data);
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
    }
}

// A file size limit (ulimit -f) makes writes fail like a full disk, not kill the program with
// SIGXFSZ before it can clean up.
TEST(FileSizeLimit, IsAWriteErrorOnBothPaths) {
    if (test::Shell("command -v prlimit >/dev/null").status != 0) GTEST_SKIP() << "no prlimit";
    TempDir dir;
    const std::string data = WideLines(100000, 8);  // 4.1 MB
    WriteFile(dir / "in.txt", data);
    struct Row {
        const char* mem;
        int code;
    } rows[] = {{"", kOutputIo}, {"-m1M", kWorkIo}};
    for (const auto& row : rows) {
        SCOPED_TRACE(*row.mem ? row.mem : "one pass");
        WriteFile(dir / "out.txt", "previous\n");
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        std::vector<std::string> argv{"prlimit", "--fsize=2000000", MERVA_BINARY, dir / "in.txt",
                                      dir / "out.txt", "-c", "-t" + dir.path()};
        argv[0] = test::Shell("command -v prlimit").out;
        argv[0].pop_back();  // its line end
        if (*row.mem) argv.push_back(row.mem);
        RunResult r = test::Run(argv);
        EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
        EXPECT_EQ(r.status, row.code) << r.err;
        EXPECT_EQ(Headline(r.err), Expected(row.code));
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

TEST(WorkDirectory, MissingOrNotADirectoryIsABadArgument) {
    TempDir dir;
    WriteFile(dir / "in.txt", "b\na\n");
    WriteFile(dir / "file", "x");
    for (const std::string& t : {dir / "missing", dir / "file", dir / "missing/deeper"}) {
        SCOPED_TRACE(t);
        auto r = RunMervapm({dir / "in.txt", dir / "out.txt", "-c", "-t" + t});
        EXPECT_EQ(r.status, kBadArgument);
        EXPECT_EQ(Headline(r.err), "mervapm: Bad Argument: -t" + t + "\n");
        EXPECT_FALSE(Exists(dir / "out.txt"));
    }
}

// A read error in the middle of the input (injected where the batch reader fetches its window)
// is code 10 on both paths, also once runs exist.
TEST(ReadError, MidInputIsCode10OnBothPaths) {
    TempDir dir;
    const std::string data = WideLines(100000, 5);  // 4.1 MB
    WriteFile(dir / "in.txt", data);
    struct Row {
        const char* name;
        uint64_t at;
        const char* mem;
    } rows[] = {
        {"one_pass_middle", data.size() / 2, ""},
        {"one_pass_last_byte", data.size() - 1, ""},
        {"external_first_batch", 10, "-m256K"},
        {"external_later_batch", data.size() * 3 / 4, "-m256K"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(dir / "out.txt", "previous\n");
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
        if (*row.mem) args.push_back(row.mem);
        auto r = RunMervapm(args, "", {"MERVA_FAIL_READ_AT=" + std::to_string(row.at)});
        EXPECT_EQ(r.status, kInputIo) << r.err;
        EXPECT_EQ(r.err, Expected(kInputIo) + "mervapm: " + dir / "in.txt" + ": Input/output error\n");
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
        EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
    // Past the end of the input the seam never fires.
    auto r = RunMervapm({dir / "in.txt", dir / "out.txt", "-c"}, "",
                        {"MERVA_FAIL_READ_AT=" + std::to_string(data.size())});
    EXPECT_EQ(r.status, 0) << r.err;
}
// A read error while --longest scans for the record length names the error (it said "Success"),
// and leaves the output as it was and nothing behind.
TEST(ReadError, InTheLongestLineScanNamesTheError) {
    TempDir dir;
    const std::string data = WideLines(100000, 5);
    WriteFile(dir / "in.txt", data);
    for (const uint64_t at : {uint64_t{0}, uint64_t{data.size() / 2}, uint64_t{data.size() - 1}}) {
        SCOPED_TRACE(at);
        WriteFile(dir / "out.txt", "previous\n");
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        auto r = RunMervapm({dir / "in.txt", dir / "out.txt", "-c", "--longest"}, "",
                            {"MERVA_FAIL_READ_AT=" + std::to_string(at)});
        EXPECT_EQ(r.status, kOpenInput) << r.err;
        EXPECT_EQ(r.err, Expected(kOpenInput) + "mervapm: " + dir / "in.txt" + ": Input/output error\n");
        EXPECT_EQ(test::Snapshot(dir / "out.txt"), before);
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

// The program as built and installed has no fault seam: with every seam's variable set to fire,
// the test build fails where the seams are, and the program sorts as if they were not set, in
// one pass and through the work file.
TEST(FaultSeams, TheProgramAsBuiltHasNone) {
    TempDir dir;
    const std::string data = WideLines(100000, 5);
    WriteFile(dir / "in.txt", data);
    const std::vector<std::string> fire = {
        "MERVA_FAIL_READ_AT=0",       "MERVA_FAIL_ALLOC=all", "MERVA_FAIL_THREAD=all",
        "MERVA_FAIL_PART=all",        "MERVA_FAIL_DIRECT=all"};
    for (const char* mem : {"", "-m256K"}) {
        for (const auto& variable : fire) {
            SCOPED_TRACE(std::string(*mem ? mem : "one pass") + ", " + variable);
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
            if (*mem) args.push_back(mem);
            std::vector<std::string> program{MERVA_INSTALLED_BINARY};
            program.insert(program.end(), args.begin(), args.end());
            ::unlink((dir / "out.txt").c_str());
            const auto shipped = test::Run(program, "", {variable});
            EXPECT_EQ(shipped.status, 0) << shipped.err;
            EXPECT_EQ(test::Unix(ReadFile(dir / "out.txt")), SortedLines(data));
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
        // All at once, and the test build, which has them, fails.
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        std::vector<std::string> program{MERVA_INSTALLED_BINARY};
        program.insert(program.end(), args.begin(), args.end());
        EXPECT_EQ(test::Run(program, "", fire).status, 0);
        EXPECT_NE(RunMervapm(args, "", fire).status, 0);
    }
}

// The input is cut short or appended to at a random moment while it is sorted. Either the sort
// fails with code 10 and leaves nothing, or it succeeds with the sort of the input as it was
// when the sort began (all of it, or what was left of it or added to it before the start);
// never a crash, a silent partial output or another code. A file that grew meanwhile is a
// changed input too: the sort of a version it no longer is would not be its sort.
TEST(ChangingInput, ShrinkingOrGrowingWhileSorted) {
    TempDir dir;
    const std::string data = WideLines(400000, 11);  // 16.4 MB
    const std::string expected = GnuSorted(dir, data);
    // Appended lines sort after every line of data and in the order they were appended, so the
    // sort of data and a part of them is the sort of data followed by that part.
    std::string extra;
    for (int i = 0; i < 100000; ++i) {
        std::string line(40, '0');
        line[0] = '~';
        const std::string n = std::to_string(i);
        line.replace(40 - n.size(), n.size(), n);
        extra.append(line).push_back('\n');
    }
    std::mt19937_64 rng(99);
    for (const char* mem : {"", "-m1M"}) {
        std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
        if (*mem) args.push_back(mem);
        // How long an undisturbed sort takes sets the range of the random moments.
        WriteFile(dir / "in.txt", data);
        auto t0 = std::chrono::steady_clock::now();
        auto base = RunMervapm(args);
        const auto span = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(base.status, 0) << base.err;
        ASSERT_TRUE(ReadFile(dir / "out.txt") == expected);
        int failed = 0, succeeded = 0;
        for (int i = 0; i < 24; ++i) {
            const bool grow = i % 3 == 2;
            SCOPED_TRACE(std::string(mem) + (grow ? " grow " : " shrink ") + std::to_string(i));
            WriteFile(dir / "in.txt", data);
            WriteFile(dir / "out.txt", "stale\n");
            const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(span) *
                               static_cast<int64_t>(rng() % 1000) / 1000;
            const uint64_t cut = rng() % data.size();
            std::thread change([&] {
                std::this_thread::sleep_for(delay);
                if (grow) {
                    int fd = ::open((dir / "in.txt").c_str(), O_WRONLY | O_APPEND);
                    if (fd >= 0 && ::write(fd, extra.data(), extra.size()) < 0) std::perror("append");
                    if (fd >= 0) ::close(fd);
                } else {
                    if (::truncate((dir / "in.txt").c_str(), static_cast<off_t>(cut)) != 0)
                        std::perror("truncate");
                }
            });
            auto r = RunMervapm(args);
            change.join();
            EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
            if (r.status == 0) {
                ++succeeded;
                const std::string out = ReadFile(dir / "out.txt");
                if (out == expected) continue;
                // The change came before the sort took the input's size.
                if (grow) {
                    ASSERT_EQ(out.compare(0, expected.size(), expected), 0) << "lines lost";
                    // What was appended by then, with a line end supplied if it was cut.
                    const std::string added = test::Unix(out.substr(expected.size()));
                    EXPECT_TRUE(SortedLines(extra.substr(0, added.size())) == added ||
                                SortedLines(extra.substr(0, added.size() - 1)) == added)
                        << "not the sort of what was read";
                } else {
                    EXPECT_TRUE(out == GnuSorted(dir, data.substr(0, cut)))
                        << "not the sort of what was read";
                }
            } else {
                ++failed;
                EXPECT_EQ(r.status, kInputIo) << r.err;
                if (grow) {
                    EXPECT_EQ(r.err, Expected(kInputIo) +
                                         "mervapm: input changed while it was sorted\n");
                }
                EXPECT_EQ(Headline(r.err), Expected(kInputIo));
                EXPECT_EQ(ReadFile(dir / "out.txt"), "stale\n") << "the previous output is kept";
            }
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
        // Timing decides the outcome, so it is shown rather than asserted.
        std::printf("%s: %d succeeded, %d failed\n", *mem ? mem : "one pass", succeeded, failed);
    }
}

// ---- Every file identified once -----------------------------------------------------------------

// Runs the program in the background with MERVA_PAUSE=<site>, does `meanwhile` while it waits
// there, and returns its result.
RunResult WhilePausedAt(const std::string& site, const std::vector<std::string>& args,
                        const std::string& meanwhile) {
    std::string cmd = "MERVA_PAUSE=" + site + " MERVA_PAUSE_MS=600 '" MERVA_BINARY "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    // Its messages go to a file named absolutely: `meanwhile` may change the directory.
    cmd = "e=$(mktemp) || exit 99; " + cmd + " 2>\"$e\" & p=$!; sleep 0.3; " + meanwhile +
          "; kill -0 $p 2>/dev/null || echo 'ended before the change' >&2"
          "; wait $p; s=$?; cat \"$e\" >&2; rm -f \"$e\"; exit $s";
    RunResult r = test::Shell(cmd);
    EXPECT_EQ(r.err.find("ended before the change"), std::string::npos) << "the sort did not pause at " << site;
    return r;
}

// The input is opened once, and its size, record length and every batch come from that
// descriptor: a file renamed over its name at any moment of the sort is not read, and the sort
// gives the whole of what it opened. (Its size once came from the name and the file was opened
// by name later: the other file's first bytes were sorted, cut mid-line, with exit 0.)
TEST(InputIdentity, AFileRenamedOverTheNameIsNeverRead) {
    TempDir dir;
    const std::string data = WideLines(120000, 31);
    const std::string expected = GnuSorted(dir, data);
    std::string other;
    for (int i = 0; i < 5000; ++i) other += "zzzz-" + std::to_string(i) + "\n";
    for (const char* site : {"opened", "planned", "merge"}) {
        for (const char* mem : {"", "-m1M"}) {
            if (std::string(site) == "merge" && !*mem) continue;  // no merge in memory
            SCOPED_TRACE(std::string(site) + " " + mem);
            WriteFile(dir / "in.txt", data);
            WriteFile(dir / "other.txt", other);
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path()};
            if (*mem) args.push_back(mem);
            const RunResult r = WhilePausedAt(site, args, "cd '" + dir.path() + "' && mv other.txt in.txt");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
    }
}

// The work file is opened again for the merge through the descriptor the sort holds, so a /tmp
// cleaner that removes its name changes nothing (it once failed with code 11).
TEST(WorkFileIdentity, ItsNameRemovedBeforeTheMergeChangesNothing) {
    TempDir dir;
    const std::string data = WideLines(120000, 32);
    const std::string expected = GnuSorted(dir, data);
    WriteFile(dir / "in.txt", data);
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
    for (const char* mem : {"-m1M", "-m256K"}) {
        SCOPED_TRACE(mem);
        const RunResult r = WhilePausedAt(
            "merge", {dir / "in.txt", dir / "out.txt", "-c", "-t" + dir / "work", mem},
            "rm -f '" + dir / "work" + "'/MERVA___.*");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
        EXPECT_EQ(Litter(dir / "work"), std::vector<std::string>{});
    }
}

// An output written where it stands (standard output, a descriptor link, a FIFO, a device)
// takes no room on the drive the disk checks look at, whatever its form: each is judged as "-"
// is (the descriptor forms were checked against $TMPDIR as if they were written there).
TEST(InPlaceOutputs, AreDiskCheckedAsStandardOutputIs) {
    TempDir plain;
    Tmpfs tiny(plain / "tiny", 4u << 20);
    if (!tiny.mounted()) GTEST_SKIP() << tiny.why();
    const std::string data = WideLines(190000, 33);  // 7.8 MB
    WriteFile(plain / "in.txt", data);
    const std::string expected = GnuSorted(plain, data);
    ASSERT_EQ(::mkfifo((plain / "fifo").c_str(), 0600), 0);
    struct Form {
        const char* name;
        std::string out;  // the output argument
        std::string redirect;
    } forms[] = {
        {"-", "-", "> '" + plain / "o.txt" + "'"},
        {"/dev/stdout", "/dev/stdout", "> '" + plain / "o.txt" + "'"},
        {"/dev/fd/3", "/dev/fd/3", "3> '" + plain / "o.txt" + "'"},
        {"/proc/self/fd/3", "/proc/self/fd/3", "3> '" + plain / "o.txt" + "'"},
        {"a FIFO", plain / "fifo", ""},
    };
    for (const bool roomy : {false, true}) {
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(f.name) + (roomy ? ", work file elsewhere" : ", tiny TMPDIR"));
            ::unlink((plain / "o.txt").c_str());
            std::string cmd = "TMPDIR='" + tiny.path() + "' '" MERVA_BINARY "' '" + plain / "in.txt" +
                              "' '" + f.out + "' -c" + (roomy ? " '-t" + plain.path() + "'" : "") +
                              " " + f.redirect;
            if (f.redirect.empty())
                // A sort refused before it opens the FIFO leaves its reader waiting for a writer.
                cmd = "cat '" + plain / "fifo" + "' > '" + plain / "o.txt" + "' & c=$!; " + cmd +
                      "; s=$?; sleep 0.2; kill -0 $c 2>/dev/null && timeout 5 sh -c ': > \"$0\"' '" +
                      plain / "fifo" + "'; wait $c; exit $s";
            const RunResult r = test::Shell(cmd);
            // The work file would need the input's size on the tiny TMPDIR; standard output itself
            // needs none.
            EXPECT_EQ(r.status, roomy ? 0 : kNoSpaceBoth) << r.err;
            if (roomy) {
                EXPECT_TRUE(ReadFile(plain / "o.txt") == expected);
            }
            EXPECT_EQ(Litter(tiny.path()), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace merva
