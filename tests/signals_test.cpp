// Interruptions and company: SIGINT, SIGTERM and SIGHUP at random moments clean up and end the
// process by the same signal; kill -9, which nothing can clean up after, still never damages the
// input or leaves a partial output under the output's name; and sorts running side by side with
// one work directory do not disturb each other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frontend/core/state.h"
#include "frontend/core/sort_runner.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::DescribeStatus;
using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WaitFor;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

// The program started without waiting for it; its standard error goes to a file. Signals in
// `ignored` are ignored in it from the start, as nohup or a background job leaves them.
pid_t Start(const std::vector<std::string>& args, const std::string& errFile,
            const std::vector<int>& ignored = {}) {
    std::vector<std::string> argv{MERVA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Spawn(argv, errFile, ignored);
}

struct Leftovers {
    int work = 0;       // MERVA___.XXXXXX
    int tempOut = 0;    // <name>.MERVA___.XXXXXX
    int other = 0;      // any other name with MERVA___ in it
};

Leftovers Count(const std::string& dir) {
    Leftovers l;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        const auto at = n.find("MERVA___.");
        if (at == std::string::npos) continue;
        const bool six = n.size() == at + 9 + 6;
        if (at == 0 && six)
            ++l.work;
        else if (at > 0 && n[at - 1] == '.' && six)
            ++l.tempOut;
        else
            ++l.other;
    }
    return l;
}

// Fixed-width printable lines, which the default key orders as GNU sort does in the C locale.
std::string Lines(std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(n * 61);
    for (std::size_t i = 0; i < n; ++i) {
        for (int j = 0; j < 60; ++j) s += static_cast<char>('!' + rng() % 90);
        s += '\n';
    }
    return s;
}

std::string GnuSorted(const TempDir& dir, const std::string& data, const std::string& name) {
    WriteFile(dir / (name + ".lf"), data);
    auto r = test::Shell("LC_ALL=C sort -s " + dir / (name + ".lf") + " | sed 's/$/\\r/' > " +
                         dir / (name + ".ref"));
    if (r.status != 0) throw std::runtime_error("sort(1) failed");
    std::string out = ReadFile(dir / (name + ".ref"));
    ::unlink((dir / (name + ".lf")).c_str());
    ::unlink((dir / (name + ".ref")).c_str());
    return out;
}

// Runs iterations until `seconds` have passed (at least `least` of them).
template <class F>
int ForAWhile(double seconds, int least, F&& f) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    int i = 0;
    while (i < least || Clock::now() < end) {
        f(i++);
        if (::testing::Test::HasFatalFailure()) break;
    }
    return i;
}

struct Path {
    const char* name;
    std::vector<std::string> extra;
};

class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        data = Lines(250000, 4242);  // 15 MB
        expected = GnuSorted(dir, data, "ref");
        WriteFile(dir / "in.txt", data);
    }
    std::vector<std::string> Args(const Path& p, const std::string& out) const {
        std::vector<std::string> a{dir / "in.txt", out, "-c", "-t" + dir.path()};
        a.insert(a.end(), p.extra.begin(), p.extra.end());
        return a;
    }
    // How long an undisturbed sort takes on a path: the range of the random moments.
    Clock::duration Span(const Path& p) {
        auto t0 = Clock::now();
        int st = WaitFor(Start(Args(p, dir / "out.txt"), dir / "err.txt"));
        auto span = Clock::now() - t0;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << DescribeStatus(st);
        EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
        ::unlink((dir / "out.txt").c_str());
        return span;
    }
    TempDir dir;
    std::string data, expected;
    const std::vector<Path> paths{{"one pass", {}},
                                  {"external", {"-m2M"}},
                                  {"merge in passes", {"-m128K"}},
                                  {"external, compressed", {"-m4M", "--compress=zstd"}},
                                  {"merge in passes, compressed", {"-m256K", "--compress=lz4"}}};
};

TEST_F(Interrupted, SignalsCleanUpAndEndTheProcessBySignal) {
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::mt19937_64 rng(7);
    for (const auto& p : paths) {
        const auto span = Span(p);
        int byName[4] = {0, 0, 0, 0};
        int n = ForAWhile(8, 8, [&](int i) {
            const int sig = sigs[i % 4];
            const auto delay = span * static_cast<int64_t>(rng() % 1100) / 1000;
            SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(sig) + " after " +
                         std::to_string(std::chrono::duration<double>(delay).count()) + " s");
            pid_t pid = Start(Args(p, dir / "out.txt"), dir / "err.txt");
            std::this_thread::sleep_for(delay);
            ::kill(pid, sig);
            const int st = WaitFor(pid);
            if (WIFSIGNALED(st)) {
                EXPECT_EQ(WTERMSIG(st), sig);
                ++byName[i % 4];
            } else {
                // The signal came after the process had ended.
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                    << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
            }
            // A result is only ever complete: the signal may come after it was put in place.
            if (Exists(dir / "out.txt")) {
                EXPECT_TRUE(ReadFile(dir / "out.txt") == expected) << "a partial output";
                ::unlink((dir / "out.txt").c_str());
            }
            const Leftovers l = Count(dir.path());
            EXPECT_EQ(l.work + l.tempOut + l.other, 0) << "work " << l.work << ", temporary "
                                                       << l.tempOut << ", other " << l.other;
            EXPECT_TRUE(ReadFile(dir / "in.txt") == data) << "the input changed";
        });
        std::printf("%s: %d runs, ended by SIGINT %d, SIGTERM %d, SIGHUP %d, SIGQUIT %d\n",
                    p.name, n, byName[0], byName[1], byName[2], byName[3]);
    }
}

// Waits until the sort has created its work file; false when it ended first.
bool UntilTheWorkFileExists(pid_t pid, const std::string& dir, int& st) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (Count(dir).work == 0 && Clock::now() < give_up) {
        if (::waitpid(pid, &st, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return Count(dir).work > 0;
}

// Waits for the process to end, for at most `seconds` (then kills it): a hang guard, not a
// measure of speed.
bool EndsWithin(pid_t pid, int seconds, int& st) {
    const auto give_up = Clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() >= give_up) {
            ::kill(pid, SIGKILL);
            st = WaitFor(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Once the sort is under way (its work file exists), a signal removes the sort's own files and
// leaves a file under the output name exactly as it was, the input included.
TEST_F(Interrupted, ASignalMidSortKeepsThePreviousOutputAndTheInput) {
    for (const bool inputIsOutput : {false, true}) {
        SCOPED_TRACE(inputIsOutput ? "input is output" : "separate output");
        const std::string out = inputIsOutput ? dir / "in.txt" : dir / "out.txt";
        if (!inputIsOutput) WriteFile(out, "previous\n");
        const test::FileSnapshot before = test::Snapshot(out);
        pid_t pid = Start(Args(paths[1], out), dir / "err.txt");
        int st = 0;
        ASSERT_TRUE(UntilTheWorkFileExists(pid, dir.path(), st)) << "ended first: " << DescribeStatus(st);
        ::kill(pid, SIGTERM);
        st = WaitFor(pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << DescribeStatus(st);
        EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
        EXPECT_TRUE(test::Snapshot(out) == before) << "the previous output changed";
        const Leftovers l = Count(dir.path());
        EXPECT_EQ(l.work + l.tempOut + l.other, 0);
    }
}

// The same for the added modes: sorted inputs merged in passes, and several inputs sorted into
// one (each sorted into the work file, then merged).
TEST_F(Interrupted, ASignalMidMergeOrMidSortOfSeveralInputsLeavesNothing) {
    // The sorted data cut into twenty sorted inputs: more than one merge pass takes at -m32K.
    std::vector<std::string> parts;
    const std::size_t step = expected.size() / 20;
    for (std::size_t from = 0, i = 0; from < expected.size(); ++i) {
        std::size_t to = i == 19 ? expected.size() : expected.find('\n', from + step) + 1;
        const std::string name = dir / std::string("part").append(std::to_string(i));
        WriteFile(name, expected.substr(from, to - from));
        parts.push_back(name);
        from = to;
    }
    struct Mode {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Mode> modes = {
        {"--merge", {"--merge", "-m32K"}},
        {"several inputs", {dir / "in.txt", "-m2M"}},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        WriteFile(dir / "out.txt", "previous\n");
        const test::FileSnapshot before = test::Snapshot(dir / "out.txt");
        std::vector<std::string> args = m.args;
        args.insert(args.end(), parts.begin(), parts.end());
        args.insert(args.end(), {"--output=" + dir / "out.txt", "-c", "-t" + dir.path()});
        pid_t pid = Start(args, dir / "err.txt");
        int st = 0;
        ASSERT_TRUE(UntilTheWorkFileExists(pid, dir.path(), st)) << "ended first: " << DescribeStatus(st);
        ::kill(pid, SIGTERM);
        st = WaitFor(pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << DescribeStatus(st);
        EXPECT_TRUE(test::Snapshot(dir / "out.txt") == before) << "the previous output changed";
        const Leftovers l = Count(dir.path());
        EXPECT_EQ(l.work + l.tempOut + l.other, 0);
    }
}

// The output's directory (which holds the work file too) renamed while the sort runs: the sort
// made and removes its files relative to the directory, not by its old name, so a signal or a
// failure afterwards still leaves nothing, and a sort that goes on puts its result into the
// directory under its new name. The previous output moves with the directory and is kept on a
// signal or a failure.
TEST_F(Interrupted, RenamingTheOutputDirectoryMidSort) {
    enum class Then { Signal, Failure, Finish };
    for (Then then : {Then::Signal, Then::Failure, Then::Finish}) {
        for (const char* mem : {"-m2M", "-m128K"}) {
            SCOPED_TRACE(std::string(mem) + (then == Then::Signal    ? " signal"
                                             : then == Then::Failure ? " failure"
                                                                     : " finish"));
            const std::string before = dir / "before", after = dir / "after";
            std::filesystem::remove_all(after);
            ASSERT_EQ(::mkdir(before.c_str(), 0755), 0);
            WriteFile(before + "/out.txt", "previous\n");
            WriteFile(dir / "mine.txt", data);
            pid_t pid = Start({dir / "mine.txt", before + "/out.txt", "-c", mem}, dir / "err.txt");
            const auto give_up = Clock::now() + std::chrono::seconds(60);
            while (Count(before).work == 0 && Clock::now() < give_up) {
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) == pid) FAIL() << "ended first: " << DescribeStatus(st);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_EQ(::rename(before.c_str(), after.c_str()), 0);
            if (then == Then::Signal) ::kill(pid, SIGTERM);
            // An input cut short while its runs are written fails the sort with code 10.
            if (then == Then::Failure) {
                EXPECT_EQ(::truncate((dir / "mine.txt").c_str(), 0), 0);
            }
            const int st = WaitFor(pid);
            std::printf("%s: %s\n", mem, DescribeStatus(st).c_str());
            const std::string result = ReadFile(after + "/out.txt");
            if (then == Then::Finish) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << DescribeStatus(st);
                EXPECT_TRUE(result == expected) << "the result is not in the renamed directory";
            } else if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
                // The sort had read its input (or finished) before the change.
                EXPECT_TRUE(result == expected);
            } else {
                if (then == Then::Signal)
                    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << DescribeStatus(st);
                else
                    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 10) << DescribeStatus(st);
                EXPECT_EQ(result, "previous\n");
            }
            EXPECT_FALSE(Exists(before)) << "nothing is made under the old name";
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(after))
                names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"out.txt"});
            const Leftovers l = Count(dir.path());
            EXPECT_EQ(l.work + l.tempOut + l.other, 0);
        }
    }
    ::unlink((dir / "mine.txt").c_str());
}

// The same through Cancel, in the process: the worker unwinds and its files go from the renamed
// directory.
TEST(Cancel, AfterTheOutputDirectoryWasRenamedLeavesNothing) {
    TempDir dir;
    const std::string before = dir / "before", after = dir / "after";
    ASSERT_EQ(::mkdir(before.c_str(), 0755), 0);
    WriteFile(before + "/out.txt", "previous\n");
    WriteFile(dir / "in.txt", Lines(250000, 77));
    for (const uint64_t mem : {uint64_t{2} << 20, uint64_t{128} << 10}) {
        SCOPED_TRACE(mem);
        if (Exists(after)) {
            ASSERT_EQ(::rename(after.c_str(), before.c_str()), 0);
        }
        SortConfig config;
        config.input = dir / "in.txt";
        config.output = before + "/out.txt";
        config.memory = mem;
        SortRunner runner;
        std::atomic<int> outcome{-1};
        std::atomic<int> code{-1};
        ASSERT_TRUE(runner.Start(config, [&](const SortReport& r) {
            code = r.code;
            outcome = static_cast<int>(OutcomeOf(r));
        }));
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (Count(before).work == 0 && outcome < 0 && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(::rename(before.c_str(), after.c_str()), 0);
        runner.Cancel();
        ASSERT_EQ(outcome, static_cast<int>(SortOutcome::Cancelled)) << "ended before the cancel";
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(Exists(before));
        EXPECT_EQ(ReadFile(after + "/out.txt"), "previous\n");
        const Leftovers l = Count(after);
        EXPECT_EQ(l.work + l.tempOut + l.other, 0);
    }
}

// The watcher stops by a channel of its own: SIGUSR2, which once switched it off, is like any
// signal the program does not handle and ends it at once, as by default. A signal the program
// was started with ignored (nohup) stays ignored: the sort goes on to its result.
TEST_F(Interrupted, OtherSignalsKeepTheirMeaning) {
    {
        SCOPED_TRACE("SIGUSR2");
        pid_t pid = Start(Args(paths[2], dir / "out.txt"), dir / "err.txt");
        int st = 0;
        ASSERT_TRUE(UntilTheWorkFileExists(pid, dir.path(), st)) << "ended first: " << DescribeStatus(st);
        ::kill(pid, SIGUSR2);
        st = WaitFor(pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR2) << DescribeStatus(st);
        EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
        // Nothing can clean up after a default action, as after kill -9.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().find("MERVA___.") != std::string::npos)
                std::filesystem::remove(e.path());
    }
    for (int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE("ignored " + std::to_string(sig));
        pid_t pid = Start(Args(paths[2], dir / "out.txt"), dir / "err.txt", {sig});
        int st = 0;
        ASSERT_TRUE(UntilTheWorkFileExists(pid, dir.path(), st)) << "ended first: " << DescribeStatus(st);
        ::kill(pid, sig);
        st = WaitFor(pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
        EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
        ::unlink((dir / "out.txt").c_str());
        const Leftovers l = Count(dir.path());
        EXPECT_EQ(l.work + l.tempOut + l.other, 0);
    }
}

// A reader that opens the output FIFO and then never reads fills the pipe, and the sort's write
// waits; SIGINT and SIGTERM must still end it, clean up, and leave the FIFO.
TEST_F(Interrupted, ASignalWhileAWriteWaitsForAReaderThatDoesNotRead) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const auto& p : paths) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(sig));
            pid_t pid = Start(Args(p, dir / "fifo"), dir / "err.txt");
            // Opened first and without waiting, so a sort that fails early cannot hang the test.
            const int in = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(in, 0);
            // Full, or as full as the sort's writes can make it (a pipe counts its room in
            // pages, so the last bytes may never be taken): the sort is waiting to write.
            const int room = ::fcntl(in, F_GETPIPE_SZ);
            int queued = 0, last = -1, still = 0, st = 0;
            bool ended = false;
            while (::ioctl(in, FIONREAD, &queued) == 0 && queued < room &&
                   (queued == 0 || still < 200)) {
                if ((ended = ::waitpid(pid, &st, WNOHANG) == pid)) break;
                still = queued == last ? still + 1 : 0;
                last = queued;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_FALSE(ended) << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
            ::kill(pid, sig);
            const bool ends = EndsWithin(pid, 30, st);
            ::close(in);
            ASSERT_TRUE(ends) << "the signal did not end a sort waiting to write";
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << DescribeStatus(st);
            struct stat fifo {};
            EXPECT_TRUE(::stat((dir / "fifo").c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode));
            const Leftovers l = Count(dir.path());
            EXPECT_EQ(l.work + l.tempOut + l.other, 0);
        }
    }
}

// A FIFO as output waits for its reader; a signal meanwhile still ends the sort and cleans up.
TEST_F(Interrupted, ASignalWhileTheOutputFifoWaitsForAReader) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const auto& p : paths) {
        SCOPED_TRACE(p.name);
        pid_t pid = Start(Args(p, dir / "fifo"), dir / "err.txt");
        // By then the input is read and, on the external path, the runs are written.
        std::this_thread::sleep_for(Span(p) * 2);
        ::kill(pid, SIGINT);
        int st = 0;
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid, &st, WNOHANG) == 0 && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Clock::now() >= give_up) {
            ::kill(pid, SIGKILL);
            WaitFor(pid);
            FAIL() << "a signal did not end the sort";
        }
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << DescribeStatus(st);
        EXPECT_TRUE(Exists(dir / "fifo"));
        const Leftovers l = Count(dir.path());
        EXPECT_EQ(l.work + l.tempOut + l.other, 0);
    }
}

// kill -9 allows no clean-up: at most the one work file and the one temporary output remain,
// recognisable by their names, and the output's name holds the old file or the whole result.
TEST_F(Interrupted, KillNineNeverLeavesAPartialOutputOrADamagedInput) {
    std::mt19937_64 rng(9);
    for (const auto& p : paths) {
        const auto span = Span(p);
        int n = ForAWhile(6, 4, [&](int i) {
            const bool inputIsOutput = i % 4 == 3;
            const auto delay = span * static_cast<int64_t>(rng() % 1100) / 1000;
            SCOPED_TRACE(std::string(p.name) + (inputIsOutput ? ", input is output" : "") +
                         ", kill after " +
                         std::to_string(std::chrono::duration<double>(delay).count()) + " s");
            const std::string out = inputIsOutput ? dir / "self.txt" : dir / "out.txt";
            const std::string old = inputIsOutput ? data : "old result\n";
            WriteFile(out, old);
            std::vector<std::string> args = Args(p, out);
            if (inputIsOutput) args[0] = out;
            pid_t pid = Start(args, dir / "err.txt");
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            const int st = WaitFor(pid);
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) ||
                        (WIFEXITED(st) && WEXITSTATUS(st) == 0))
                << DescribeStatus(st);
            ASSERT_TRUE(Exists(out)) << "the output's name lost its file";
            const std::string now = ReadFile(out);
            EXPECT_TRUE(now == old || now == expected) << "neither the old file nor the result";
            EXPECT_TRUE(ReadFile(dir / "in.txt") == data);
            const Leftovers l = Count(dir.path());
            EXPECT_LE(l.work, 1);
            EXPECT_LE(l.tempOut, 1);
            EXPECT_EQ(l.other, 0);
            // Clean up as a user would, by the names.
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                if (e.path().filename().string().find("MERVA___.") != std::string::npos)
                    std::filesystem::remove(e.path());
            ::unlink(out.c_str());
        });
        std::printf("%s: %d runs killed\n", p.name, n);
    }
}

// Eight sorts at once, one work directory, different inputs, through the work file: each output
// is its own input sorted, and no work file remains.
TEST(Concurrent, EightSortsShareAWorkDirectory) {
    TempDir dir;
    const std::string work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    std::vector<std::string> inputs, expected;
    for (int i = 0; i < 8; ++i) {
        inputs.push_back(Lines(60000 + 5000 * static_cast<std::size_t>(i), 100 + i));
        expected.push_back(GnuSorted(dir, inputs.back(), "ref" + std::to_string(i)));
        WriteFile(dir / ("in" + std::to_string(i)), inputs.back());
    }
    for (const char* mem : {"-m256K", "-m1M"}) {
        std::vector<pid_t> pids;
        for (int i = 0; i < 8; ++i) {
            const std::string k = std::to_string(i);
            pids.push_back(Start({dir / ("in" + k), dir / ("out" + k), "-c", "-t" + work, mem},
                                 dir / ("err" + k)));
        }
        for (int i = 0; i < 8; ++i) {
            const std::string k = std::to_string(i);
            SCOPED_TRACE(std::string(mem) + " sort " + k);
            const int st = WaitFor(pids[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                << DescribeStatus(st) << ": " << ReadFile(dir / ("err" + k));
            EXPECT_TRUE(ReadFile(dir / ("out" + k)) == expected[static_cast<std::size_t>(i)]);
            EXPECT_TRUE(ReadFile(dir / ("in" + k)) == inputs[static_cast<std::size_t>(i)]);
        }
        const Leftovers l = Count(work);
        EXPECT_EQ(l.work + l.tempOut + l.other, 0);
    }
}

// The program carries its own C++ runtime while the dialog library and Qt use the system's: the
// window must still come up through the real binary, and a signal end it as in the unattended
// mode, leaving the output name alone.
TEST(Window, TheDialogComesUpOffscreenAndASignalEndsIt) {
    const std::string bin = MERVA_BINARY;
    const std::string lib = bin.substr(0, bin.rfind('/') + 1) + "libmervapm-qt.so";
    if (!Exists(lib)) GTEST_SKIP() << "built without the Qt dialog";
    TempDir dir;
    WriteFile(dir / "in.txt", "b\na\n");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const pid_t pid = Start({dir / "in.txt", dir / "out.txt"}, dir / "err.txt");
    ::unsetenv("QT_QPA_PLATFORM");
    // Up means the offscreen platform plugin is mapped: the application object exists.
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    bool up = false;
    int st = 0;
    for (auto end = Clock::now() + std::chrono::seconds(60); !up && Clock::now() < end;) {
        if (::waitpid(pid, &st, WNOHANG) == pid) break;
        up = ReadFile(maps).find("libqoffscreen") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the event loop
        ::kill(pid, SIGTERM);
        st = WaitFor(pid);
    } else if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        st = WaitFor(pid);
    }
    ASSERT_TRUE(up) << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM)
        << DescribeStatus(st) << ": " << ReadFile(dir / "err.txt");
    EXPECT_EQ(ReadFile(dir / "err.txt").find("terminate called"), std::string::npos);
    EXPECT_FALSE(Exists(dir / "out.txt"));
    EXPECT_EQ(ReadFile(dir / "in.txt"), "b\na\n");
}

}  // namespace
}  // namespace merva
