#include "engine/input/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/input/stream_input.h"
#include "engine/io/text_stream.h"

#include "tests/test_util.h"

namespace merva {
namespace {

using test::TempDir;
using test::WriteFile;

std::string Lines(std::size_t count, std::size_t bytes) {
    std::string line(bytes - 1, 'x');
    line += '\n';
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line;
    return out;
}

struct Batch {
    uint64_t from, to, records;
};

// Reads the whole file batch by batch through an area of `area` bytes; every batch is checked
// against the sizing rule as it comes.
std::vector<Batch> ReadBatches(const std::string& path, const std::string& text, uint64_t area,
                               unsigned threads, uint64_t recLen = 1000) {
    const Fd fin = OpenInput(path);
    EXPECT_TRUE(fin);
    BatchInput in;
    in.fd = fin.get();
    in.name = path;
    in.recLen = kMaxRecLen;
    in.end = text.size();
    SortControl ctl;
    SortArea A;
    InitSortArea(A, recLen, area);
    const KeyList keys{KEYENTRY{0, 1000, 'a', 'c', 'n'}};
    const KeyEncoder enc(keys);
    std::vector<uint64_t> ends;  // where each line ends, its line end included
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') ends.push_back(i + 1);
    std::vector<Batch> batches;
    std::size_t done = 0;
    while (in.next < text.size()) {
        const uint64_t from = in.next;
        const uint64_t room = std::clamp(area - std::min(area, A.capacity * kEntryBytes),
                                         A.leastWindow, A.windowBytes);
        const uint64_t n = FillSortArray(A, in, enc, threads, true, ctl);
        EXPECT_GT(n, 0u);
        if (n == 0) break;
        batches.push_back({from, in.next, n});
        EXPECT_EQ(in.next, ends[done + n - 1]);
        // Its records and their entries fit the area (a first record always goes in), and the
        // next record would not have: past the window or past the area.
        const uint64_t bytes = in.next - from;
        EXPECT_TRUE(n == 1 || bytes + n * kEntryBytes <= area) << bytes << " bytes, " << n;
        if (done + n < ends.size()) {
            const uint64_t next = ends[done + n] - from;
            EXPECT_TRUE(next > room || next + (n + 1) * kEntryBytes > area)
                << "batch " << batches.size() << " stopped early at " << n << " records";
        }
        // The table holds this batch and no more.
        EXPECT_EQ(A.capacity, n);
        done += n;
    }
    EXPECT_EQ(done, ends.size());
    return batches;
}

// A batch ends when its bytes and its entries fill the area, whatever the first lines look like:
// a long first line does not leave the table too small for the short lines after it, nor short
// first lines the window too small for long lines later.
TEST(SortArea, ABatchEndsWhenItsRecordsAndEntriesFillTheArea) {
    const struct {
        const char* name;
        std::string text;
        uint64_t area;
        std::size_t batches;  // 0: more than one, not counted
        uint64_t recLen = 1000;
    } cases[] = {
        {"a long first line, then short lines", std::string(300000, 'L') + "\n" + Lines(150000, 13),
         8u << 20, 1},
        {"the same lines, the long one last", Lines(150000, 13) + std::string(300000, 'L') + "\n",
         8u << 20, 1},
        {"short lines first, then long ones", Lines(20000, 5) + Lines(5000, 1000), 6u << 20, 1},
        {"a long first line beyond one area", std::string(50000, 'L') + "\n" + Lines(200000, 13),
         1u << 20, 0},
        {"long lines, then short ones, beyond one area", Lines(2000, 1000) + Lines(200000, 9),
         1u << 20, 0},
        {"lines of one byte", Lines(100000, 1), 300000, 0},
        {"an area that holds one line", Lines(50, 900), 1000, 50},
        // Each line runs over more than one stretch of the counting pass.
        {"an area smaller than one line of 5 MiB", Lines(3, 5u << 20), 1u << 20, 3, 6u << 20},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            WriteFile(dir / "in.txt", c.text);
            const auto batches = ReadBatches(dir / "in.txt", c.text, c.area, threads, c.recLen);
            if (c.batches)
                EXPECT_EQ(batches.size(), c.batches);
            else
                EXPECT_GT(batches.size(), 1u);
        }
    }
}

// References hold a window offset of 40 bits: no area, however large, gives a longer window, and
// the last offset a window can have comes back from its reference.
TEST(SortArea, TheWindowStopsWhereReferencesEnd) {
    const struct {
        uint64_t area, window;
    } cases[] = {
        {kMostWindowBytes - 1, kMostWindowBytes - 1},
        {kMostWindowBytes, kMostWindowBytes},
        {kMostWindowBytes + 1, kMostWindowBytes},
        {uint64_t{16777215} << 30, kMostWindowBytes},  // -m16777215G
        {UINT64_MAX, kMostWindowBytes},
    };
    for (const auto& c : cases) {
        SortArea A;
        InitSortArea(A, 100, c.area);
        EXPECT_EQ(A.windowBytes, c.window) << c.area;
        EXPECT_EQ(A.capacity, 0u) << "nothing is reserved before a batch needs it";
    }
    const uint64_t last = kMostWindowBytes - 1;
    for (uint64_t field : {uint64_t{0}, uint64_t{1}, kLongRecord - 1, kLongRecord}) {
        const uint64_t ref = MakeRef(last, field);
        EXPECT_EQ(RefOffset(ref), last);
        EXPECT_EQ(ref & kLongRecord, field);
    }
    // One byte further the offset would not survive: the cap is the references' own limit.
    EXPECT_NE(RefOffset(MakeRef(kMostWindowBytes, 0)), kMostWindowBytes);
}

// An area far larger than the input reserves nothing for the budget: the table takes what the
// records need.
TEST(SortArea, AGenerousAreaTakesWhatTheRecordsNeed) {
    TempDir dir;
    const std::string text = "b\na\nccc\n";
    WriteFile(dir / "in.txt", text);
    for (uint64_t area : {uint64_t{1} << 40, uint64_t{16777215} << 30, UINT64_MAX}) {
        SCOPED_TRACE(area);
        const auto batches = ReadBatches(dir / "in.txt", text, area, 2);
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].records, 3u);
    }
}

}  // namespace
}  // namespace merva
