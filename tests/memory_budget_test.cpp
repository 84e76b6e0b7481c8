// The memory budget is a bound: the real binary's peak resident memory, read at its exit, stays
// within the budget (raised to its least) plus a fixed allowance, at any -m, with one CPU or all,
// for inputs of one run, a few and hundreds; and a sort under an address-space limit finishes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/sizing.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::ReadFile;
using test::TempDir;

// What the process holds besides its budget: code and libraries, thread stacks, the run list and
// the least sizes of blocks and cursors.
constexpr uint64_t kAllowance = kProcessAllowance;
// The least budget for the records below (-r200): seventeen records of RecLen + 28 bytes.
constexpr uint64_t kLeast = 17 * (200 + 28);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory makes every figure meaningless
#else
constexpr bool kSanitized = false;
#endif

struct Limits {
    bool oneCpu = false;
    uint64_t addressSpace = 0;  // RLIMIT_AS, 0 = unchanged
    const char* trace = "1";    // MERVA_TRACE: 2 also says what the runs took
};

struct Outcome {
    int status = -1;
    uint64_t peak = 0;  // VmHWM at exit, bytes
    std::string err;
};

// VmHWM of a stopped process, in bytes.
uint64_t HighWater(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Runs mervapm under the limits and reads its peak where it exits: ru_maxrss would also count
// the memory of the test process it was forked from.
Outcome RunMeasured(const std::vector<std::string>& args, const Limits& lim,
                    const std::string& errFile) {
    std::vector<std::string> argv{MERVA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    cpu_set_t one;
    CPU_ZERO(&one);
    if (lim.oneCpu) {
        cpu_set_t mine;
        if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return {};
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &one);
                break;
            }
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(err, 2);
        ::dup2(err, 1);
        if (lim.oneCpu && ::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(125);
        if (lim.addressSpace) {
            struct rlimit r{lim.addressSpace, lim.addressSpace};
            if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(125);
        }
        ::setenv("MERVA_TRACE", lim.trace, 1);  // names the phases on standard error
        // The leak checker of a sanitized build cannot work under a tracer; its figures are not
        // read anyway.
        if (!kSanitized && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(124);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    Outcome o;
    int st = 0;
    bool started = false;
    while (::waitpid(pid, &st, 0) == pid) {
        if (WIFEXITED(st)) {
            o.status = WEXITSTATUS(st);
            break;
        }
        if (WIFSIGNALED(st)) break;
        if (!WIFSTOPPED(st)) continue;
        int deliver = 0;
        if (!started && WSTOPSIG(st) == SIGTRAP) {
            started = true;  // stopped after the exec
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                     reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
        } else if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            o.peak = HighWater(pid);  // its memory is still all there
        } else {
            deliver = WSTOPSIG(st);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    o.err = ReadFile(errFile);
    return o;
}

// Lines of 20 to 120 letters, in an order no sort would leave them.
std::vector<std::string> MakeLines(uint64_t bytes, uint32_t seed) {
    std::vector<std::string> lines;
    uint64_t x = seed * 2654435761u + 1, total = 0;
    auto next = [&x] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(x >> 33);
    };
    while (total < bytes || lines.empty()) {
        std::string l(20 + next() % 101, ' ');
        uint64_t bits = 0;
        for (std::size_t i = 0; i < l.size(); ++i, bits >>= 5) {
            if (i % 6 == 0) bits = next();
            l[i] = static_cast<char>('a' + bits % 26);
        }
        total += l.size() + 1;
        lines.push_back(std::move(l));
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines, const char* end) {
    std::string s;
    for (const auto& l : lines) s += l + end;
    return s;
}

// Writes an input of about `bytes` to path; returns the sorted output it must give.
std::string WriteInput(const std::string& path, uint64_t bytes, uint32_t seed) {
    auto lines = MakeLines(bytes, seed);
    test::WriteFile(path, Join(lines, "\n"));
    std::stable_sort(lines.begin(), lines.end());
    return Join(lines, "\r\n");
}

struct Input {
    const char* name;
    uint64_t bytes;
    bool external;  // more than one batch
};

struct BudgetRow {
    const char* option;
    uint64_t budget;
    std::vector<Input> inputs;
};

TEST(MemoryBudget, PeakStaysWithinTheBudgetAndTheAllowance) {
    const std::vector<BudgetRow> rows = {
        {"-m1", 1, {{"one record", 0, false}, {"three records", 250, true},
                    {"hundreds of runs", 30'000, true}}},
        {"-m32K", 32u << 10, {{"one run", 8u << 10, false}, {"three runs", 55u << 10, true},
                              {"hundreds of runs", 7u << 20, true}}},
        {"-m64K", 64u << 10, {{"one run", 16u << 10, false}, {"three runs", 110u << 10, true},
                              {"hundreds of runs", 13u << 20, true}}},
        {"-m1M", 1u << 20, {{"one run", 300u << 10, false}, {"three runs", 1700u << 10, true},
                            {"dozens of runs", 20u << 20, true}}},
        // Enough records for the last pass to be split over the CPUs.
        {"-m8M", 8u << 20, {{"one run", 2500u << 10, false}, {"a few runs", 20u << 20, true}}},
        {"-m64M", 64u << 20, {{"one run", 20u << 20, false}}},
    };
    TempDir dir;
    uint32_t seed = 1;
    for (const auto& row : rows) {
        for (const auto& input : row.inputs) {
            const std::string in = dir / "in.txt", out = dir / "out.txt";
            const std::string expected = WriteInput(in, input.bytes, seed++);
            for (bool oneCpu : {true, false}) {
                SCOPED_TRACE(std::string(row.option) + ", " + input.name +
                             (oneCpu ? ", one CPU" : ", all CPUs"));
                Limits lim;
                lim.oneCpu = oneCpu;
                const Outcome o = RunMeasured({in, out, "-c", "-r200", row.option}, lim,
                                              dir / "err.txt");
                ASSERT_EQ(o.status, 0) << o.err;
                EXPECT_TRUE(ReadFile(out) == expected);
                // The input took the path it was sized for.
                EXPECT_EQ(o.err.find("writing runs") != std::string::npos, input.external)
                    << o.err;
                if (!kSanitized) {
                    ASSERT_GT(o.peak, 0u) << "no reading at exit";
                    EXPECT_LE(o.peak, std::max(row.budget, kLeast) + kAllowance)
                        << "peak " << o.peak;
                }
            }
        }
    }
}

// The added modes keep to the same bound: dropping equal records, several inputs sorted as one,
// sorted inputs merged (many of them, in passes), and checking an order.
TEST(MemoryBudget, AddedModesStayWithinTheBudgetAndTheAllowance) {
    struct Mode {
        const char* name;
        int inputs;        // inputs the data is cut into
        bool sortedParts;  // each part sorted before the run (for --merge and --check)
        std::vector<std::string> options;
    };
    const std::vector<Mode> modes = {
        {"--unique", 1, false, {"--unique"}},
        {"several inputs", 4, false, {"--unique"}},
        {"--merge", 200, true, {"--merge", "--unique"}},
        {"--check", 1, true, {"--check"}},
    };
    const struct {
        const char* option;
        uint64_t budget;
    } budgets[] = {{"-m64K", 64u << 10}, {"-m1M", 1u << 20}};
    TempDir dir;
    auto lines = MakeLines(12u << 20, 3);
    // Every line twice, so that --unique has something to drop.
    lines.insert(lines.end(), lines.begin(), lines.begin() + static_cast<long>(lines.size() / 2));
    std::vector<std::string> uniq = lines;
    std::stable_sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    const std::string expected = Join(uniq, "\r\n");
    for (const auto& m : modes) {
        std::vector<std::string> args;
        const std::size_t per = (lines.size() + m.inputs - 1) / m.inputs;
        for (int i = 0; i < m.inputs; ++i) {
            std::vector<std::string> part(lines.begin() + static_cast<long>(std::min(lines.size(), i * per)),
                                          lines.begin() + static_cast<long>(std::min(lines.size(), (i + 1) * per)));
            if (m.sortedParts) std::stable_sort(part.begin(), part.end());
            const std::string name = dir / std::string("in").append(std::to_string(i));
            test::WriteFile(name, Join(part, "\n"));
            args.push_back(name);
        }
        if (m.inputs > 1) args.push_back("--output=" + dir / "out.txt");
        else if (m.options[0] != "--check") args.push_back(dir / "out.txt");
        args.insert(args.end(), {"-c", "-r200", "-t" + dir.path()});
        args.insert(args.end(), m.options.begin(), m.options.end());
        for (const auto& b : budgets) {
            SCOPED_TRACE(std::string(m.name) + ", " + b.option);
            auto a = args;
            a.push_back(b.option);
            const Outcome o = RunMeasured(a, Limits{}, dir / "err.txt");
            ASSERT_EQ(o.status, 0) << o.err;
            if (m.options[0] != "--check") {
                EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
            }
            if (!kSanitized) {
                ASSERT_GT(o.peak, 0u) << "no reading at exit";
                EXPECT_LE(o.peak, std::max(b.budget, kLeast) + kAllowance) << "peak " << o.peak;
            }
        }
    }
}

// Compressed runs keep to the same bound: the codec's state on every thread that compresses or
// decompresses, and its frames, come out of the budget. Each row is a budget that has room for
// the codec (the trace names it), on one CPU and on all.
TEST(MemoryBudget, CompressedRunsStayWithinTheBudgetAndTheAllowance) {
    const struct {
        const char* codec;
        const char* option;
        uint64_t budget;
    } rows[] = {
        {"lz4", "-m1M", 1u << 20}, {"lz4", "-m8M", 8u << 20},
        {"zstd", "-m4M", 4u << 20}, {"zstd", "-m16M", 16u << 20},
    };
    TempDir dir;
    const std::string in = dir / "in.txt", out = dir / "out.txt";
    const std::string expected = WriteInput(in, 40u << 20, 11);
    for (const auto& row : rows) {
        for (bool oneCpu : {true, false}) {
            SCOPED_TRACE(std::string(row.codec) + " " + row.option + (oneCpu ? ", one CPU" : ", all CPUs"));
            Limits lim;
            lim.oneCpu = oneCpu;
            lim.trace = "2";
            const Outcome o = RunMeasured({in, out, "-c", "-r200", row.option, "-t" + dir.path(),
                                           std::string("--compress=") + row.codec},
                                          lim, dir / "err.txt");
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_TRUE(ReadFile(out) == expected);
            EXPECT_NE(o.err.find(std::string("(") + row.codec + ")\n"), std::string::npos) << o.err;
            if (!kSanitized) {
                ASSERT_GT(o.peak, 0u) << "no reading at exit";
                EXPECT_LE(o.peak, row.budget + kAllowance) << "peak " << o.peak;
            }
        }
    }
}

// Under an address-space limit the automatic budget keeps within what is left: the sort finishes,
// in one pass when the room allows it and through the work file when it does not.
TEST(MemoryBudget, AddressSpaceLimitIsRespected) {
    const struct {
        const char* what;
        uint64_t limit, bytes;
        bool external;
    } cases[] = {
        {"ample room", 1'024'000'000, 20u << 20, false},
        {"room for less than the input", 100'000'000, 30u << 20, true},
        // Room that a heap arena for each of many threads would take: the program keeps one
        // arena under a limit (without it, code 16 here on 15 CPUs).
        {"room for one pass, not for an arena a thread", 307'200'000, 20u << 20, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string in = dir / "in.txt", out = dir / "out.txt";
        const std::string expected = WriteInput(in, c.bytes, 7);
        for (bool oneCpu : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (oneCpu ? ", one CPU" : ", all CPUs"));
            Limits lim;
            lim.oneCpu = oneCpu;
            lim.addressSpace = kSanitized ? 0 : c.limit;  // sanitizers reserve terabytes
            const Outcome o = RunMeasured({in, out, "-c", "-r200"}, lim, dir / "err.txt");
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_TRUE(ReadFile(out) == expected);
            if (!kSanitized) {
                EXPECT_EQ(o.err.find("writing runs") != std::string::npos, c.external) << o.err;
            }
        }
    }
}

// A batch is sized by the lines it holds, not by the first ones: a long first line leaves the
// table room for the short lines after it, so an input that fits the budget is sorted in one
// pass wherever its long line stands, within the budget.
TEST(MemoryBudget, ALongFirstLineKeepsASmallSortInOnePass) {
    const struct {
        const char* what;
        std::size_t longLine, lines, lineLength;
        const char* budget;
        uint64_t budgetBytes;
    } cases[] = {
        {"300,000 characters, then 1,500,000 lines of 12", 300000, 1500000, 12, "-m64M", 64u << 20},
        {"100,000 characters, then 400,000 lines of 8", 100000, 400000, 8, "-m16M", 16u << 20},
        {"a 2 MiB line, then 300,000 lines of 3", 2u << 20, 300000, 3, "-m24M", 24u << 20},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        lines.reserve(c.lines + 1);
        for (std::size_t i = 0; i < c.lines; ++i) lines.push_back(test::Letters(c.lineLength, i));
        const std::string longLine = test::Letters(c.longLine, 99);
        for (bool longFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (longFirst ? ", long line first" : ", long line last"));
            std::vector<std::string> in = lines;
            in.insert(longFirst ? in.begin() : in.end(), longLine);
            test::WriteFile(dir / "in.txt", Join(in, "\n"));
            std::stable_sort(in.begin(), in.end());
            const Outcome o = RunMeasured({dir / "in.txt", dir / "out.txt", "-c", c.budget,
                                           "--longest", "--lf"},
                                          Limits{}, dir / "err.txt");
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_TRUE(ReadFile(dir / "out.txt") == Join(in, "\n"));
            EXPECT_EQ(o.err.find("writing runs"), std::string::npos) << o.err;
            if (!kSanitized) {
                EXPECT_LE(o.peak, c.budgetBytes + kAllowance) << "peak " << o.peak;
            }
        }
    }
}

// A budget beyond what the input needs never fails, and takes no more memory than the input
// needs: nothing is reserved for the budget itself. From a file and from standard input.
TEST(MemoryBudget, AGenerousBudgetTakesWhatTheInputNeeds) {
    TempDir dir;
    const struct {
        const char* name;
        std::string text;
    } inputs[] = {
        {"six bytes", "b\na\nc\n"},
        {"one line without a line end", "x"},
        {"a megabyte", Join(MakeLines(1u << 20, 5), "\n")},
    };
    for (const auto& in : inputs) {
        test::WriteFile(dir / "in.txt", in.text);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < in.text.size();) {
            std::size_t nl = in.text.find('\n', at);
            if (nl == std::string::npos) nl = in.text.size();
            lines.push_back(in.text.substr(at, nl - at));
            at = nl + 1;
        }
        std::stable_sort(lines.begin(), lines.end());
        const std::string expected = Join(lines, "\r\n");
        for (const char* budget : {"-m16777215G", "-m1048576G", "-m4096G", "-m3G"}) {
            for (bool fromStdin : {false, true}) {
                SCOPED_TRACE(std::string(in.name) + ", " + budget + (fromStdin ? ", from -" : ""));
                const std::string line = std::string("'") + MERVA_BINARY + "' - '" +
                                         (dir / "out.txt") + "' -c -r200 " + budget + " < '" +
                                         (dir / "in.txt") + "'";
                const auto r = fromStdin ? test::Shell(line)
                                         : test::RunMervapm({dir / "in.txt", dir / "out.txt", "-c",
                                                             "-r200", budget});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(ReadFile(dir / "out.txt") == expected);
            }
            const Outcome o = RunMeasured({dir / "in.txt", dir / "out.txt", "-c", "-r200", budget},
                                          Limits{}, dir / "err.txt");
            ASSERT_EQ(o.status, 0) << o.err;
            if (!kSanitized) {
                EXPECT_LE(o.peak, 3 * in.text.size() + kAllowance) << budget << ", peak " << o.peak;
            }
        }
    }
}

}  // namespace
}  // namespace merva
