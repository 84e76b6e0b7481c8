#include "engine/runs/work_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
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

// A run written in frames reads back record for record with either codec, also from the start of
// any frame (as a part of a parallel merge begins), for records shorter and longer than a frame,
// text that compresses and bytes that do not; a frame damaged on disk is an I/O error, never
// records that were not written.
TEST(CompressedRun, ReadsBackWholeAndFromEveryFrame) {
    struct Case {
        const char* name;
        uint64_t first, count;  // records of RecordText, from kLongFrom on longer than a frame
        bool random;            // bytes that do not compress, in place of the text
    };
    const Case cases[] = {
        {"short records", 0, 20000, false},
        {"records longer than a frame among short ones", kLongFrom - 30, 60, false},
        {"incompressible", 0, 5000, true},
        {"one record", 7, 1, false},
    };
    std::mt19937_64 rng(8);
    for (RunCodecKind kind : {RunCodecKind::Lz4, RunCodecKind::Zstd}) {
        for (std::size_t frame : {kLeastFrame, kMostFrame}) {
            const RunCodec codec(kind, frame);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(RunCodecName(kind)) + " frame " + std::to_string(frame) +
                             ": " + c.name);
                TempDir dir;
                const int fd = ::open((dir.path() + "/w").c_str(), O_RDWR | O_CREAT, 0600);
                ASSERT_GE(fd, 0);
                std::vector<std::string> recs;
                std::vector<uint64_t> starts;  // file offset of each frame's first record, or 0
                TextWriter w(fd, false, 8192);
                w.Write("ahead", 5);  // the run does not begin at the file's start
                const uint64_t begin = w.Tell();
                RunWriter out(w, &codec);
                for (uint64_t i = c.first; i < c.first + c.count; ++i) {
                    std::string r = RecordText(i);
                    if (c.random)
                        for (char& ch : r) ch = static_cast<char>(rng());
                    starts.push_back(out.StartsAt(static_cast<uint32_t>(r.size())) ? w.Tell() : 0);
                    out.Put(i, Rec{r.data(), r.size()});
                    recs.push_back(std::move(r));
                }
                out.Finish();
                w.Flush();
                const uint64_t end = w.Tell();
                uint64_t raw = 0;
                for (const auto& r : recs) raw += kRunHeader + r.size();
                EXPECT_EQ(out.Raw(), raw);
                if (!c.random && c.count > 1000) {
                    EXPECT_LT(end - begin, raw / 2);
                }
                ASSERT_NE(starts[0], 0u);
                std::size_t frames = 0;
                for (std::size_t k = 0; k < recs.size(); ++k) {
                    if (!starts[k]) continue;
                    ++frames;
                    // Not every frame: the first, the last and a spread between.
                    if (k != 0 && frames % 7 != 0 && k + 1 != recs.size()) continue;
                    RunReader r(fd, starts[k], end, recs.size() - k, 64u << 10, 200000, nullptr,
                                false, nullptr, &codec);
                    for (std::size_t i = k; i < recs.size(); ++i) {
                        ASSERT_TRUE(r.Next()) << "ended before record " << i;
                        ASSERT_EQ(r.prefix(), c.first + i);
                        ASSERT_TRUE(r.rec().view() == recs[i]) << "record " << i;
                        ASSERT_EQ(r.FrameBegin() == starts[i], r.InFrame() == 0) << i;
                    }
                    EXPECT_FALSE(r.Next());
                }
                if (c.count > 1000) {
                    EXPECT_GT(frames, 2u);
                }
                // Damage inside the first frame's stored bytes.
                char b = 0;
                ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(begin + kFrameHeader + 3)), 1);
                b = static_cast<char>(b ^ 0x5a);
                ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(begin + kFrameHeader + 3)), 1);
                RunReader bad(fd, begin, end, recs.size(), 64u << 10, 200000, nullptr, false,
                              nullptr, &codec);
                bool failed = false;
                try {
                    for (std::size_t i = 0; i < recs.size(); ++i) {
                        if (!bad.Next() || bad.rec().view() != recs[i] || bad.prefix() != c.first + i) {
                            failed = true;
                            break;
                        }
                    }
                } catch (const IoError&) {
                    failed = true;
                }
                // A frame kept as it was has no check of its own: the damage reads back as a
                // different record there, which is what the reader cannot know.
                EXPECT_TRUE(failed);
                ::close(fd);
            }
        }
    }
}

}  // namespace
}  // namespace merva
