// The batch sort on real batches: a file read into the sort area, sorted on one thread and on
// several, must come out in exactly the order a stable sort by comp gives, with every entry's
// prefix as the reader computed it. The data is made of large groups of tied prefixes, since
// ties are where the sort stops comparing integers.
#include "engine/sort/batch_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/input/records.h"
#include "engine/input/stream_input.h"
#include "engine/io/text_stream.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::Key;

struct Case {
    const char* name;
    std::vector<KEYENTRY> keys;
    // One line (no line end) for record i.
    std::string (*line)(std::mt19937_64& rng, int i);
    int lines;
};

std::string Letters(std::mt19937_64& rng, int n, const char* from) {
    std::string s;
    const std::size_t m = std::char_traits<char>::length(from);
    for (int i = 0; i < n; ++i) s += from[rng() % m];
    return s;
}

std::vector<Case> Cases() {
    return {
        // Three prefixes only, each group larger than a thread's share: a folded key and a
        // float decide, with equal values (and -0 against 0, nan against nan) left to input order.
        {"folded_then_float",
         {Key(1, 8, "d"), Key(9, 2, "i"), Key(11, 8, "f")},
         [](std::mt19937_64& rng, int) {
             static const char* floats[] = {"1.5", "-0", "0", "nan", "-nan", "1e3", "999.9",
                                            "-2", " +7", "inf", "x"};
             std::string s = std::string("k") + static_cast<char>('a' + rng() % 3) + "keykey";
             s += Letters(rng, 2, "aAbB");
             std::string f = floats[rng() % 11];
             return s + f + std::string(8 - f.size(), ' ') + "tail";
         },
         200000},
        // An integer that straddles the prefix and the next word, after a short text key.
        {"text_then_straddling_integer",
         {Key(1, 4), Key(5, 12, "nd")},
         [](std::mt19937_64& rng, int) {
             std::string n = std::to_string(static_cast<long long>(rng() % 2000) - 1000);
             return std::string(rng() % 2 ? "aaaa" : "aaab") + std::string(12 - n.size(), ' ') + n;
         },
         150000},
        // Long text keys equal far beyond the words settled one by one, then differing; records
        // shorter than the key pad with their line end and zeros.
        {"long_equal_text",
         {Key(1, 120)},
         [](std::mt19937_64& rng, int) {
             std::string s(90 + rng() % 3, 'q');
             if (rng() % 4) s += Letters(rng, static_cast<int>(rng() % 4), "ab\t");
             return s;
         },
         100000},
        // A key the prefix holds whole, of four values: only the input order tells the records
        // of one value apart, which sorting by the prefix's bits alone does not keep.
        {"whole_prefix_few_values",
         {Key(1, 6)},
         [](std::mt19937_64& rng, int i) {
             static const char* values[] = {"aaaaaa", "aaaaab", "zz", "m"};
             std::string v = values[rng() % 4];
             return v + std::string(6 - v.size(), ' ') + std::to_string(i);
         },
         200000},
        // Few records per tie, several keys past the prefix, some fields beyond the line end.
        {"small_groups_many_keys",
         {Key(1, 3, "i"), Key(4, 3, "n"), Key(7, 2, "d"), Key(9, 6, "f"), Key(15, 3)},
         [](std::mt19937_64& rng, int) {
             std::string s = Letters(rng, 3, "aAbB") + std::to_string(rng() % 30);
             s.resize(6, ' ');
             s += Letters(rng, 2, "xyz");
             s += std::to_string(static_cast<double>(rng() % 100) / 8).substr(0, 6);
             s.resize(14, ' ');
             s += Letters(rng, static_cast<int>(rng() % 4), "ab");
             return rng() % 5 ? s : s.substr(0, rng() % s.size());
         },
         20000},
        // Nearly in order, as a log: a timestamp key whose prefix is the same for every record,
        // equal stamps, and one line in 50 stamped up to 2,000 lines early.
        {"nearly_sorted_timestamps",
         {Key(1, 20)},
         [](std::mt19937_64& rng, int i) {
             const long t = rng() % 50 ? i / 2 : std::max(0L, i / 2 - static_cast<long>(rng() % 1000));
             std::string s = "2027-01-01 ";
             s += std::to_string(100000000 + t);
             s += ' ';
             s += Letters(rng, 3, "xy");
             return s;
         },
         200000},
        // In order but for entries far above their neighbours, alone or two together, and a
        // numeric key with equal values.
        {"sorted_with_spikes",
         {Key(1, 10, "n")},
         [](std::mt19937_64& rng, int i) {
             const int r = static_cast<int>(rng() % 200);
             const int v = r == 0 || (r == 1 && i % 2) ? i + 100000 + r : i / 3;
             std::string s = std::to_string(v);
             s.resize(10, ' ');
             return s + std::to_string(rng() % 7);
         },
         200000},
        // In reverse order, with equal keys side by side now and then (left in input order) and
        // one line in 100 far from its place: turned round and put right, as a run in order.
        {"reversed_with_equal_keys",
         {Key(1, 12, "n")},
         [](std::mt19937_64& rng, int i) {
             const int r = static_cast<int>(rng() % 100);
             const int v = r == 0 ? static_cast<int>(rng() % 300000) : 300000 - i + (i % 37 == 0);
             std::string s = std::to_string(v);
             s.resize(12, ' ');
             return s + Letters(rng, 3, "uv");
         },
         200000},
        // In order but for the last line, the least: the stretches' ends overlap as a whole.
        {"sorted_but_last_least",
         {Key(1, 12), Key(13, 4, "d")},
         [](std::mt19937_64& rng, int i) {
             std::string s = i == 159999 ? "0" : std::to_string(1000000 + i / 4);
             s.resize(12, ' ');
             s += std::string(4, "dcba"[i % 4]);
             return s + Letters(rng, 2, "pq");
         },
         160000},
    };
}

TEST(SortBatch, OrderIsStableCompOrderOnAnyThreadCount) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(4711);
        std::string data;
        std::vector<std::string> lines;
        for (int i = 0; i < c.lines; ++i) {
            lines.push_back(c.line(rng, i));
            data += lines.back() + "\n";
        }
        test::TempDir dir;
        test::WriteFile(dir / "in", data);
        const KeyList keys(c.keys.begin(), c.keys.end());
        const KeyEncoder enc(keys);

        std::vector<int> want(lines.size());
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](int a, int b) {
            const Rec ra{lines[a].data(), lines[a].size()}, rb{lines[b].data(), lines[b].size()};
            return comp(keys, &ra, &rb) < 0;
        });
        std::vector<uint64_t> offset(lines.size() + 1, 0);
        for (std::size_t i = 0; i < lines.size(); ++i)
            offset[i + 1] = offset[i] + lines[i].size() + 1;

        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Fd fin = OpenInput(dir / "in");
            ASSERT_TRUE(fin);
            BatchInput in;
            in.fd = fin.get();
            in.name = dir / "in";
            in.recLen = 200;
            in.end = data.size();
            SortArea A;
            InitSortArea(A, in.recLen, 4 * data.size() + 64 * lines.size());
            SortControl ctl;
            ASSERT_EQ(FillSortArray(A, in, enc, threads, true, ctl), lines.size());
            SortBatch(A, enc, threads);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const SortEntry& e = A.entries()[i];
                const Rec r = A.RecordAt(e.ref);
                // The offset tells equal lines apart: input order among them.
                ASSERT_EQ(e.ref >> kLenBits, offset[want[i]]) << "position " << i;
                ASSERT_EQ(r.view(), lines[want[i]]) << "position " << i;
                ASSERT_EQ(e.prefix, enc.Prefix(r)) << "position " << i;
            }
        }
    }
}

}  // namespace
}  // namespace merva
