// Nothing wrong ever ends in success: an output written through a descriptor into the input's
// own file, an input rewritten in place while it is sorted, a signal inside the output's final
// sync or just after its rename. Every success is compared with GNU sort's result, every failure
// with the files as they were before it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/errors.h"
#include "tests/test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime must come first among preloaded libraries, and its shadow memory
// reserves terabytes: the preload shim and the memory limits below measure nothing there.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace merva {
namespace {

using test::DescribeStatus;
using test::Exists;
using test::Litter;
using test::Quote;
using test::ReadFile;
using test::TempDir;
using test::WaitFor;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

const std::string kChanged = "mervapm: input changed while it was sorted\n";

// Fixed-width printable lines of `width` characters, which the default key orders as GNU sort
// does in the C locale.
std::string Lines(std::size_t n, std::size_t width, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(n * (width + 1));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < width; ++j) s += static_cast<char>('0' + rng() % 75);
        s += '\n';
    }
    return s;
}

// GNU sort's result for LF lines, in LF (compare with --lf output).
std::string GnuSorted(const TempDir& dir, const std::string& data) {
    WriteFile(dir / "gnu.in", data);
    auto r = test::Shell("LC_ALL=C sort -s " + dir / "gnu.in" + " > " + dir / "gnu.out");
    if (r.status != 0) throw std::runtime_error("sort(1) failed");
    std::string out = ReadFile(dir / "gnu.out");
    ::unlink((dir / "gnu.in").c_str());
    ::unlink((dir / "gnu.out").c_str());
    return out;
}

// A shell command line started without waiting for it; `exec` in it makes the pid the
// program's. Standard error goes to errFile.
pid_t Start(const std::string& cmd, const std::string& errFile) {
    return test::Spawn({"/bin/sh", "-c", cmd}, errFile);
}

bool ExitedWith(int st, int code) { return WIFEXITED(st) && WEXITSTATUS(st) == code; }

// ---- an output descriptor onto the input ----

struct DescriptorForm {
    const char* name;
    const char* command;  // after "cd <dir> && <program> "
};

// Each form writes the sorted lines into in.txt through a descriptor open on it, at its start,
// after all of it was read: in.txt then holds exactly the sorted lines (the same bytes with
// --lf), as GNU sort leaves it with `sort -o`.
TEST(OutputOntoTheInput, EveryDescriptorFormOnEveryPath) {
    TempDir dir;
    // Numbers in random order, some with letters after them: lines of different lengths, most
    // longer than a key prefix holds.
    std::mt19937_64 rng(25);
    std::vector<std::string> lines;
    for (int i = 1; i <= 200000; ++i) {
        std::string line = std::to_string(i);
        for (std::size_t n = rng() % 24; n > 0; --n) line += static_cast<char>('a' + rng() % 26);
        lines.push_back(std::move(line));
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string data;
    for (const auto& l : lines) data += l + "\n";
    const std::string expected = GnuSorted(dir, data);
    ASSERT_EQ(::symlink("/dev/fd/3", (dir / "link").c_str()), 0);

    const DescriptorForm forms[] = {
        {"standard output", "in.txt - -c --longest --lf 1<>in.txt"},
        {"/dev/stdout", "in.txt /dev/stdout -c --longest --lf 1<>in.txt"},
        {"/dev/fd/3", "in.txt /dev/fd/3 -c --longest --lf 3<>in.txt"},
        {"/proc/self/fd/3", "in.txt /proc/self/fd/3 -c --longest --lf 3<>in.txt"},
        {"a link to /dev/fd/3", "in.txt link -c -r31 --lf 3<>in.txt"},
        {"standard input too", "- - -c --longest --lf <in.txt 1<>in.txt"},
        {"/dev/fd/3 with the input as /dev/fd/4",
         "/dev/fd/4 /dev/fd/3 -c -r31 --lf 3<>in.txt 4<in.txt"},
    };
    const struct {
        const char* name;
        const char* memory;
    } paths[] = {{"one pass", ""}, {"external", " -m256K"}, {"merge in passes", " -m64K"}};
    for (const auto& path : paths) {
        for (const auto& f : forms) {
            SCOPED_TRACE(std::string(path.name) + ", " + f.name);
            WriteFile(dir / "in.txt", data);
            const auto r = test::Shell("cd " + Quote(dir.path()) + " && " MERVA_BINARY " " +
                                       f.command + path.memory + " -t" + Quote(dir.path()));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "in.txt") == expected) << "not the sorted input";
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
        }
    }
}

// ---- an input rewritten in place ----

// The program's standard error without the phase lines MERVA_TRACE adds.
std::string WithoutTrace(const std::string& err) {
    std::string kept;
    std::size_t from = 0;
    while (from < err.size()) {
        std::size_t nl = err.find('\n', from);
        nl = nl == std::string::npos ? err.size() : nl + 1;
        const std::string line = err.substr(from, nl - from);
        if (line.size() < 5 || line.compare(line.size() - 5, 5, " KiB\n") != 0) kept += line;
        from = nl;
    }
    return kept;
}

std::size_t CountLines(const std::string& path) {
    const std::string s = Exists(path) ? ReadFile(path) : "";
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A second writer rewrites the input in place, at its size, as the sort reaches a phase (the
// n-th line MERVA_TRACE prints marks the start of a phase: reading, sorting, writing the runs or
// the output, merging): all of it in 4 MiB writes (as `dd conv=notrunc bs=4M` does), or one
// block in its middle. The sort either fails with code 10 and says why, keeping the previous
// output, or succeeds with the sort of one version of the file: never lines that were in
// neither.
TEST(InputRewritten, InPlaceAtEveryPhaseOnEveryPath) {
    TempDir dir;
    const std::string a = Lines(300000, 100, 1), b = Lines(300000, 100, 2);  // 30 MB each
    const std::string sortedA = GnuSorted(dir, a), sortedB = GnuSorted(dir, b);
    std::string partly = a;  // a with its middle 64 KiB block from b
    const std::size_t mid = a.size() / 2 / 65536 * 65536;
    partly.replace(mid, 65536, b, mid, 65536);
    const std::string sortedPartly = GnuSorted(dir, partly);
    const std::string in = dir / "in.txt", out = dir / "out.txt", err = dir / "err.txt";
    const struct {
        const char* name;
        const char* memory;
    } paths[] = {{"one pass", ""}, {"external", "-m8M"}, {"merge in passes", "-m512K"}};
    for (const auto& path : paths) {
        const std::string cmd = "MERVA_TRACE=1 exec " MERVA_BINARY " " + Quote(in) + " " +
                                Quote(out) + " -c --lf -r101 -t" + Quote(dir.path()) + " " +
                                path.memory;
        int failed = 0, succeeded = 0;
        for (int whole = 0; whole < 2; ++whole) {
            for (std::size_t phase : {1, 2, 3, 4, 5, 7, 10, 16}) {
                SCOPED_TRACE(std::string(path.name) + (whole ? ", whole rewrite" : ", one block") +
                             " at phase line " + std::to_string(phase));
                WriteFile(in, a);
                WriteFile(out, "stale\n");
                ::unlink(err.c_str());
                const int fd = ::open(in.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const pid_t pid = Start(cmd, err);
                std::thread writer([&] {
                    // Until the phase is reached, or the program has ended (and is left for
                    // Wait to collect).
                    auto running = [pid] {
                        siginfo_t info{};
                        return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
                               info.si_pid == 0;
                    };
                    while (CountLines(err) < phase && running())
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    const std::size_t from = whole ? 0 : mid, to = whole ? b.size() : mid + 65536;
                    for (std::size_t at = from; at < to; at += 4u << 20) {
                        const std::size_t n = std::min<std::size_t>(4u << 20, to - at);
                        if (::pwrite(fd, b.data() + at, n, static_cast<off_t>(at)) < 0) break;
                    }
                });
                writer.join();
                const int st = WaitFor(pid);
                ::close(fd);
                const std::string said = WithoutTrace(ReadFile(err));
                if (ExitedWith(st, 0)) {
                    ++succeeded;
                    EXPECT_EQ(said, "");
                    const std::string got = ReadFile(out);
                    EXPECT_TRUE(got == sortedA || got == (whole ? sortedB : sortedPartly))
                        << "exit 0 with lines of no one version of the input";
                } else {
                    ++failed;
                    EXPECT_TRUE(ExitedWith(st, kInputIo)) << DescribeStatus(st) << ": " << said;
                    EXPECT_EQ(said, "mervapm: Error: I/O error on input file\n" + kChanged);
                    EXPECT_EQ(ReadFile(out), "stale\n") << "the previous output is kept";
                }
                EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
            }
        }
        // Timing decides which phase the rewrite ends in, so it is shown, not asserted.
        std::printf("%s: %d succeeded, %d failed\n", path.name, succeeded, failed);
    }
}

// ---- the final sync and the rename ----

// The sort's output fsync or its rename stalled by a preloaded shim; a signal sent inside the
// stall. Inside the sync: the sort ends by the signal and the old file stays under the output's
// name (the input's too, when the output replaces the input). Just after the rename: the sort
// has succeeded, and exits 0 with the new output, whatever signal comes then.
TEST(FinalSync, ASignalInsideItKeepsTheOldFileAndAfterTheRenameIsSuccess) {
    if (kSanitized) GTEST_SKIP() << "a sanitized program cannot take the preloaded shim";
    TempDir dir;
    const std::string data = Lines(100000, 60, 3);
    const std::string expected = GnuSorted(dir, data);
    const std::string mark = dir / "mark";
    struct Case {
        const char* name;
        bool afterRename;
        bool inputIsOutput;
        const char* memory;
        int sig;
    };
    const Case cases[] = {
        {"sync, one pass", false, false, "", SIGTERM},
        {"sync, external", false, false, "-m1M", SIGINT},
        {"sync, input is output", false, true, "", SIGHUP},
        {"sync, external, input is output", false, true, "-m1M", SIGQUIT},
        {"rename, one pass", true, false, "", SIGTERM},
        {"rename, external", true, false, "-m1M", SIGINT},
        {"rename, input is output", true, true, "", SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "in.txt", data);
        const std::string out = c.inputIsOutput ? dir / "in.txt" : dir / "out.txt";
        const std::string old = c.inputIsOutput ? data : "old result\n";
        WriteFile(out, old);
        ::unlink(mark.c_str());
        const std::string what = c.afterRename ? "RENAME" : "FSYNC";
        const std::string cmd = "LD_PRELOAD=" + Quote(MERVA_STALL_SHIM) + " MERVA_STALL_" + what +
                                "_MS=3000 MERVA_STALL_" + what + "_MARK=" + Quote(mark) +
                                " exec " MERVA_BINARY " " + Quote(dir / "in.txt") + " " +
                                Quote(out) + " -c --lf -r61 -t" + Quote(dir.path()) + " " +
                                c.memory;
        const pid_t pid = Start(cmd, dir / "err.txt");
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!Exists(mark) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(Exists(mark)) << "the stall was never reached";
        ::kill(pid, c.sig);
        const int st = WaitFor(pid);
        if (c.afterRename) {
            EXPECT_TRUE(ExitedWith(st, 0)) << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
            EXPECT_TRUE(ReadFile(out) == expected) << "not the sorted input";
        } else {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << DescribeStatus(st);
            EXPECT_TRUE(ReadFile(out) == old) << "the old file was replaced";
        }
        if (!c.inputIsOutput) {
            EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
        }
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
}

// ---- memory cgroups, giant lines, and the smaller points ----

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n') + 1); }

// A memory cgroup of the test's own, below the one the test runs in (v1: the memory hierarchy;
// v2: the unified one, where its memory controller is enabled for children); removed at the
// end. The program enters it through the shell that starts it.
class MemoryCgroup {
public:
    MemoryCgroup(bool v2, uint64_t bytes) : v2_(v2) {
        const std::string own = OwnGroup(v2);
        const std::string base = v2 ? V2Mount() : std::string("/sys/fs/cgroup/memory");
        if (own.empty() || base.empty() || !Exists(base + own)) {
            why_ = std::string("no ") + (v2 ? "cgroup v2" : "cgroup v1 memory") +
                   " hierarchy holds this process";
            return;
        }
        const std::string parent = base + (own == "/" ? "" : own);
        if (v2) {
            const std::string control = parent + "/cgroup.subtree_control";
            const std::string enabled = Exists(control) ? ReadFile(control) : "";
            if (enabled.find("memory") == std::string::npos) {
                why_ = "the cgroup v2 memory controller is not enabled below " + parent;
                return;
            }
        }
        dir_ = parent + "/merva-test." + std::to_string(::getpid());
        if (::mkdir(dir_.c_str(), 0755) != 0) {
            why_ = "cannot make " + dir_ + ": " + std::strerror(errno);
            dir_.clear();
            return;
        }
        const std::string limit = dir_ + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
        const int fd = ::open(limit.c_str(), O_WRONLY);
        const std::string figure = std::to_string(bytes);
        if (fd < 0 || ::write(fd, figure.data(), figure.size()) < 0) {
            why_ = "cannot set " + limit + ": " + std::strerror(errno);
        } else if (v2 && Exists(dir_ + "/memory.swap.max")) {
            // Without swap the limit is the memory there is, as on a machine without swap.
            WriteFile(dir_ + "/memory.swap.max", "0");
        }
        if (fd >= 0) ::close(fd);
    }
    ~MemoryCgroup() {
        if (dir_.empty()) return;
        for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    bool made() const { return !dir_.empty() && why_.empty(); }
    const std::string& why() const { return why_; }
    // The group's page cache waiting to be written or being written.
    uint64_t DirtyBytes() const {
        std::istringstream stat(ReadFile(dir_ + "/memory.stat"));
        uint64_t sum = 0;
        for (std::string key; stat >> key;) {
            uint64_t value = 0;
            stat >> value;
            if (v2_ ? key == "file_dirty" || key == "file_writeback" : key == "dirty" || key == "writeback")
                sum += value;
        }
        return sum;
    }
    // A shell command line that runs `cmd` inside the group.
    std::string Within(const std::string& cmd) const {
        return "echo $$ > " + Quote(dir_ + "/cgroup.procs") + " && " + cmd;
    }

private:
    static std::string OwnGroup(bool v2) {
        std::istringstream lines(ReadFile("/proc/self/cgroup"));
        for (std::string line; std::getline(lines, line);) {
            const auto a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const std::string ctl = line.substr(a + 1, b - a - 1);
            if (v2 ? line.compare(0, a, "0") == 0 && ctl.empty()
                   : ("," + ctl + ",").find(",memory,") != std::string::npos)
                return line.substr(b + 1);
        }
        return {};
    }
    static std::string V2Mount() {
        std::istringstream lines(ReadFile("/proc/self/mountinfo"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" - cgroup2 ") == std::string::npos) continue;
            std::istringstream f(line);
            std::string id, parent, dev, root, mount;
            f >> id >> parent >> dev >> root >> mount;
            return mount;
        }
        return {};
    }
    bool v2_;
    std::string dir_, why_;
};

// Runs body(group, v2) in a group of `bytes` of each cgroup version the test can make one of;
// says how many it made and why the others were skipped.
struct GroupsMade {
    int made = 0;
    std::string skipped;
};
template <class Body>
GroupsMade InEachMemoryCgroup(uint64_t bytes, Body&& body) {
    GroupsMade r;
    for (bool v2 : {false, true}) {
        MemoryCgroup group(v2, bytes);
        if (!group.made()) {
            r.skipped += std::string(r.skipped.empty() ? "" : "; ") + "v" + (v2 ? "2" : "1") +
                         ": " + group.why();
            continue;
        }
        ++r.made;
        body(group, v2);
    }
    if (!r.skipped.empty()) std::printf("cgroup skipped: %s\n", r.skipped.c_str());
    return r;
}

// A line of 64 MiB in a 16 MiB memory cgroup: refused with the sort buffer's code (39) and a
// reason, before the output or a work file is made, whether the input is a file or a stream and
// whether the record length comes from the first line or the longest; the old output stays.
// Outside the cgroup the same input sorts as GNU sort sorts it.
TEST(MemoryCgroup, AGiantLineIsRefusedWithAMemoryCode) {
    TempDir dir;
    const std::string giant(64u << 20, 'g');
    const std::string first = giant + "\nabc\nxyz\n", later = "xyz\n" + giant + "\nabc\n";
    WriteFile(dir / "first.txt", first);
    WriteFile(dir / "later.txt", later);
    ASSERT_EQ(::mkdir((dir / "w").c_str(), 0755), 0);
    const struct {
        const char* name;
        std::string args;
        const std::string& data;
    } cases[] = {
        {"file, first line", Quote(dir / "first.txt") + " " + Quote(dir / "out.txt"), first},
        {"file, longest", Quote(dir / "later.txt") + " " + Quote(dir / "out.txt") + " --longest",
         later},
        {"stream, first line", "- " + Quote(dir / "out.txt") + " < " + Quote(dir / "first.txt"),
         first},
        {"stream, longest",
         "- " + Quote(dir / "out.txt") + " --longest < " + Quote(dir / "later.txt"), later},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("no cgroup, ") + c.name);
        const auto r = test::Shell(MERVA_BINARY " " + c.args + " -c --lf -t" + Quote(dir / "w"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / "out.txt") == GnuSorted(dir, c.data));
    }
    if (kSanitized) GTEST_SKIP() << "a sanitized program's shadow memory does not fit the cgroup";
    InEachMemoryCgroup(16u << 20, [&](const MemoryCgroup& group, bool v2) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v2 ? "v2, " : "v1, ") + c.name);
            WriteFile(dir / "out.txt", "old result\n");
            const auto r = test::Shell(group.Within("exec " MERVA_BINARY " " + c.args +
                                                    " -c --lf -t" + Quote(dir / "w")));
            EXPECT_EQ(r.status, kSortBuffer) << r.err;
            EXPECT_EQ(FirstLine(r.err), "mervapm: Memroy Error: Sort Buffer\n");
            EXPECT_NE(r.err.find("characters needs twice that in memory"), std::string::npos)
                << r.err;
            EXPECT_EQ(ReadFile(dir / "out.txt"), "old result\n");
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(Litter(dir / "w"), std::vector<std::string>{});
        }
    });
}

// Lines of 1.5 MB among 20 MB of short ones in an 8 MiB group: each line fits, but neither the
// input nor a merge of the least number of runs at once does; refused with 39 before anything is
// written, as a file and as a stream. Lines of 200 KB in the same group still sort.
TEST(MemoryCgroup, LinesTooLongToMergeInTheGroupAreRefused) {
    if (kSanitized) GTEST_SKIP() << "a sanitized program's shadow memory does not fit the cgroup";
    TempDir dir;
    const std::string shortLines = Lines(300000, 60, 11);
    const std::string half = shortLines.substr(0, 61 * 150000), rest = shortLines.substr(61 * 150000);
    const std::string tooLong = half + std::string(1500000, 'q') + "\n" + rest;
    const std::string fits = half + std::string(200000, 'q') + "\n" + rest;
    WriteFile(dir / "long.txt", tooLong);
    WriteFile(dir / "fits.txt", fits);
    ASSERT_EQ(::mkdir((dir / "w").c_str(), 0755), 0);
    const std::string gnuFits = GnuSorted(dir, fits);
    InEachMemoryCgroup(8u << 20, [&](const MemoryCgroup& group, bool v2) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(v2 ? "v2, " : "v1, ") + (stream ? "stream" : "file"));
            const auto input = [&](const std::string& name) {
                return stream ? "- " + Quote(dir / "out.txt") + " < " + Quote(dir / name)
                              : Quote(dir / name) + " " + Quote(dir / "out.txt");
            };
            WriteFile(dir / "out.txt", "old result\n");
            auto r = test::Shell(group.Within("exec " MERVA_BINARY " " + input("long.txt") +
                                              " -c --lf --longest -t" + Quote(dir / "w")));
            EXPECT_EQ(r.status, kSortBuffer) << r.err;
            EXPECT_EQ(FirstLine(r.err), "mervapm: Memroy Error: Sort Buffer\n");
            EXPECT_NE(r.err.find("in memory to be merged"), std::string::npos) << r.err;
            EXPECT_EQ(ReadFile(dir / "out.txt"), "old result\n");
            EXPECT_EQ(Litter(dir / "w"), std::vector<std::string>{});

            r = test::Shell(group.Within("exec " MERVA_BINARY " " + input("fits.txt") +
                                         " -c --lf --longest -t" + Quote(dir / "w")));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "out.txt") == gnuFits);
            EXPECT_EQ(Litter(dir / "w"), std::vector<std::string>{});
        }
    });
}

// Writes `data` to `path` durably and takes its pages out of the page cache, as a file that has
// not been read for a while: a sort of it then reads every page from the disk, inside the group.
void WriteUncached(const std::string& path, const std::string& data) {
    WriteFile(path, data);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fdatasync(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

// 100 MB in an 8 MiB memory cgroup, as a stream (a pipe, whose writer shares the group) and as
// a named file that is not in the page cache, with the record length given and taken from the
// longest line: every one sorts as GNU sort sorts it, exits 0, and leaves no work file behind.
// The group's room is what the automatic budget, the stream's memory and the page cache the sort
// reads through must all fit in.
TEST(MemoryCgroup, StreamsAndUncachedFilesSortInASmallGroup) {
    if (kSanitized) GTEST_SKIP() << "a sanitized program's shadow memory does not fit the cgroup";
    TempDir dir;
    const std::string data = Lines(1000000, 99, 25);
    const std::string in = dir / "in.txt", out = dir / "out.txt", work = dir / "w";
    const std::string want = GnuSorted(dir, data);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const std::string tail = " -c --lf -t" + Quote(work);
    const struct {
        const char* name;
        std::string cmd;
    } cases[] = {
        {"a pipe", "cat " + Quote(in) + " | " MERVA_BINARY " - " + Quote(out) + " -r100" + tail},
        {"a named file", "exec " MERVA_BINARY " " + Quote(in) + " " + Quote(out) + " -r100" + tail},
        {"a named file, longest",
         "exec " MERVA_BINARY " " + Quote(in) + " " + Quote(out) + " --longest" + tail},
    };
    const GroupsMade groups = InEachMemoryCgroup(8u << 20, [&](const MemoryCgroup& group, bool v2) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v2 ? "v2, " : "v1, ") + c.name);
            WriteUncached(in, data);
            WriteFile(out, "old result\n");
            const auto r = test::Shell(group.Within(c.cmd));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(out) == want) << "not the lines GNU sort gives";
            EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(Litter(work), std::vector<std::string>{});
        }
    });
    if (groups.made == 0) GTEST_SKIP() << groups.skipped;
}

// What a sort writes through the page cache in a small group is written back as it goes: a
// group counts the page cache its sort dirties, and left to the kernel a stream's spool, then the
// merge passes into the work file, once filled nearly all of an 8 MiB group with dirty pages, so
// that reclaim on a busy disk found nothing clean and the OOM killer ended the sort. The output
// written in place and a merge's output go through the page cache there too. Sampling can only
// miss the highest figure, never make one up.
TEST(MemoryCgroup, WhatASortWritesIsWrittenBackAsItGoes) {
    if (kSanitized) GTEST_SKIP() << "a sanitized program's shadow memory does not fit the cgroup";
    TempDir dir;
    const std::string data = Lines(1000000, 99, 26);
    const std::string in = dir / "in.txt", out = dir / "out.txt", work = dir / "w";
    const std::string want = GnuSorted(dir, data);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    // What a merge reads: the sorted lines and an empty file, so its output is those lines.
    const std::string sorted = dir / "sorted.txt", none = dir / "none.txt";
    WriteFile(none, "");
    const std::string tail = " " + Quote(out) + " -r100 -c --lf -t" + Quote(work);
    const struct {
        const char* name;
        std::string cmd;
    } cases[] = {
        {"a pipe", "cat " + Quote(in) + " | exec " MERVA_BINARY " -" + tail},
        {"a named file", "exec " MERVA_BINARY " " + Quote(in) + tail},
        // Written in place, so through the page cache in the group too.
        {"standard output into a file", "exec " MERVA_BINARY " " + Quote(in) +
                                            " - -r100 -c --lf -t" + Quote(work) + " > " + Quote(out)},
        {"a merge", "exec " MERVA_BINARY " " + Quote(sorted) + " " + Quote(none) +
                        " --merge --output=" + Quote(out) + " -r100 --lf -t" + Quote(work)},
    };
    const GroupsMade groups = InEachMemoryCgroup(8u << 20, [&](const MemoryCgroup& group, bool v2) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v2 ? "v2, " : "v1, ") + c.name);
            WriteUncached(in, data);
            WriteUncached(sorted, want);
            const pid_t pid = Start(group.Within(c.cmd), dir / "err.txt");
            ASSERT_GT(pid, 0);
            uint64_t most = 0;
            int st = 0;
            while (::waitpid(pid, &st, WNOHANG) == 0) {
                most = std::max(most, group.DirtyBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_TRUE(ExitedWith(st, 0)) << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
            EXPECT_TRUE(ReadFile(out) == want) << "not the lines GNU sort gives";
            EXPECT_LT(most, 4u << 20) << "dirty or under writeback at most: " << most;
            EXPECT_EQ(Litter(work), std::vector<std::string>{});
        }
    });
    if (groups.made == 0) GTEST_SKIP() << groups.skipped;
}

// The smaller points: a giant line under an address-space limit is a memory failure (39), not
// an input error; a spool that cannot be written says why; an output derived into a descriptor
// directory is code 17 with its reason; a stream sort killed by SIGKILL leaves at most one work
// file (its spool is never a second).
TEST(SmallerPoints, MemoryLimitsSpoolFailuresAndDescriptorDirectories) {
    TempDir dir;
    WriteFile(dir / "giant.txt", "abc\n" + std::string(200u << 20, 'g') + "\n");
    WriteFile(dir / "out.txt", "old result\n");
    test::RunResult r;
    if (!kSanitized) {  // an address-space limit leaves a sanitized program no room to start
        r = test::Shell("ulimit -v 300000 && exec " MERVA_BINARY " " + Quote(dir / "giant.txt") +
                        " " + Quote(dir / "out.txt") + " -c --longest -t" + Quote(dir.path()));
        EXPECT_EQ(r.status, kSortBuffer) << r.err;
        EXPECT_EQ(FirstLine(r.err), "mervapm: Memroy Error: Sort Buffer\n");
        EXPECT_EQ(ReadFile(dir / "out.txt"), "old result\n");
        EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});
    }
    ::unlink((dir / "giant.txt").c_str());

    const std::string data = Lines(100000, 60, 6);  // 6.1 MB, spooled beyond -m1M
    WriteFile(dir / "in.txt", data);
    r = test::Shell("ulimit -f 2048 && exec " MERVA_BINARY " - " + Quote(dir / "out.txt") +
                    " -c --lf -r61 -m1M -t" + Quote(dir.path()) + " < " + Quote(dir / "in.txt"));
    EXPECT_EQ(r.status, kWorkIo) << r.err;
    EXPECT_EQ(r.err.substr(FirstLine(r.err).size()),
              "mervapm: " + dir.path() + ": File too large\n");
    EXPECT_EQ(ReadFile(dir / "out.txt"), "old result\n");
    EXPECT_EQ(Litter(dir.path()), std::vector<std::string>{});

    r = test::Shell("cd " + Quote(dir.path()) +
                    " && exec " MERVA_BINARY " /dev/fd/0 -c -r61 < in.txt");
    EXPECT_EQ(r.status, kCreateOutputOnePass) << r.err;
    EXPECT_EQ(FirstLine(r.err), "mervapm: Unable to create output file\n");
    EXPECT_EQ(r.err.substr(FirstLine(r.err).size()),
              "mervapm: /dev/fd/0.SRT: No such file or directory\n");

    // Killed at moments through the reading of the stream, its sort and the merge.
    const std::string cmd = "exec " MERVA_BINARY " - " + Quote(dir / "out.txt") +
                            " -c --lf -r61 -m1M -t" + Quote(dir.path()) + " < " +
                            Quote(dir / "in.txt");
    const auto t0 = Clock::now();
    ASSERT_TRUE(ExitedWith(WaitFor(Start(cmd, dir / "err.txt")), 0)) << ReadFile(dir / "err.txt");
    const auto span = Clock::now() - t0;
    ASSERT_TRUE(ReadFile(dir / "out.txt") == GnuSorted(dir, data));
    std::size_t most = 0;
    for (int tenth = 0; tenth < 10; ++tenth) {
        const pid_t pid = Start(cmd, dir / "err.txt");
        std::this_thread::sleep_for(span * tenth / 10);
        ::kill(pid, SIGKILL);
        WaitFor(pid);
        // The work file (MERVA___.XXXXXX) and the temporary output (out.txt.MERVA___.XXXXXX)
        // are the two names a killed sort may leave; the spool is never a third.
        const auto left = Litter(dir.path());
        const auto work = std::count_if(left.begin(), left.end(), [](const std::string& n) {
            return n.rfind("MERVA___.", 0) == 0;
        });
        most = std::max(most, static_cast<std::size_t>(work));
        EXPECT_LE(work, 1) << "after " << tenth << "/10 of the sort";
        EXPECT_LE(left.size() - static_cast<std::size_t>(work), 1u);
        for (const auto& name : left) ::unlink((dir / name).c_str());
    }
    std::printf("after kill -9: at most %zu work file(s) left\n", most);
}

}  // namespace
}  // namespace merva
