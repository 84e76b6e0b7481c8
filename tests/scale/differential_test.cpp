// The sort against two independent oracles, GNU sort and the reference model, on random data
// with random key sets of every type and order, through the one-pass path and through the work
// file with many runs. Rounds continue for MERVA_SCALE_SECONDS (default 120).
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/reference.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::KeyArg;

using test::ReadFile;
using test::RunMervapm;
using test::TempDir;
using test::WriteFile;

// One column range of the fixed layout and what it holds: 'c' text, 'l' an integer, 'f' a float.
struct Field {
    char type;
    uint32_t begin;
    uint32_t width;
    std::vector<std::string> pool;  // a few values drawn often, so that keys tie
};

// Text characters on which both oracles fold case alike: GNU folds to upper case and we to
// lower, which orders [ \ ] ^ _ ` differently against letters, so those are left out.
const std::string kText =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{|}~";

std::string Pad(const std::string& s, uint32_t width) {
    return s.size() >= width ? s.substr(0, width) : std::string(width - s.size(), ' ') + s;
}

// GNU sort orders NaNs among themselves by the bytes of a long double, padding included, which
// is no order at all; NaNs are only made where the reference model alone judges.
std::string Value(std::mt19937_64& rng, const Field& f, bool nan) {
    if (!f.pool.empty() && rng() % 3 == 0) return f.pool[rng() % f.pool.size()];
    char buf[64];
    switch (f.type) {
        case 'l': {
            // Within 64 bits, no '+' and no fraction: GNU sort reads those differently.
            long long v = static_cast<long long>(rng() % 2000000000000ULL) - 1000000000000LL;
            if (rng() % 4 == 0) v %= 100;
            std::snprintf(buf, sizeof buf, "%lld", v);
            return Pad(buf, f.width);
        }
        case 'f': {
            const double mag[] = {1e-3, 1, 1e3, 1e8};
            double v = (static_cast<double>(rng() % 2000001) / 1000000.0 - 1.0) * mag[rng() % 4];
            switch (rng() % 10) {
                case 0: return Pad("inf", f.width);
                case 1: return Pad("-inf", f.width);
                case 2: return Pad(nan ? "nan" : "1e-300", f.width);
                case 3: return Pad("-0", f.width);
                case 4: std::snprintf(buf, sizeof buf, "%.4e", v); break;
                case 5: std::snprintf(buf, sizeof buf, "%g", v); break;
                default: std::snprintf(buf, sizeof buf, "%.3f", v); break;
            }
            return Pad(buf, f.width);
        }
        default: {
            std::string s(f.width, ' ');
            for (auto& c : s) c = kText[rng() % kText.size()];
            return s;
        }
    }
}

struct Round {
    std::vector<Field> fields;
    uint32_t width = 0;
    std::vector<KEYENTRY> keys;
    std::string data;  // ours: mixed LF and CR LF line ends
    std::string lf;    // GNU sort's: LF only
};

Round MakeRound(std::mt19937_64& rng, std::size_t lines, bool nan) {
    Round r;
    const int nfields = 2 + static_cast<int>(rng() % 7);
    for (int i = 0; i < nfields; ++i) {
        Field f;
        const int t = static_cast<int>(rng() % 5);
        f.type = t < 3 ? 'c' : t == 3 ? 'l' : 'f';
        f.width = f.type == 'c' ? 1 + static_cast<uint32_t>(rng() % 16) : f.type == 'l' ? 14 : 16;
        f.begin = r.width;
        r.width += f.width;
        const std::size_t pool = rng() % 6;
        for (std::size_t k = 0; k < pool; ++k) f.pool.push_back(Value(rng, f, nan));
        r.fields.push_back(f);
    }
    const int nkeys = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < nkeys; ++i) {
        const Field& f = r.fields[rng() % r.fields.size()];
        KEYENTRY k;
        k.Order = rng() % 2 ? 'd' : 'a';
        if (f.type == 'c' || rng() % 6 == 0) {
            // Text: a part of a text field, or any range of the fixed columns.
            const bool anywhere = rng() % 5 == 0;
            const uint32_t lo = anywhere ? 0 : f.begin;
            const uint32_t hi = anywhere ? r.width : f.begin + f.width;
            k.Begin = lo + static_cast<uint32_t>(rng() % (hi - lo));
            k.Len = 1 + static_cast<uint32_t>(rng() % (hi - k.Begin));
            k.Case = rng() % 2 ? 'i' : 'c';
        } else {
            k.Begin = f.begin;
            k.Len = f.width;
            k.Num = f.type;
        }
        r.keys.push_back(k);
    }
    r.data.reserve(lines * (r.width + 12));
    for (std::size_t i = 0; i < lines; ++i) {
        std::string line;
        for (const auto& f : r.fields) line += Value(rng, f, nan);
        // A tail of varying length that no key reaches.
        line.append(rng() % 12, static_cast<char>('a' + rng() % 26));
        r.lf += line + "\n";
        r.data += line + (rng() % 2 ? "\r\n" : "\n");
    }
    return r;
}

std::string GnuCommand(const Round& r) {
    std::string cmd = "LC_ALL=C sort -s -t \"$(printf '\\001')\"";
    for (const auto& k : r.keys) {
        cmd += " -k1." + std::to_string(k.Begin + 1) + ",1." + std::to_string(k.Begin + k.Len);
        if (k.Case == 'i') cmd += 'f';
        if (k.Num == 'l') cmd += 'n';
        if (k.Num == 'f') cmd += 'g';
        if (k.Order == 'd') cmd += 'r';
    }
    return cmd;
}

double Seconds() {
    const char* v = std::getenv("MERVA_SCALE_SECONDS");
    return v && *v ? std::atof(v) : 120.0;
}

TEST(Differential, AgreesWithGnuSortAndTheReference) {
    if (test::Shell("command -v sort >/dev/null").status != 0) GTEST_SKIP() << "no sort(1)";
    // A new seed each time, so CI keeps exploring; MERVA_SCALE_SEED repeats a run.
    const char* fixed = std::getenv("MERVA_SCALE_SEED");
    const uint64_t seed = fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
    std::printf("seed %" PRIu64 "\n", seed);
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds());
    TempDir dir;
    int rounds = 0, referenced = 0, withGnu = 0;
    while (rounds < 3 || std::chrono::steady_clock::now() < end) {
        // Small rounds for the slow reference model, with NaNs in one of them and GNU sort as
        // well in the other; large rounds for GNU sort alone.
        const int kind = rounds % 3;
        const bool small = kind < 2, gnuToo = kind > 0;
        const std::size_t lines = small ? 2000 + rng() % 18000 : 50000 + rng() % 250000;
        Round r = MakeRound(rng, lines, kind == 0);
        std::string keyArgs;
        for (const auto& k : r.keys) keyArgs.append(" ").append(KeyArg(k));
        SCOPED_TRACE("round " + std::to_string(rounds) + ", " + std::to_string(lines) +
                     " lines, keys" + keyArgs);
        WriteFile(dir / "in.txt", r.data);
        WriteFile(dir / "in.lf", r.lf);
        std::string gnu;
        if (gnuToo) {
            const std::string cmd = GnuCommand(r) + " " + dir / "in.lf" + " > " + dir / "gnu.txt";
            ASSERT_EQ(test::Shell(cmd).status, 0) << cmd;
            gnu = ReadFile(dir / "gnu.txt");
        }
        const std::string model = small ? ref::SortFile(r.data, r.keys) : "";
        referenced += small;
        withGnu += gnuToo;
        // Without -m the input fits one batch; the small budgets make hundreds of runs and a merge
        // in passes; the runs compressed with each codec, at a budget with room for its state.
        const std::vector<std::vector<std::string>> budgets = {
            {}, {"-m1M"}, {"-m128K"}, {"-m1M", "--compress=lz4"}, {"-m4M", "--compress=zstd"}};
        for (const auto& opts : budgets) {
            std::vector<std::string> args{dir / "in.txt", dir / "out.txt", "-c", "-t" + dir.path(),
                                          "-r" + std::to_string(r.width + 14)};
            for (const auto& k : r.keys) args.push_back(KeyArg(k));
            args.insert(args.end(), opts.begin(), opts.end());
            std::string mem;
            for (const auto& o : opts) mem += " " + o;
            auto res = RunMervapm(args);
            ASSERT_EQ(res.status, 0) << mem << ": " << res.err;
            const std::string out = ReadFile(dir / "out.txt");
            if (gnuToo) {
                EXPECT_TRUE(test::Unix(out) == gnu) << "differs from " << GnuCommand(r) << " " << mem;
            }
            if (small) {
                EXPECT_TRUE(out == model) << "differs from the reference model " << mem;
            }
        }
        if (HasFailure()) break;  // the seed printed above repeats it
        ++rounds;
    }
    std::printf("%d rounds: %d against the reference model, %d against GNU sort\n", rounds,
                referenced, withGnu);
}

// Lines [from, to) of LF text.
std::string LinesOf(const std::string& text, std::size_t from, std::size_t to) {
    std::size_t b = 0, line = 0;
    for (; line < from && b < text.size(); ++line) b = text.find('\n', b) + 1;
    std::size_t e = b;
    for (; line < to && e < text.size(); ++line) e = text.find('\n', e) + 1;
    return text.substr(b, e - b);
}

// --unique, several inputs sorted as one and --merge of sorted inputs against GNU sort's -u,
// sort of several files and -m, with the same random keys: in memory, and at a budget that
// makes hundreds of runs (and several merge passes); --unique also from standard input.
TEST(Differential, AddedModesAgreeWithGnuSort) {
    if (test::Shell("command -v sort >/dev/null").status != 0) GTEST_SKIP() << "no sort(1)";
    const char* fixed = std::getenv("MERVA_SCALE_SEED");
    const uint64_t seed = fixed && *fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
    std::printf("seed %" PRIu64 "\n", seed);
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds() / 2);
    TempDir dir;
    int rounds = 0;
    while (rounds < 2 || std::chrono::steady_clock::now() < end) {
        const std::size_t lines = 20000 + rng() % 60000;
        Round r = MakeRound(rng, lines, false);
        std::string keyArgs;
        for (const auto& k : r.keys) keyArgs.append(" ").append(KeyArg(k));
        SCOPED_TRACE("round " + std::to_string(rounds) + ", " + std::to_string(lines) +
                     " lines, keys" + keyArgs);
        const std::string gnu = GnuCommand(r);
        // Three parts of different sizes, sorted ones for the merge.
        const std::size_t cut1 = lines / 5, cut2 = lines / 2;
        std::vector<std::string> parts, lfParts, sortedParts;
        const std::size_t bounds[] = {0, cut1, cut2, lines};
        for (int i = 0; i < 3; ++i) {
            const std::string p = dir / ("part" + std::to_string(i));
            WriteFile(p, LinesOf(r.data, bounds[i], bounds[i + 1]));
            WriteFile(p + ".lf", LinesOf(r.lf, bounds[i], bounds[i + 1]));
            ASSERT_EQ(test::Shell(gnu + " " + p + ".lf > " + p + ".srt").status, 0);
            parts.push_back(p);
            lfParts.push_back(p + ".lf");
            sortedParts.push_back(p + ".srt");
        }
        WriteFile(dir / "in.txt", r.data);
        WriteFile(dir / "in.lf", r.lf);
        auto gnuOut = [&](const std::string& opts, const std::vector<std::string>& files) {
            std::string cmd = gnu + " " + opts;
            for (const auto& f : files) cmd += " " + f;
            EXPECT_EQ(test::Shell(cmd + " > " + dir / "gnu.txt").status, 0) << cmd;
            return ReadFile(dir / "gnu.txt");
        };
        struct Mode {
            const char* name;
            std::vector<std::string> inputs;
            std::vector<std::string> options;
            std::string expected;
        };
        const std::vector<Mode> modes = {
            {"--unique", {dir / "in.txt"}, {"--unique"}, gnuOut("-u", {dir / "in.lf"})},
            {"several inputs", parts, {}, gnuOut("", lfParts)},
            {"several inputs, --unique", parts, {"--unique"}, gnuOut("-u", lfParts)},
            {"--merge", sortedParts, {"--merge"}, gnuOut("-m", sortedParts)},
            {"--merge --unique", sortedParts, {"--merge", "--unique"}, gnuOut("-m -u", sortedParts)},
        };
        for (const auto& m : modes) {
            for (const char* mem : {"", "-m32K"}) {
                SCOPED_TRACE(std::string(m.name) + " " + mem);
                std::vector<std::string> args = m.inputs;
                args.insert(args.end(), {"--output=" + dir / "out.txt", "-c", "--lf",
                                         "-t" + dir.path(), "-r" + std::to_string(r.width + 14)});
                for (const auto& k : r.keys) args.push_back(KeyArg(k));
                args.insert(args.end(), m.options.begin(), m.options.end());
                if (*mem) args.push_back(mem);
                auto res = RunMervapm(args);
                ASSERT_EQ(res.status, 0) << res.err;
                EXPECT_TRUE(ReadFile(dir / "out.txt") == m.expected) << "differs from GNU sort";
            }
        }
        // A stream: standard input, at the small budget.
        std::string cmd = "'" MERVA_BINARY "' - '" + dir / "out.txt" + "' -c --lf --unique -m32K -t'" +
                          dir.path() + "' -r" + std::to_string(r.width + 14) + keyArgs + " < '" +
                          dir / "in.txt" + "'";
        ASSERT_EQ(test::Shell(cmd).status, 0) << cmd;
        EXPECT_TRUE(ReadFile(dir / "out.txt") == modes[0].expected) << "from standard input";
        if (HasFailure()) break;  // the seed printed above repeats it
        ++rounds;
    }
    std::printf("%d rounds of the added modes against GNU sort\n", rounds);
}

}  // namespace
}  // namespace merva
