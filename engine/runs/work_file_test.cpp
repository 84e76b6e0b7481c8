#include "engine/runs/work_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/io/direct_output.h"
#include "tests/test_util.h"

namespace merva {
namespace {

using test::TempDir;

constexpr uint64_t kLongFrom = 1000000;  // records from here on are longer than a buffer

std::string RecordText(uint64_t i) {
    // Lengths 1..200 so that records and runs end anywhere in a page.
    const uint64_t n = i >= kLongFrom ? 70000 + (i * 7919) % 30000 : 1 + (i * 7919) % 200;
    return std::string(n, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

struct Span {
    uint64_t begin, end, first, count;  // bytes [begin, end), records first..first+count
};

// Appends records first..first+count to the file and says where they lie.
Span AppendRun(std::string& file, uint64_t first, uint64_t count) {
    Span s{file.size(), 0, first, count};
    for (uint64_t i = first; i < first + count; ++i) {
        const std::string r = RecordText(i);
        char head[kRunHeader];
        EncodeRunHeader(head, i, r.size());
        file.append(head, sizeof head);
        file += r;
    }
    s.end = file.size();
    return s;
}

// Reads a span back; true when every record is the one written there.
::testing::AssertionResult ReadsBack(int fd, const Span& s, bool release,
                                     const DirectFile* direct = nullptr) {
    RunReader r(fd, s.begin, s.end, s.count, 64u << 10, 200000, nullptr, release, direct);
    for (uint64_t i = s.first; i < s.first + s.count; ++i) {
        if (!r.Next()) return ::testing::AssertionFailure() << "run ended before record " << i;
        if (r.prefix() != i || r.rec().view() != RecordText(i))
            return ::testing::AssertionFailure() << "record " << i << " reads as " << r.rec().view();
    }
    if (r.Next()) return ::testing::AssertionFailure() << "records beyond the run";
    return ::testing::AssertionSuccess();
}

uint64_t AllocatedBytes(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A consuming reader gives back what it read, and nothing of the runs (or parts of one run, as
// the parallel merge splits them) that share its first and last pages.
TEST(RunReader, ReleasingWhatItReadLeavesTheNeighboursIntact) {
    TempDir dir;
    std::string file;
    const Span a = AppendRun(file, 0, 30000);
    const Span b = AppendRun(file, 30000, 150000);
    const Span c = AppendRun(file, 180000, 20000);
    ASSERT_NE(a.end % 4096, 0u);
    ASSERT_NE(b.end % 4096, 0u);
    // b read as two parts split at a record boundary inside a page.
    Span b1 = b, b2 = b;
    {
        int fd = ::open((dir.path() + "/w").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
        ASSERT_EQ(::fsync(fd), 0);
        RunReader probe(fd, b.begin, b.end, b.count, 64u << 10, 1000);
        b1.count = b.count / 2;
        b1.end = b.begin;
        for (uint64_t i = 0; i < b1.count; ++i) {
            ASSERT_TRUE(probe.Next());
            b1.end += kRunHeader + probe.rec().n;
        }
        ASSERT_NE(b1.end % 4096, 0u);
        b2 = Span{b1.end, b.end, b.first + b1.count, b.count - b1.count};
        const uint64_t before = AllocatedBytes(fd);

        EXPECT_TRUE(ReadsBack(fd, b1, true));
        EXPECT_TRUE(ReadsBack(fd, a, false));
        EXPECT_TRUE(ReadsBack(fd, c, true));
        EXPECT_TRUE(ReadsBack(fd, b2, true));
        EXPECT_TRUE(ReadsBack(fd, a, true));
        ::fsync(fd);
        const uint64_t after = AllocatedBytes(fd);
        // Everything but the pages at the borders of the four spans is gone.
        EXPECT_GT(before, file.size() / 2);
        EXPECT_LE(after, 5 * 2 * 4096u) << "allocated before: " << before;
        ::close(fd);
    }
}

// Read around the page cache, in whole blocks from before a span's start to past its end, every
// span gives exactly its records: runs and parts of runs ending anywhere in a block, records
// longer than the buffer, and a consuming reader beside the others.
TEST(RunReader, DirectReadsGiveEachSpanItsOwnRecords) {
    TempDir dir;
    std::string file;
    const Span a = AppendRun(file, 0, 30000);
    const Span b = AppendRun(file, 30000, 50000);
    const Span longs = AppendRun(file, kLongFrom, 40);
    const Span c = AppendRun(file, 80000, 7);
    int fd = ::open((dir.path() + "/w").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    auto direct = DirectFile::Open(fd, O_RDWR);
    if (!direct) GTEST_SKIP() << "no direct reads on this file system";
    // b in two parts that meet inside a block, as the parallel merge splits a run.
    Span b1 = b, b2 = b;
    {
        RunReader probe(fd, b.begin, b.end, b.count, 64u << 10, 1000);
        b1.count = 12345;
        b1.end = b.begin;
        for (uint64_t i = 0; i < b1.count; ++i) {
            ASSERT_TRUE(probe.Next());
            b1.end += kRunHeader + probe.rec().n;
        }
        ASSERT_NE(b1.end % direct->block(), 0u);
        b2 = Span{b1.end, b.end, b.first + b1.count, b.count - b1.count};
    }
    ASSERT_NE(a.end % direct->block(), 0u);
    EXPECT_TRUE(ReadsBack(fd, c, false, direct.get()));
    EXPECT_TRUE(ReadsBack(fd, b2, false, direct.get()));
    EXPECT_TRUE(ReadsBack(fd, longs, false, direct.get()));
    EXPECT_TRUE(ReadsBack(fd, a, true, direct.get()));
    EXPECT_TRUE(ReadsBack(fd, b1, false, direct.get()));
    EXPECT_TRUE(ReadsBack(fd, b1, false));  // the consuming reader left b's first part intact
    ::close(fd);
}

TEST(RunReader, ANonConsumingReaderKeepsTheFile) {
    TempDir dir;
    std::string file;
    const Span a = AppendRun(file, 0, 50000);
    int fd = ::open((dir.path() + "/w").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ASSERT_EQ(::fsync(fd), 0);
    const uint64_t before = AllocatedBytes(fd);
    EXPECT_TRUE(ReadsBack(fd, a, false));
    EXPECT_TRUE(ReadsBack(fd, a, false));
    EXPECT_EQ(AllocatedBytes(fd), before);
    ::close(fd);
}

}  // namespace
}  // namespace merva
